// Durable file operations for the data file's side files (key file, key
// backup, audit log, key-slot stores) and the data file's lock.
//
// Durable means a full flush to stable storage (F_FULLFSYNC where the
// platform has it, fsync otherwise, retried while interrupted), and a flush
// of the directory after a name changes. Every descriptor is opened
// close-on-exec; files these helpers create are created 0600 at open (key
// material is never readable by others, not even for a moment); helpers
// that open an existing file for writing refuse a symbolic link in the last
// component and anything but a regular file, and never block on a FIFO.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "storage/error.hpp"
#include "storage/format.hpp"
#include "storage/io/unique_fd.hpp"

namespace viduvurar::storage {

// Full flush of a descriptor, retried while interrupted.
Result<void, IoError> full_flush(int fd);

// Writes all bytes in chunks of at most 2147483647, retrying interrupted
// writes; a write that accepts no byte fails ("failed to write whole buffer").
Result<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes);

// The directory that holds `path`: the path without its last component, or
// "." when it has none (a bare file name, or the root itself).
std::filesystem::path parent_dir_of(const std::filesystem::path& path);

// Result of atomic_write_file: the new content is in place; `directory_error`
// is set when the flush of the directory entry failed (durability unknown).
struct AtomicWriteOutcome {
  std::optional<IoError> directory_error;
  bool durable() const noexcept { return !directory_error.has_value(); }
};

// Replaces `target` with `bytes` through a temporary file beside it
// (target + ".tmp.{pid}.{n}", created exclusively with mode 0600), which
// takes the target's permission bits (limited to `permission_mask`) when the
// target exists, is flushed and renamed over it. A target that is not a regular file (a symbolic link, a
// directory) is refused with InvalidData "{} is not a regular file". On a
// reported failure the target is unchanged and no temporary file is left
// (unless its removal failed too, which the error text says).
Result<AtomicWriteOutcome, IoError> atomic_write_file(const std::filesystem::path& target,
                                                      std::span<const std::uint8_t> bytes,
                                                      std::uint32_t permission_mask = 07777);

// Opens an existing regular file for reading (and writing when asked),
// without following a final symbolic link and without blocking on special
// files; anything but a regular file fails with "{} is not a regular file".
Result<UniqueFd, IoError> open_regular_file(const std::filesystem::path& path, bool writable);

// Creates a new file exclusively (anything at the path, a dangling symbolic
// link included, makes it fail with the system's EEXIST), mode exactly 0600
// whatever the umask, open for writing and, when `readable`, for reading too.
Result<UniqueFd, IoError> create_new_file(const std::filesystem::path& path, bool readable);

// Reads exactly out.size() bytes at `offset` (interrupted reads retried); a
// file that ends first fails with UnexpectedEof "failed to fill whole buffer".
Result<void, IoError> read_exact_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out);

// The current length of an open file.
Result<std::uint64_t, IoError> file_length(int fd);

// The whole content of a regular file (the checks of open_regular_file).
Result<std::vector<std::uint8_t>, IoError> read_regular_file(const std::filesystem::path& path);

// Creates or truncates the file, writes all bytes, flushes it and its directory.
Result<void, IoError> create_store_file(const std::filesystem::path& path,
                                        std::span<const std::uint8_t> bytes);

// Appends to an existing file and flushes it.
Result<void, IoError> append_durable(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Flushes the directory that holds `path`.
Result<void, IoError> sync_parent_dir(const std::filesystem::path& path);

// Copies `source` to the new file `destination` (created exclusively) in
// 8192-byte chunks, gives it the source's permission bits and flushes it; a
// failure after the destination exists removes it. The destination's
// directory is not flushed.
Result<void, IoError> copy_file_durable(const std::filesystem::path& source,
                                        const std::filesystem::path& destination);

// Whether anything (a dangling symbolic link included) exists at `path`.
Result<bool, IoError> path_try_exists(const std::filesystem::path& path);

// Sets the length of an existing file and flushes it.
Result<void, IoError> truncate_durable(const std::filesystem::path& path, std::uint64_t length);

// Writes one 512-byte header or slot copy at `offset` of an existing file and flushes it.
Result<void, IoError> write_slot_copy(const std::filesystem::path& path, std::uint64_t offset,
                                      std::span<const std::uint8_t, kSlotCopySize> bytes);

// Creates a new key file exclusively, writes and flushes it, then flushes its
// directory; every failure after the creation removes the file again.
Result<void, IoError> create_key_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The data file's exclusive, non-blocking advisory lock (flock): held by the
// open file description, so it lasts while `fd` (or a duplicate of it) stays
// open, and another open of the same file, in this process or another,
// cannot take it. DatabaseLocked when it is held elsewhere, Io otherwise.
Result<void, StorageError> lock_file_exclusive(int fd);

// Opens a data file read-write (a new one, created exclusively with mode
// 0600, when `create` is set) with the checks of open_regular_file, and takes
// lock_file_exclusive on it.
Result<UniqueFd, StorageError> open_data_file(const std::filesystem::path& path, bool create);

}  // namespace viduvurar::storage
