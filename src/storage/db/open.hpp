// Opening and creating a database: the three ways a DatabaseBuilder becomes
// a Database. Each consumes the builder, whose passphrase buffer is wiped
// when the call returns, in every outcome.
//
// A file database is held open by an exclusive, non-blocking lock on its
// data file for the life of the Database: any second open of the same file,
// from this process or another, fails with DatabaseLocked.
#pragma once

#include <memory>

#include "common/result.hpp"
#include "storage/db/builder.hpp"
#include "storage/db/database.hpp"
#include "storage/error.hpp"

namespace viduvurar::storage {

// Opens an existing data file: lock, header, key file, unlock, the
// key-check comparison (a key file with other keys is BadPassphrase), the
// transaction manager, then the audit log and its "Database opened" entry.
// Per-region keys are on exactly when the database was created with them.
Result<std::shared_ptr<Database>, StorageError> open_database(DatabaseBuilder builder);

// Creates a new data file with its key file: side files left by a deleted
// database are refused first, the key material is made before any file
// exists, and a failure removes every file the call created. The audit log
// gets "Database created". The builder's region_keys choice is recorded in
// the key file for every later open.
Result<std::shared_ptr<Database>, StorageError> create_database(DatabaseBuilder builder);

// A database that lives in memory only: no file, lock, key file or audit
// log, but the keys still come from the passphrase through the chosen KDF.
Result<std::shared_ptr<Database>, StorageError> create_in_memory(DatabaseBuilder builder);

// The key file's flag byte at 136 records whether the database was created
// with per-region keys; it is covered by the key file's tag and carried
// through passphrase changes and copies.
inline constexpr std::uint8_t kRegionKeysRecorded = 1;
inline bool key_file_records_region_keys(const KeyFile& key_file) {
  return key_file.reserved_flag == kRegionKeysRecorded;
}

}  // namespace viduvurar::storage
