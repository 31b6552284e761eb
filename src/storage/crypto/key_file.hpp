// The key file: 172 bytes beside a data file holding its root key wrapped
// under a passphrase KEK, the KDF choice and parameters, the data file's id,
// format flags and an HMAC-SHA256 tag over bytes 0..140. This module encodes,
// parses, creates, unlocks and re-tags it; it never touches the disk (see
// key_file_io.hpp for that). The root key is never handed out: unlocking
// yields the keys derived from it.
//
// The key file (172 bytes, integers little-endian):
//
//   0    u32 magic 0x4B455953 ("SYEK")    4    u32 version 1
//   8    u64 file id (the data file's)    16   salt (16)
//   32   u32 KDF p1  36 u32 KDF p2  40 u32 KDF p3   (PBKDF2: iterations, 0, 0;
//                                  Argon2id: memory KiB, time cost, parallelism)
//   44   u8 cipher   45 u8 KDF kind   46 u16 flags (bit 0 data MAC scheme,
//                                                  bit 1 authenticated audit)
//   48   wrapped root key (40, AES key wrap under the passphrase KEK)
//   88   u32 mac domain
//   92   reserved (40)   132 u32 reserved word   136 u8 reserved flag (0 or 1)
//   137  zero (3)
//   140  HMAC-SHA256 tag over bytes 0..139 (32)
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "storage/crypto/hmac.hpp"
#include "storage/crypto/kdf.hpp"
#include "storage/crypto/key_wrap.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/crypto/random.hpp"
#include "storage/error.hpp"
#include "storage/format.hpp"

namespace viduvurar::storage {

using KeyFileBytes = std::array<std::uint8_t, kKeyFileLen>;
using Passphrase = std::span<const std::uint8_t>;

struct UnlockedKeyFile;

// Every field of the layout, the tag included. Nothing in it is secret.
struct KeyFile {
  std::uint32_t magic = kKeyFileMagic;
  std::uint32_t version = kKeyFileVersion;
  std::uint64_t file_id = 0;
  Salt16 salt{};
  std::uint32_t kdf_p1 = 0;
  std::uint32_t kdf_p2 = 0;
  std::uint32_t kdf_p3 = 0;
  std::uint8_t cipher = 0;
  std::uint8_t kdf = 0;  // KdfKind
  std::uint16_t flags = 0;
  WrappedKey wrapped_root_key{};
  std::uint32_t mac_domain = kDefaultMacDomain;
  std::array<std::uint8_t, 40> reserved{};  // bytes 92..132, carried unchanged
  std::uint32_t reserved_word = 0;          // bytes 132..136, carried unchanged
  std::uint8_t reserved_flag = 0;           // byte 136, 0 or 1, carried unchanged
  std::array<std::uint8_t, 3> zero{};       // bytes 137..140, must be zero
  Tag32 mac{};

  bool data_mac_scheme() const { return (flags & kKeyFileFlagDataMac) != 0; }
  KdfParams kdf_params() const { return {static_cast<KdfKind>(kdf), kdf_p1, kdf_p2, kdf_p3}; }

  KeyFileBytes encode() const;

  // Parses with the format checks (magic, version, cipher, KDF, flags and
  // reserved bytes), without any key work.
  static Result<KeyFile, StorageError> parse(std::span<const std::uint8_t, kKeyFileLen> bytes);
  // parse, then insists that the record serialises back to the same bytes;
  // any other length or difference is KeyFileIntegrity.
  static Result<KeyFile, StorageError> read(std::span<const std::uint8_t> bytes);

  // A new key file for file_id: random salt and root key, flags 3, cipher 0,
  // mac_domain 1, tagged under the data-MAC key. Fails only with the KDF's error.
  static Result<UnlockedKeyFile, StorageError> create(Passphrase passphrase, std::uint64_t file_id,
                                                      const KdfParams& kdf);

  // Checks, in order: format, file id (KeyFileMismatch, before any KDF work),
  // KDF, legacy tag, root-key unwrap (BadPassphrase), data-MAC tag.
  static Result<UnlockedKeyFile, StorageError> unlock(std::span<const std::uint8_t, kKeyFileLen> bytes,
                                                      Passphrase passphrase, std::uint64_t expected_file_id);

  // The tag check under the scheme the flags select, given the KEK.
  Result<void, StorageError> verify_with_kek(const SecretKey32& kek) const;
  // The tag recomputed under mac_key and compared in constant time.
  Result<void, StorageError> verify_mac(const SecretKey32& mac_key) const;
  // A fresh tag under the scheme the flags select (the data-MAC scheme needs
  // the root key to unwrap under kek; KeyFileIntegrity when it does not).
  Result<void, StorageError> seal_with_kek(const SecretKey32& kek);
  // Cipher byte to 0, then a fresh tag under key; the _upgrade form first sets
  // flag bit 0, the _policy form bits 0 and 1. Callers pass the data-MAC key
  // whenever the result has flag bit 0.
  void recompute_mac(const SecretKey32& key);
  void recompute_mac_upgrade(const SecretKey32& key);
  void recompute_mac_policy(const SecretKey32& key);

  // A new record for an existing root key (restore from a backup): reserved
  // fields zero, tagged under the data-MAC key of mac_key (flag bit 0) or
  // through seal_with_kek (legacy). KeyFileIntegrity for flags not 0, 1 or 3.
  static Result<KeyFile, StorageError> reseal(std::uint64_t file_id, const Salt16& salt, const KdfParams& kdf,
                                              std::uint16_t flags, const WrappedKey& wrapped_root_key,
                                              std::uint32_t mac_domain, const SecretKey32& kek,
                                              const SecretKey32& mac_key);
};

// Creating or unlocking a key file gives the record and the keys the engine
// runs on; every key is zeroed when the value is dropped.
struct UnlockedKeyFile {
  KeyFile record;
  KeySet keys;
  RegionKeys region_keys;
};

// HMAC-SHA256 of the first 140 bytes of an encoded key file under key.
Tag32 key_file_mac(std::span<const std::uint8_t, kKeyFileMacOffset> body, const SecretKey32& key);

// Whether flags is one of the valid values 0, 1 and 3.
inline bool key_file_flags_valid(std::uint16_t flags) { return flags == 0 || flags == 1 || flags == 3; }

}  // namespace viduvurar::storage
