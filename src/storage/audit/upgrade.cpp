// The one-way upgrade of a version-1 live segment to version 2: the segment
// is copied behind a version-2 header (zero seed, so every copied tag stays
// valid) into the upgrade image, which is then renamed over the live path.
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>

#include "storage/audit/audit_log.hpp"
#include "storage/audit/file_ops.hpp"
#include "storage/io/fs.hpp"

namespace viduvurar::storage {

namespace {

// Folds two failures into one error so that neither is lost: `first` stopped the upgrade, and
// `what` names the recovery step that then failed with `second`. upgrade() returns it when, after
// a failed rename, the original segment cannot be taken back into use.
StorageError composite(const char* what, const IoError& first, const IoError& second) {
  return StorageError::io(
      IoError::make(IoError::Kind::Other, fmt::format("audit upgrade failed ({}); {} also failed ({})",
                                                      first.message(), what, second.message())));
}

// Writes `header` and then the live file's bytes from offset 64 to its end
// into `image`, gives it `mode`, flushes it and its directory.
Result<void, IoError> fill_image(int live, UniqueFd& image, const std::filesystem::path& image_path,
                                 const AuditSegmentHeader& header, mode_t mode) {
  VIDU_TRY(write_all(image.get(), header.encode()));
  std::uint8_t chunk[kCopyChunkSize];
  // Copying starts behind the old header, whose place the version-2 header just written takes.
  // pread names its offset, so the live descriptor's own position does not move and appends can go
  // on if the upgrade fails.
  off_t at = kAuditHeaderSize;
  for (;;) {
    const ssize_t n = ::pread(live, chunk, sizeof chunk, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{IoError::from_errno(errno)};
    }
    if (n == 0) break;
    VIDU_TRY(write_all(image.get(), std::span<const std::uint8_t>(chunk, static_cast<std::size_t>(n))));
    at += n;
  }
  // The mode is set before the flush so that the flush covers it too. Content, mode and directory
  // entry must all have reached the disk before the rename puts the image in the live segment's
  // place.
  if (::fchmod(image.get(), mode) != 0) return Err{IoError::from_errno(errno)};
  VIDU_TRY(full_flush(image.get()));
  // An interrupted close is tolerated because the data was flushed one line earlier.
  if (image.close() != 0 && errno != EINTR) return Err{IoError::from_errno(errno)};
  return sync_parent_dir(image_path);
}

}  // namespace

Result<void, IoError> remove_file_durably(const std::filesystem::path& path) {
  auto removed = audit_fs::remove_if_regular(path);
  // The directory is synced even when the removal failed; the removal's error then wins over the
  // sync's.
  auto synced = sync_parent_dir(path);
  if (!removed.ok()) return removed;
  return synced;
}

Result<void, StorageError> check_audit_upgrade_image(const std::filesystem::path& live_path) {
  const auto io = [](IoError e) { return Err{StorageError::io(std::move(e))}; };
  const std::filesystem::path image = audit_upgrade_image_path(live_path);
  auto image_found = path_try_exists(image);
  if (!image_found.ok()) return io(std::move(image_found).error());
  if (!*image_found) return {};
  auto live_found = path_try_exists(live_path);
  if (!live_found.ok()) return io(std::move(live_found).error());
  // upgrade() replaces the live path by a single rename and so cannot leave this state. The image
  // is reported and left in place, not deleted.
  if (!*live_found) return io(audit_fs::invalid_data("audit upgrade image exists without a live audit log"));
  // The rename is an upgrade's last step: the live segment is still the
  // version-1 original, and the image is discarded.
  for (const auto* p : {&live_path, &image}) {
    if (auto checked = audit_fs::check_regular(*p); !checked.ok()) return io(std::move(checked).error());
  }
  if (auto removed = remove_file_durably(image); !removed.ok()) return io(std::move(removed).error());
  return {};
}

// Unlike check_audit_upgrade_image, this repairs nothing: it refuses as soon as a rotation's work
// path or an upgrade image exists.
Result<void, StorageError> ensure_no_pending_audit_recovery(const std::filesystem::path& live_path) {
  const auto pending = [](const std::filesystem::path& p, const char* text) -> Result<void, StorageError> {
    auto found = path_try_exists(p);
    if (!found.ok()) return Err{StorageError::io(std::move(found).error())};
    if (*found) return Err{audit_fs::invalid_data_error(text)};
    return {};
  };
  VIDU_TRY(pending(audit_rotation_work_path(live_path),
                   "audit rotation recovery is pending; reopen the database before verification"));
  return pending(audit_upgrade_image_path(live_path),
                 "audit upgrade recovery is pending; reopen the database before verification");
}

Result<bool, StorageError> AuditLog::upgrade() {
  VIDU_ASSERT(s_ && !s_->closed, "upgrade of an open audit log");
  State& s = *s_;
  const auto io = [](IoError e) { return StorageError::io(std::move(e)); };
  if (s.unavailable || !s.live_file) {
    return Err{
        audit_fs::invalid_data_error("audit writer is unavailable; reopen the database before upgrading")};
  }
  VIDU_TRY(ensure_no_pending_audit_recovery(s.live_path));
  // Nothing to do for a version-2 log, but the pending check above has already run, so leftovers
  // are reported even then.
  if (s.version == kAuditVersion2) return false;

  struct stat st;
  if (::fstat(s.live_file.get(), &st) != 0) return Err{StorageError::io_errno(errno)};
  const std::filesystem::path image_path = audit_upgrade_image_path(s.live_path);
  auto created = create_new_file(image_path, true);
  if (!created.ok()) return Err{io(std::move(created).error())};
  UniqueFd image = std::move(*created);

  AuditSegmentHeader header;
  header.version = kAuditVersion2;
  // Identity and creation time carry over; audit_verify_report compares this file id with the
  // database's.
  header.file_id = s.file_id;
  header.created_ns = s.live_created_ns;
  header.declared_entry_count = s.live_entry_count;
  // The mask drops the file-type bits and keeps the permissions: 0100600 becomes 0600.
  if (auto filled = fill_image(s.live_file.get(), image, image_path, header, st.st_mode & 07777);
      !filled.ok()) {
    // The live segment is untouched here, so the writer stays usable once the image is gone. If
    // the image cannot be removed, the log is marked unavailable until the database is reopened.
    image.reset();
    auto removed = remove_file_durably(image_path);
    if (removed.ok()) return Err{io(std::move(filled).error())};
    s.unavailable = true;
    return Err{combine_rollback_error(io(std::move(filled).error()), removed.error())};
  }

  // This descriptor belongs to the version-1 file. After the rename it would still refer to the
  // replaced file, and appends through it would miss the new log.
  s.live_file.reset();
  auto renamed = audit_fs::rename(image_path, s.live_path);
  if (!renamed.ok()) {
    auto removed = remove_file_durably(image_path);
    if (!removed.ok()) s.unavailable = true;
    auto reopened = open_regular_file(s.live_path, true);
    if (!reopened.ok()) {
      s.unavailable = true;
      return Err{composite("reopening the original", renamed.error(), reopened.error())};
    }
    // A newly opened descriptor starts at offset 0, while the next append must follow the last
    // entry.
    if (::lseek(reopened->get(), 0, SEEK_END) < 0) {
      const IoError seek = IoError::from_errno(errno);
      s.unavailable = true;
      return Err{composite("seeking the original", renamed.error(), seek)};
    }
    s.live_file = std::move(*reopened);
    if (removed.ok()) return Err{io(std::move(renamed).error())};
    return Err{combine_rollback_error(io(std::move(renamed).error()), removed.error())};
  }

  auto reopened = open_regular_file(s.live_path, true);
  if (!reopened.ok()) {
    s.unavailable = true;
    return Err{io(std::move(reopened).error())};
  }
  // The sync result is held back until descriptor and version match the file now at the live path.
  auto dir_synced = sync_parent_dir(s.live_path);
  if (::lseek(reopened->get(), 0, SEEK_END) < 0) {
    const int err = errno;
    s.unavailable = true;
    return Err{StorageError::io_errno(err)};
  }
  s.live_file = std::move(*reopened);
  s.version = kAuditVersion2;
  if (!dir_synced.ok()) {
    // Complete on disk, but whether the rename is durable is unknown.
    s.unavailable = true;
    return Err{io(std::move(dir_synced).error())};
  }
  return true;
}

}  // namespace viduvurar::storage
