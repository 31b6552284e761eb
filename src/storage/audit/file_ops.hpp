// Small file-system steps shared by the audit log's open, rotation, recovery
// and upgrade. Every failure is an IoError; callers wrap it as Io.
#pragma once

#include <filesystem>

#include "common/result.hpp"
#include "storage/error.hpp"

namespace viduvurar::storage::audit_fs {

// Opens the path read-only as a regular file and closes it again.
Result<void, IoError> check_regular(const std::filesystem::path& path);
Result<void, IoError> rename(const std::filesystem::path& from, const std::filesystem::path& to);
Result<void, IoError> unlink(const std::filesystem::path& path);
// When the path exists: the regular-file check, then unlink.
Result<void, IoError> remove_if_regular(const std::filesystem::path& path);
// Flushes the directory `dir` itself (through a child name that never exists).
Result<void, IoError> sync_dir(const std::filesystem::path& dir);
// An IoError of kind InvalidData carrying `text`.
IoError invalid_data(std::string text);
// The same, wrapped as StorageError::Io.
StorageError invalid_data_error(std::string text);

}  // namespace viduvurar::storage::audit_fs
