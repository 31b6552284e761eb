/*
 * Turns rename, unlink and the file helpers into IoError results. Only sync_dir flushes, so a
 * rename or removal that must survive a crash needs it afterwards.
 */
#include "storage/audit/file_ops.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "storage/io/fs.hpp"

namespace viduvurar::storage::audit_fs {

Result<void, IoError> check_regular(const std::filesystem::path& path) {
  UniqueFd fd = VIDU_TRY(open_regular_file(path, false));
  return {};
}

Result<void, IoError> rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  // An existing file at `to` is replaced without an error.
  if (::rename(from.c_str(), to.c_str()) != 0) return Err{IoError::from_errno(errno)};
  return {};
}

Result<void, IoError> unlink(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return Err{IoError::from_errno(errno)};
  return {};
}

Result<void, IoError> remove_if_regular(const std::filesystem::path& path) {
  if (!VIDU_TRY(path_try_exists(path))) return {};
  // Anything but a regular file stops here and stays in place.
  VIDU_TRY(check_regular(path));
  return unlink(path);
}

Result<void, IoError> sync_dir(const std::filesystem::path& dir) {
  // The parent of a name inside `dir` is `dir` itself.
  return sync_parent_dir(dir / ".directory-sync");
}

IoError invalid_data(std::string text) { return IoError::make(IoError::Kind::InvalidData, std::move(text)); }

StorageError invalid_data_error(std::string text) { return StorageError::io(invalid_data(std::move(text))); }

}  // namespace viduvurar::storage::audit_fs
