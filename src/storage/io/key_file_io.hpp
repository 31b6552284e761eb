// Reading and writing the key file and the key backup on disk. Both files
// hold key material: every file these functions create is mode 0600 from the
// moment it exists, and every descriptor is close-on-exec (the durable file
// helpers guarantee both).
#pragma once

#include <filesystem>

#include "common/result.hpp"
#include "storage/crypto/key_backup.hpp"
#include "storage/crypto/key_file.hpp"
#include "storage/error.hpp"
#include "storage/io/fs.hpp"

namespace viduvurar::storage {

// The file's bytes, which must be exactly 172 (key file) or 124 (key backup)
// long: another size is Io (invalid data) "{} has incorrect size: expected
// {} bytes, found {}", a file that grows while it is read "{} changed size
// while it was being read".
Result<KeyFileBytes, StorageError> read_key_file_bytes(const std::filesystem::path& path);
Result<KeyBackupBytes, StorageError> read_key_backup_bytes(const std::filesystem::path& path);

// The key file's bytes (as read_key_file_bytes) with its permission bits,
// taken from the same lookup that gave the size.
struct KeyFileImage {
  KeyFileBytes bytes;
  std::uint32_t mode = 0;
};
Result<KeyFileImage, StorageError> read_key_file_image(const std::filesystem::path& path);

// A new key file at path (created exclusively; never replaces a file).
Result<void, StorageError> create_key_file(const std::filesystem::path& path, const KeyFile& key_file);

// Replaces the key file at path atomically; the new file keeps the old one's
// permission bits, limited to 0600. The outcome says whether the directory
// entry was made durable.
Result<AtomicWriteOutcome, StorageError> write_key_file(const std::filesystem::path& path,
                                                        const KeyFile& key_file);

// Writes a key backup at path (replacing any file there atomically, with
// at most mode 0600).
Result<AtomicWriteOutcome, StorageError> write_key_backup(const std::filesystem::path& path,
                                                          const KeyBackupBytes& backup);

}  // namespace viduvurar::storage
