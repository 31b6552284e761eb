// On-disk format constants of the storage engine. Every number that a file
// written by one build must share with a file read by another lives here,
// with a note on what depends on it. Changing any of them changes the file
// format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "storage/page_id.hpp"

namespace viduvurar::storage {

// ---------------------------------------------------------------------------
// Data file: header, commit slots, page frames and page bodies.
// ---------------------------------------------------------------------------

// First u32 of the data file; parse_header and the open path refuse any other.
inline constexpr std::uint32_t kFileMagic = 0x7E2B5A91u;
// Format version at header offset 4; parse_header refuses any other.
inline constexpr std::uint32_t kFormatVersion = 1;
// Size of one encrypted page on disk (IV + body + tag); page N sits at kFileHeaderSize + N * kPageFrameSize.
inline constexpr std::size_t kPageFrameSize = 8208;
// Size of a decrypted page body; every page-layout offset below is inside it.
inline constexpr std::size_t kPageBodySize = 8160;
// Cipher id at header offset 16; the page cipher is the only one defined.
inline constexpr std::uint16_t kCipherId = 1;
// Second format id at header offset 18; parse_header refuses any other.
inline constexpr std::uint16_t kSecondFormatId = 1;
// Bytes before page 0: the fixed fields and both commit slots.
inline constexpr std::size_t kFileHeaderSize = 512;

// Header field offsets (parse_header, encode_header, the commit's flag writes, open-time recovery).
inline constexpr std::size_t kHeaderMagicOffset = 0;
inline constexpr std::size_t kHeaderVersionOffset = 4;
inline constexpr std::size_t kHeaderFrameSizeOffset = 8;
inline constexpr std::size_t kHeaderBodySizeOffset = 12;
inline constexpr std::size_t kHeaderCipherIdOffset = 16;
inline constexpr std::size_t kHeaderSecondFormatOffset = 18;
inline constexpr std::size_t kHeaderFlagsOffset =
    20;                                               // the commit flips the active slot by writing this byte
inline constexpr std::size_t kSlotPolicyOffset = 21;  // latch_v1_policy sets bit 0 here
inline constexpr std::size_t kHeaderReservedOffset = 22;
inline constexpr std::size_t kFileIdOffset = 24;  // the key file records the same id

// header_flags bits: bit 0 names the active slot, bit 1 marks a commit in flight (repaired at open).
inline constexpr std::uint8_t kHeaderFlagActiveSlot = 0x01;
inline constexpr std::uint8_t kHeaderFlagCommitInFlight = 0x02;
// slot_policy bit 0: the file requires authenticated (V1) commit slots; only ever set, never cleared.
inline constexpr std::uint8_t kSlotPolicyRequireV1 = 0x01;

// Commit slots: two of them, at 32 and 272; the commit writes the inactive one.
inline constexpr std::size_t kCommitSlotSize = 240;
inline constexpr std::size_t kCommitSlotsOffset = 32;
inline constexpr std::uint64_t commit_slot_offset(unsigned position) noexcept {
  return kCommitSlotsOffset + static_cast<std::uint64_t>(kCommitSlotSize) * position;
}

// Field offsets inside a commit slot (encode_slot / decode_slot).
inline constexpr std::size_t kSlotTxnIdOffset = 0;
inline constexpr std::size_t kSlotRootOffset = 8;
inline constexpr std::size_t kSlotTreeDepthOffset = 12;
inline constexpr std::size_t kSlotMerkleSchemeOffset = 14;
inline constexpr std::size_t kSlotEntryCountOffset = 16;
inline constexpr std::size_t kSlotDirectoryRootOffset = 24;
inline constexpr std::size_t kSlotTotalPagesOffset = 28;
inline constexpr std::size_t kSlotHighWaterMarkOffset = 32;
inline constexpr std::size_t kSlotPendingFreeHeadOffset = 36;
inline constexpr std::size_t kSlotMacDomainOffset = 40;
inline constexpr std::size_t kSlotKeyCheckOffset = 44;
inline constexpr std::size_t kKeyCheckSize = 32;  // HMAC-SHA256 of the DEK under the MAC key
inline constexpr std::size_t kSlotChecksumOffset = 76;
inline constexpr std::size_t kSlotChecksummedLen = 76;  // XXH64 (seed 0) covers slot bytes 0..75
inline constexpr std::size_t kSlotMerkleRootOffset = 84;
inline constexpr std::size_t kMerkleRootSize = 28;  // also the size of a page's Merkle field
inline constexpr std::size_t kSlotNamedTableCountOffset = 112;
inline constexpr std::size_t kSlotNamedTablesOffset = 114;
inline constexpr std::size_t kSlotFormatMarkerOffset = 222;
inline constexpr std::size_t kSlotTagOffset = 224;
inline constexpr std::size_t kSlotTagSize = 16;         // truncated HMAC-SHA256 of a V1 slot
inline constexpr std::size_t kSlotMacCoveredLen = 224;  // the tag covers slot bytes 0..223 (marker included)

// Marker at slot offset 222 that makes a slot with at most 6 entries a V1 (authenticated) slot.
inline constexpr std::uint16_t kSlotV1Marker = 0x7E2B;
// On-disk merkle_scheme value written for an unrecognised scheme (in memory: 2).
inline constexpr std::uint16_t kMerkleSchemeUnrecognisedOnDisk = 0xFFFF;

// Named-table entries in a slot: 18 bytes each; a legacy slot holds 7 (the 7th covers marker and tag), V1
// holds 6.
inline constexpr std::size_t kNamedTableEntrySize = 18;
inline constexpr std::size_t kLegacySlotMaxTables = 7;
inline constexpr std::size_t kV1SlotMaxTables = 6;
// Top bit of an entry count: the commit's flag; V1 slots keep it, legacy slots and readers clear it.
inline constexpr std::uint64_t kNamedTableCountFlag = 1ull << 63;
// XXH64 seed of named_table_hash; changing it orphans every named table of existing files.
inline constexpr std::uint64_t kNamedTableHashSeed = 0x7461626Cu;

// Label mixed into every commit-slot tag ahead of the slot bytes (19 bytes); fixed for the life of the
// format.
inline constexpr std::string_view kSlotMacLabel = "viduvurar-slotmac-1";
static_assert(kSlotMacLabel.size() == 19);

// Page body header (bytes 0..63 of every decrypted page).
inline constexpr std::size_t kPageHeaderSize = 64;
inline constexpr std::size_t kPageChecksumOffset = 0;
inline constexpr std::size_t kPageChecksumStart = 8;  // XXH64 (seed 0) covers body bytes 8..8159
inline constexpr std::size_t kPageIdOffset = 8;
inline constexpr std::size_t kPageTypeOffset = 12;
inline constexpr std::size_t kPageFlagsOffset = 14;
inline constexpr std::size_t kPageTxnIdOffset = 16;
inline constexpr std::size_t kPageCellCountOffset = 24;
inline constexpr std::size_t kPageCellAreaStartOffset = 26;
inline constexpr std::size_t kPageFreeSpaceOffset = 28;
inline constexpr std::size_t kPageLinkOffset = 30;  // branch: right-most child; overflow: next page (0 ends)
inline constexpr std::size_t kPageReservedOffset = 34;
inline constexpr std::size_t kPageMerkleOffset = 36;  // 28-byte digest maintained by the commit

// Free space of an empty Branch or Leaf page: the body less the header.
inline constexpr std::size_t kEmptyPageFreeSpace = kPageBodySize - kPageHeaderSize;  // 8096
// Upper bound on the cell pointer array, in pointers.
inline constexpr std::size_t kMaxCellPointers = kEmptyPageFreeSpace / 2;  // 4048
inline constexpr std::size_t kCellPointerSize = 2;

// Leaf cell: u16 key length, u32 value length, key, u8 value type, value.
inline constexpr std::size_t kLeafCellHeaderSize = 6;
inline constexpr std::size_t kLeafCellOverhead = 7;  // header plus the value-type byte
// Branch cell: u32 child, u16 key length, key.
inline constexpr std::size_t kBranchCellHeaderSize = 6;

// Overflow reference value of a leaf cell: u32 first page, u32 total length.
inline constexpr std::size_t kOverflowRefSize = 8;
// Overflow page: u32 byte count at 64, data from 68, at most 8092 bytes per page.
inline constexpr std::size_t kOverflowCountOffset = 64;
inline constexpr std::size_t kOverflowDataOffset = 68;
inline constexpr std::size_t kOverflowMaxData = kPageBodySize - kOverflowDataOffset;  // 8092

// BLAKE3 derive-key context of the overflow payload digest (43 bytes): the
// first 28 bytes of its output over (u32 LE length || payload) sit in bytes
// 36..63 of a chain's head page. Writers and every reader must agree on it.
inline constexpr std::string_view kOverflowDigestContext = "viduvurar overflow payload digest version 1";
static_assert(kOverflowDigestContext.size() == 43);
// Entries of a PendingFree page: u32 count at 64, then (u32 page, u64 freed_at) records.
inline constexpr std::size_t kPendingFreeCountOffset = 64;
inline constexpr std::size_t kPendingFreeEntriesOffset = 68;
inline constexpr std::size_t kPendingFreeEntrySize = 12;
inline constexpr std::size_t kPendingFreeMaxEntries = 674;  // 68 + 674 * 12 = 8156
static_assert(kPendingFreeEntriesOffset + kPendingFreeMaxEntries * kPendingFreeEntrySize <= kPageBodySize);
// A new data file is pre-sized to hold this much page space (the length ORs this bit in).
inline constexpr std::uint64_t kNewFilePageSpace = 1ull << 20;
// Commits write page frames in batches of at most this many.
inline constexpr std::size_t kCommitBatchPages = 64;

// Size limits of the write path; the largest leaf cell (7 + 2048 + 1920) keeps two cells per leaf.
inline constexpr std::size_t kMaxKeySize = 2048;
inline constexpr std::size_t kMaxInlineValueSize = 1920;
inline constexpr std::uint64_t kMaxValueSize =
    1073741824;  // also the bound of an overflow reference's length
static_assert(2 * (kLeafCellOverhead + kMaxKeySize + kMaxInlineValueSize + kCellPointerSize) <=
              kEmptyPageFreeSpace);

// Page I/O: the largest byte offset any operation may address (2^63 - 1).
inline constexpr std::uint64_t kMaxIoOffset = 0x7FFFFFFFFFFFFFFFull;
// A mapped data file is never shorter than this after it is opened.
inline constexpr std::uint64_t kMinMappedFileLen = 1ull << 20;
// grow_target_len step policy: 1 MiB below 4 MiB, 4 MiB below 64 MiB, 16 MiB below 1 GiB, then 1 %.
inline constexpr std::uint64_t kGrowSmallStep = 1ull << 20;
inline constexpr std::uint64_t kGrowSmallLimit = 4ull << 20;
inline constexpr std::uint64_t kGrowMediumStep = 4ull << 20;
inline constexpr std::uint64_t kGrowMediumLimit = 64ull << 20;
inline constexpr std::uint64_t kGrowLargeStep = 16ull << 20;
inline constexpr std::uint64_t kGrowLargeLimit = 1ull << 30;
inline constexpr std::uint64_t kGrowPercentDivisor = 100;

// File offset of page frame N.
inline constexpr std::uint64_t page_frame_offset(PageId page) noexcept {
  return kFileHeaderSize + static_cast<std::uint64_t>(page) * kPageFrameSize;
}

// ---------------------------------------------------------------------------
// Side files written by the durable file helpers.
// ---------------------------------------------------------------------------

// Temporary name of atomic_write_file: target + ".tmp.{pid}.{counter}"; at most this many names are tried.
inline constexpr std::string_view kAtomicTempInfix = ".tmp.";
inline constexpr unsigned kAtomicWriteMaxAttempts = 1024;
// Size of one header or slot copy written by write_slot_copy into a key-slot store.
inline constexpr std::size_t kSlotCopySize = 512;
// Chunk size of copy_file_durable.
inline constexpr std::size_t kCopyChunkSize = 8192;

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

// Layout of a page frame (the page cipher): IV, encrypted body, tag.
inline constexpr std::size_t kFrameBodyOffset = kIvLen;
inline constexpr std::size_t kFrameTagOffset = kIvLen + kPageBodySize;
static_assert(kFrameTagOffset + kMacLen == kPageFrameSize);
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
inline constexpr std::uint16_t kKeyFileFlagDataMac = 1;     // tag keyed from the root key; V1 slots required
inline constexpr std::uint16_t kKeyFileFlagAuthPolicy = 2;  // the audit log must be authenticated
inline constexpr std::uint16_t kKeyFileFlagsCreated = kKeyFileFlagDataMac | kKeyFileFlagAuthPolicy;

// Key backup: 124 bytes, the root key wrapped under a backup passphrase.
inline constexpr std::uint32_t kKeyBackupMagic = 0x4B455942;  // "BYEK" on disk
inline constexpr std::uint32_t kKeyBackupVersion = 1;
inline constexpr std::size_t kKeyBackupLen = 124;
inline constexpr std::size_t kKeyBackupMacOffset = 92;  // the tag covers bytes 0..92

// ---------------------------------------------------------------------------
// Audit log: segment files, entries, rotation work directory and records.
// ---------------------------------------------------------------------------

// Suffix appended to the data path (unchanged, not made absolute) to name the live audit segment.
inline constexpr std::string_view kAuditLogSuffix = ".reduvez-audit";
// Suffix appended to the live segment's path to name the rotation work directory.
inline constexpr std::string_view kAuditRotationWorkSuffix = ".rotation-work";
// Suffix appended to the live segment's path to name the upgrade image.
inline constexpr std::string_view kAuditUpgradeSuffix = ".upgrade";
// First u32 of every segment file ("TDUA" on disk).
inline constexpr std::uint32_t kAuditMagic = 0x41554454u;
// Segment versions: 1 chains each segment from zeros, 2 from the predecessor's tip.
inline constexpr std::uint32_t kAuditVersion1 = 1;
inline constexpr std::uint32_t kAuditVersion2 = 2;
// Segment header: magic, version, file id, created ns, declared entry count, predecessor seed.
inline constexpr std::size_t kAuditHeaderSize = 64;
inline constexpr std::size_t kAuditHeaderDeclaredCountOffset = 24;  // rewritten in place after every append
inline constexpr std::size_t kAuditHeaderSeedOffset = 32;
// First u32 of every entry ("RTNE" on disk); not covered by the entry's tag.
inline constexpr std::uint32_t kAuditEntryMarker = 0x454E5452u;
// An entry is its detail plus this many bytes: marker, length, time, sequence, event, detail length, tag.
inline constexpr std::size_t kAuditEntryOverhead = 60;
// The length field counts the entry from itself through the tag: detail length + 56.
inline constexpr std::uint32_t kAuditEntryLengthBase = 56;
// Bytes from the length field through the event and detail-length fields.
inline constexpr std::size_t kAuditEntryFixedFields = 24;
// Largest detail of one entry (its length is a u16).
inline constexpr std::size_t kAuditMaxDetail = 65535;
// Event codes 1..8 are the only ones an entry may carry.
inline constexpr std::uint16_t kAuditFirstEvent = 1;
inline constexpr std::uint16_t kAuditLastEvent = 8;
// Window of the marker search; consecutive windows overlap by 3 bytes.
inline constexpr std::size_t kAuditMarkerWindow = 8192;
// Rotation record: tags of the prepared and committed records, version, sizes.
inline constexpr std::string_view kAuditRecordPreparedTag = "AUDROT01";
inline constexpr std::string_view kAuditRecordCommittedTag = "AUDROTC1";
inline constexpr std::uint32_t kAuditRecordVersion = 1;
inline constexpr std::size_t kAuditRecordFixedSize =
    68;  // with no generation: 36 bytes of fields + 32-byte MAC
inline constexpr std::size_t kAuditRecordMaxSize = 16777216;  // 16 MiB

// ---------------------------------------------------------------------------
// Key-slot stores (atom key store and region key store).
// ---------------------------------------------------------------------------

// Two 512-byte header copies, then two 512-byte copies per slot.
inline constexpr std::size_t kKeyStoreHeaderArea = 1024;
inline constexpr std::size_t kKeyStoreSlotSize = 1024;
inline constexpr std::uint32_t kKeyStoreVersion = 1;
// Bytes of a header copy covered by its tag, and where the tag sits.
inline constexpr std::size_t kKeyStoreHeaderMacLen = 28;
// Bytes of a slot copy covered by its tag, and where the tag sits.
inline constexpr std::size_t kKeyStoreSlotMacLen = 60;
// Atom key store: "SMTA" on disk; 256 slots at creation and per growth.
inline constexpr std::uint32_t kAtomStoreMagic = 0x41544D53u;
inline constexpr std::uint32_t kAtomStoreSlotBlock = 256;
inline constexpr std::uint32_t kAtomStoreGrowthLimit = 0xFFFFFEFFu;  // growth refused above this slot count
inline constexpr std::string_view kAtomStoreExtension = "reduvez-atomkeys";
// Region key store: "SNGR" on disk; 64 slots at creation and per growth.
inline constexpr std::uint32_t kRegionStoreMagic = 0x52474E53u;
inline constexpr std::uint32_t kRegionStoreSlotBlock = 64;
inline constexpr std::uint32_t kRegionStoreGrowthLimit = 0xFFFFFFBFu;
inline constexpr std::string_view kRegionStoreExtension = "reduvez-regions";
// Live generations are kept in signed 64-bit SQL columns: a slot at or above this is never handed out.
inline constexpr std::uint64_t kKeyStoreGenerationBindingLimit = 0x7FFFFFFFFFFFFFFFull;

}  // namespace viduvurar::storage
