// On-disk constants of the storage engine. Every value here is part of a file
// format or of the key schedule: changing one makes existing files unreadable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace viduvurar::storage {

// ---------------------------------------------------------------------------
// Key material and cryptography
// ---------------------------------------------------------------------------

// Every symmetric key of the engine (root key, KEK, DEK, MAC keys) is this long.
inline constexpr std::size_t kKeyLen = 32;
// Every KDF salt (key file, key backup) is this long.
inline constexpr std::size_t kSaltLen = 16;
// RFC 3394 wrap of a 32-byte key: integrity block A plus four 8-byte blocks.
inline constexpr std::size_t kWrappedKeyLen = 40;
// HMAC-SHA256 output; the length of every page, key-file, backup and blob tag.
inline constexpr std::size_t kMacLen = 32;
// AES-CTR initial counter block of a page frame and of a sealed blob.
inline constexpr std::size_t kIvLen = 16;

// Page frame on disk: IV, encrypted 8160-byte body, tag (the page cipher).
inline constexpr std::size_t kFrameBodyLen = 8160;
inline constexpr std::size_t kFrameLen = kIvLen + kFrameBodyLen + kMacLen;  // 8208
inline constexpr std::size_t kFrameBodyOffset = kIvLen;
inline constexpr std::size_t kFrameTagOffset = kIvLen + kFrameBodyLen;
// mac_domain written into every new key file; mixed into every page tag.
inline constexpr std::uint32_t kDefaultMacDomain = 1;

// Sealed blob: IV, ciphertext, tag; a blob is its plaintext plus this many bytes.
inline constexpr std::size_t kSealedBlobOverhead = kIvLen + kMacLen;  // 48

// HKDF-SHA256 info labels (salt = 32 zero bytes, one output block). Readers
// and writers of every file derive their keys with exactly these strings; each
// length is fixed by the key schedule and checked below. All share kLabelPrefix.
inline constexpr std::string_view kLabelPrefix = "viduv:";
// DEK of the key set: page bodies are encrypted under it.
inline constexpr std::string_view kLabelDek = "viduv:page-dek";
// MAC key of the key set: page tags, commit-slot tags, key-check value.
inline constexpr std::string_view kLabelMacKey = "viduv:page-mac-key";
// Audit key of the key set: the audit log's chain MACs.
inline constexpr std::string_view kLabelAuditKey = "viduv:audit-hmac-key";
// Key-file MAC key of the data-MAC scheme (derived from the MAC key).
inline constexpr std::string_view kLabelKeyFileDataMac = "viduv:key-file-data-mac-key";
// Key-file MAC key of the legacy scheme (derived from the KEK).
inline constexpr std::string_view kLabelLegacyKeyFileMac = "viduv:legacy-kf-mac";
// Region wrap key: wraps the per-region content keys in the region key store.
inline constexpr std::string_view kLabelRegionWrap = "viduv:region-wrap-keys";
// Region-store MAC key: slot MACs of the region and atom key stores.
inline constexpr std::string_view kLabelRegionStoreMac = "viduv:region-store-slot-mac";
// Encryption half of a content key pair (sealed blobs).
inline constexpr std::string_view kLabelContentEnc = "viduv:seal-enc-key";
// MAC half of a content key pair (sealed blobs).
inline constexpr std::string_view kLabelContentMac = "viduv:seal-mac-key";
// Atom wrap key of a region: wraps that region's per-atom keys.
inline constexpr std::string_view kLabelAtomWrap = "viduv:atom-wrap-keys";
// Identity MAC key of a region: the memory store's identity MACs.
inline constexpr std::string_view kLabelIdentityMac = "viduv:identity-hmac-key";
// Key-backup MAC key (derived from the backup KEK).
inline constexpr std::string_view kLabelBackupMac = "viduv:bkup-mac-key";

static_assert(kLabelDek.size() == 14 && kLabelMacKey.size() == 18 && kLabelAuditKey.size() == 20);
static_assert(kLabelKeyFileDataMac.size() == 27 && kLabelLegacyKeyFileMac.size() == 19);
static_assert(kLabelRegionWrap.size() == 22 && kLabelRegionStoreMac.size() == 27);
static_assert(kLabelContentEnc.size() == 18 && kLabelContentMac.size() == 18);
static_assert(kLabelAtomWrap.size() == 20 && kLabelIdentityMac.size() == 23 && kLabelBackupMac.size() == 18);

// Passphrase KDF limits, enforced when a key is derived (create, unlock, restore).
inline constexpr std::uint32_t kPbkdf2MinIterations = 600000;
inline constexpr std::uint32_t kPbkdf2MaxIterations = 10000000;
inline constexpr std::uint32_t kArgon2MaxTimeCost = 16;
inline constexpr std::uint32_t kArgon2MaxParallelism = 16777215;  // 2^24 - 1
// Argon2 needs at least this many 1 KiB blocks, and this many per lane.
inline constexpr std::uint32_t kArgon2MinMemoryKib = 8;

// Key file: 172 bytes beside the data file, holding the wrapped root key.
inline constexpr std::uint32_t kKeyFileMagic = 0x4B455953;  // "SYEK" on disk
inline constexpr std::uint32_t kKeyFileVersion = 1;
inline constexpr std::size_t kKeyFileLen = 172;
inline constexpr std::size_t kKeyFileMacOffset = 140;  // the tag covers bytes 0..140
// Flag bits of the key file (and copied into the key backup).
inline constexpr std::uint16_t kKeyFileFlagDataMac = 1;        // tag keyed from the root key; V1 slots required
inline constexpr std::uint16_t kKeyFileFlagAuthPolicy = 2;     // the audit log must be authenticated
inline constexpr std::uint16_t kKeyFileFlagsCreated = kKeyFileFlagDataMac | kKeyFileFlagAuthPolicy;

// Key backup: 124 bytes, the root key wrapped under a backup passphrase.
inline constexpr std::uint32_t kKeyBackupMagic = 0x4B455942;  // "BYEK" on disk
inline constexpr std::uint32_t kKeyBackupVersion = 1;
inline constexpr std::size_t kKeyBackupLen = 124;
inline constexpr std::size_t kKeyBackupMacOffset = 92;  // the tag covers bytes 0..92

}  // namespace viduvurar::storage
