// Restoring a key file from a key backup: the root key comes back from the
// backup, is checked against the data file's commit slots, and is written
// into a new key file under a new passphrase. The database must not be open
// anywhere: the data file's exclusive lock is held for the whole restore.
#pragma once

#include <array>
#include <filesystem>
#include <span>

#include "common/result.hpp"
#include "storage/crypto/key_file.hpp"
#include "storage/error.hpp"
#include "storage/io/commit_slot.hpp"

namespace viduvurar::storage {

// Whether a commit slot carries the restored key: a known format and
// Merkle scheme, a good checksum, exactly `key_check`, and a tag that
// verifies under `mac_key` (required to be an authenticated slot when
// `policy` is set; a legacy slot passes otherwise).
bool restored_key_matches_slot(std::span<const CommitSlot, 2> slots,
                               const std::array<std::uint8_t, 32>& key_check, bool policy,
                               MacKeyView mac_key);

// Whether every commit slot is authenticated, of a known Merkle scheme,
// has a good checksum and verifies under `mac_key`.
bool restored_key_verifies_all_slots(std::span<const CommitSlot, 2> slots, MacKeyView mac_key);

// Makes the key file of the database at `data_path` anew from the key backup
// at `backup_path`: DatabaseLocked while the database is open anywhere,
// KeyFileMismatch for a backup of another data file or a key no commit slot
// carries, SlotDowngradeDetected for a legacy slot on a file that requires
// authenticated ones. With the authenticated policy the audit log is brought
// to version 2 under the restored key. Whether per-region keys are on is
// recorded again when a key store of the database is found beside it.
Result<void, StorageError> restore_key_from_backup(const std::filesystem::path& backup_path,
                                                   Passphrase backup_passphrase, Passphrase new_passphrase,
                                                   const std::filesystem::path& data_path);

}  // namespace viduvurar::storage
