// The key backup: 124 bytes holding a data file's root key wrapped under a
// backup passphrase of its own, with the key file's KDF choice, flags and
// mac_domain, tagged with HMAC-SHA256 under a key derived from the backup KEK.
// Lets the owner make a new key file when the old one or its passphrase is lost.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "storage/crypto/key_file.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/error.hpp"
#include "storage/format.hpp"

namespace viduvurar::storage {

using KeyBackupBytes = std::array<std::uint8_t, kKeyBackupLen>;

// What a backup opens to. The keys are zeroed when it is dropped.
struct RestoredKeys {
  SecretKey32 root_key;
  KeySet keys;
  std::uint64_t file_id = 0;
  std::uint32_t kdf_p1 = 0;
  std::uint32_t kdf_p2 = 0;
  std::uint32_t kdf_p3 = 0;
  std::uint32_t mac_domain = 0;
  std::uint16_t flags = 0;
  std::uint8_t kdf = 0;

  KdfParams kdf_params() const { return {static_cast<KdfKind>(kdf), kdf_p1, kdf_p2, kdf_p3}; }
};

struct KeyBackup {
  // The backup of a key file: its KEK from the database passphrase must
  // verify the file and unwrap the root key, which is then wrapped under a
  // KEK of the backup passphrase (same KDF and parameters, fresh salt).
  static Result<KeyBackupBytes, StorageError> export_from(const KeyFile& key_file,
                                                          Passphrase database_passphrase,
                                                          Passphrase backup_passphrase);

  // Checks, in order: magic (InvalidMagic), version, cipher, KDF, flags, then
  // the tag under the backup passphrase (KeyFileIntegrity, also for a wrong
  // passphrase) and the unwrap (BadPassphrase).
  static Result<RestoredKeys, StorageError> restore(std::span<const std::uint8_t, kKeyBackupLen> bytes,
                                                    Passphrase backup_passphrase);
};

// A new key file for restored keys under a new database passphrase: fresh
// salt, the backup's KDF, parameters and mac_domain, the given flags (the
// backup's, or with bit 0 added), tagged by KeyFile::reseal.
Result<KeyFile, StorageError> key_file_from_restored(const RestoredKeys& restored, Passphrase new_passphrase,
                                                     std::uint16_t flags);

}  // namespace viduvurar::storage
