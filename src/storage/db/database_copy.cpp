// Backup and compaction: a complete copy of an open file database (data
// file, key file, key stores) at a new path, made while the database stays
// open; writers are refused only while the pages are copied.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <tuple>

#include "storage/audit/format.hpp"
#include "storage/db/builder.hpp"
#include "storage/db/database.hpp"
#include "storage/db/key_slot_store.hpp"
#include "storage/db/side_files.hpp"
#include "storage/io/fs.hpp"
#include "storage/io/mmap_io.hpp"

namespace viduvurar::storage {

namespace {

std::filesystem::path key_file_beside(const std::filesystem::path& data_path) {
  std::filesystem::path p = data_path;
  p += kKeyFileSuffix;
  return p;
}

// A new key file holding `key_file` with the source's permission bits:
// created 0600, flushed; removed again on any failure.
Result<void, StorageError> write_key_file_copy(const std::filesystem::path& path, const KeyFile& key_file,
                                               std::uint32_t mode) {
  auto created = create_new_file(path, false);
  if (!created.ok()) return Err{StorageError::io(std::move(created).error())};
  UniqueFd fd = std::move(created).value();
  const KeyFileBytes bytes = key_file.encode();
  auto written = [&]() -> Result<void, IoError> {
    VIDU_TRY(write_all(fd.get(), bytes));
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return Err{IoError::from_errno(errno)};
    VIDU_TRY(full_flush(fd.get()));
    if (fd.close() != 0) return Err{IoError::from_errno(errno)};
    return {};
  }();
  if (!written.ok()) {
    fd.reset();
    ::unlink(path.c_str());
    return Err{StorageError::io(std::move(written).error())};
  }
  return {};
}

}  // namespace

// Both hold the memory-operation lock for their whole run, so that no key
// erasure or key-store recovery of the memory store runs while the data
// file and the key stores are copied.
Result<void, StorageError> Database::backup(const std::filesystem::path& destination) {
  std::lock_guard memory_lock(memory_operation_lock_);
  return copy_database(destination, false);
}

Result<void, StorageError> Database::compact(const std::filesystem::path& destination) {
  std::lock_guard memory_lock(memory_operation_lock_);
  return copy_database(destination, true);
}

Result<void, StorageError> Database::copy_key_stores(const std::filesystem::path& destination,
                                                     std::vector<std::filesystem::path>& created) {
  std::lock_guard region_lock(region_mu_);
  std::lock_guard atom_lock(atom_mu_);
  const std::pair<std::filesystem::path, std::filesystem::path> stores[] = {
      {region_store_path(), key_store_path(destination, kRegionStoreExtension)},
      {atom_store_path(), key_store_path(destination, kAtomStoreExtension)},
  };
  for (const auto& [source, target] : stores) {
    auto exists = path_try_exists(source);
    if (!exists.ok()) return Err{StorageError::io(std::move(exists).error())};
    if (!*exists) continue;
    if (auto copied = copy_file_durable(source, target); !copied.ok()) {
      return Err{StorageError::io(std::move(copied).error())};
    }
    created.push_back(target);
  }
  return {};
}

Result<void, StorageError> Database::copy_database(const std::filesystem::path& destination, bool compact) {
  const char* operation = compact ? "database compaction" : "database backup";
  const std::filesystem::path key_destination = key_file_beside(destination);
  VIDU_TRY(side_files_preflight(destination, key_destination));

  // Declared before the backup mutex is taken so that a failure releases
  // the mutex first and removes the created files afterwards.
  CreatedFiles created;
  {
    std::lock_guard copy_lock(backup_mu_);
    KeyFile key_file;
    std::uint32_t key_mode = 0;
    {
      std::lock_guard lock(key_file_.mu);
      std::tie(key_file, key_mode) = VIDU_TRY(read_key_file_locked());
    }

    auto made = create_new_file(destination, true);
    if (!made.ok()) return Err{StorageError::io(std::move(made).error())};
    UniqueFd fd = std::move(made).value();
    created.add(destination);
    VIDU_TRY(lock_file_exclusive(fd.get()));
    std::unique_ptr<MmapPageIo> io = VIDU_TRY(MmapPageIo::open(std::move(fd)));
    VIDU_TRY(compact ? manager_->compact_into(*io) : manager_->backup_into(*io));

    VIDU_TRY(write_key_file_copy(key_destination, key_file, key_mode));
    created.add(key_destination);
    std::vector<std::filesystem::path> stores;
    auto copied = copy_key_stores(destination, stores);
    for (auto& p : stores) created.add(std::move(p));
    VIDU_TRY(std::move(copied));

    if (auto dir = sync_parent_dir(destination); !dir.ok())
      return Err{StorageError::io(std::move(dir).error())};
    VIDU_TRY(audit_side_files_preflight(destination));
    io.reset();
  }
  created.disarm();

  auto audited =
      append_path_event(compact ? AuditEvent::CompactionPerformed : AuditEvent::BackupCreated, destination);
  if (!audited.ok())
    return Err{StorageError::audit_failure_after_operation(operation, std::move(audited).error())};
  return {};
}

}  // namespace viduvurar::storage
