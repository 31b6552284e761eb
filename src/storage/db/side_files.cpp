/*
 * Guards the creation of a database at both ends. Beforehand, the preflight functions look for
 * files already at the target paths and stop at the first one found. Afterwards, CreatedFiles
 * takes back what a failed creation has made, unless it was disarmed on success.
 */
#include "storage/db/side_files.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "storage/audit/audit_log.hpp"
#include "storage/audit/format.hpp"
#include "storage/db/key_slot_store.hpp"
#include "storage/format.hpp"
#include "storage/io/fs.hpp"

namespace viduvurar::storage {

namespace {

// A path whose existence cannot be determined is an error too, so a failed lookup is not mistaken
// for absence.
Result<void, StorageError> must_be_absent(std::string_view label, const std::filesystem::path& path) {
  auto exists = path_try_exists(path);
  if (!exists.ok()) return Err{StorageError::io(std::move(exists).error())};
  if (*exists) return Err{leftover_side_file(label, path)};
  return {};
}

}  // namespace

StorageError leftover_side_file(std::string_view label, const std::filesystem::path& path) {
  return StorageError::io(IoError::make(
      IoError::Kind::AlreadyExists,
      fmt::format(
          "{} already exists at {}, but its database does not. It belongs to a database that was deleted "
          "without it; move it aside to create a new one here.",
          label, path.native())));
}

Result<void, StorageError> audit_side_files_preflight(const std::filesystem::path& data_path) {
  const std::filesystem::path live = audit_log_path(data_path);
  VIDU_TRY(must_be_absent("audit log", live));
  VIDU_TRY(must_be_absent("audit rotation journal", audit_rotation_work_path(live)));
  VIDU_TRY(must_be_absent("audit upgrade image", audit_upgrade_image_path(live)));
  return create_new_audit(live);
}

Result<void, StorageError> side_files_preflight(const std::filesystem::path& data_path,
                                                const std::filesystem::path& key_path) {
  // An existing data file is named first: its side files are then its own,
  // and the leftover-file text would tell the user to move a live
  // database's key file or audit log aside.
  if (!data_path.empty()) {
    auto exists = path_try_exists(data_path);
    if (!exists.ok()) return Err{StorageError::io(std::move(exists).error())};
    if (*exists) {
      return Err{StorageError::io(IoError::make(
          IoError::Kind::AlreadyExists, fmt::format("database file already exists at {}", data_path.native())))};
    }
  }
  VIDU_TRY(must_be_absent("key file", key_path));
  // An empty data path ends the check after the key file, because the remaining paths are all
  // derived from the data path.
  if (data_path.empty()) return {};
  VIDU_TRY(must_be_absent("region key store", key_store_path(data_path, kRegionStoreExtension)));
  VIDU_TRY(must_be_absent("atom key store", key_store_path(data_path, kAtomStoreExtension)));
  return audit_side_files_preflight(data_path);
}

// Disarming first makes a second call, such as the destructor's after an explicit one, do nothing;
// paths added after that are not removed either.
void CreatedFiles::remove_all() noexcept {
  if (!armed_) return;
  armed_ = false;
  for (auto it = paths_.rbegin(); it != paths_.rend(); ++it) {
    // The directory is flushed only when a name was really removed, and a failed unlink does not
    // stop the older files from being tried.
    if (::unlink(it->c_str()) == 0) (void)sync_parent_dir(*it);
  }
  paths_.clear();
}

}  // namespace viduvurar::storage
