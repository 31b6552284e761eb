// The side files of a file database at data path P: the key file, the two
// key stores and the audit log with its rotation journal, upgrade image and
// rotated generations. Creating a database or a copy refuses any of them
// left behind by a database that was deleted without them, and a failed
// creation removes what it created.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "storage/error.hpp"

namespace viduvurar::storage {

// Io (already exists) "{label} already exists at {path}, but its database
// does not. It belongs to a database that was deleted without it; move it
// aside to create a new one here."
StorageError leftover_side_file(std::string_view label, const std::filesystem::path& path);

// The audit files of P: the log, its rotation journal, its upgrade image,
// then no rotated generation may remain.
Result<void, StorageError> audit_side_files_preflight(const std::filesystem::path& data_path);

// A non-empty P that exists: Io (already exists) "database file already
// exists at {P}". Then every side file of P: the key file at `key_path`,
// the region key store, the atom key store, then (for a non-empty P) the
// audit files. A data file that appears after this check is still refused
// by its exclusive creation.
Result<void, StorageError> side_files_preflight(const std::filesystem::path& data_path,
                                                const std::filesystem::path& key_path);

// The files a creation made, in creation order. Unless disarmed, dropping
// it removes them newest first, each followed by a flush of its directory;
// failures of that clean-up are ignored.
class CreatedFiles {
 public:
  CreatedFiles() = default;
  CreatedFiles(const CreatedFiles&) = delete;
  CreatedFiles& operator=(const CreatedFiles&) = delete;
  ~CreatedFiles() { remove_all(); }

  void add(std::filesystem::path path) { paths_.push_back(std::move(path)); }
  void disarm() noexcept { armed_ = false; }
  // Removes the files now (newest first) unless disarmed.
  void remove_all() noexcept;

 private:
  std::vector<std::filesystem::path> paths_;
  bool armed_ = true;
};

}  // namespace viduvurar::storage
