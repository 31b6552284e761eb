/*
 * Holds the whole byte space in one vector and serves reads and writes by copying under the mutex.
 * Ranges are checked for overflow before the lock is taken, and compared with the vector's size
 * only while it is held. Writes arrive in apply_write, which grows the vector before it copies, so
 * a failed growth leaves the bytes as they were.
 */
#include "storage/io/memory_io.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace viduvurar::storage {

Result<void, StorageError> MemoryPageIo::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  const std::uint64_t end = VIDU_TRY(io_range_end(offset, out.size()));
  std::lock_guard guard(mu_);
  // Reads don't grow the vector: with 100 bytes held, 8 bytes at offset 96 end at 104 and fail
  // with `out` untouched.
  if (bytes_.size() < end) {
    return Err{StorageError::io(IoError::make(IoError::Kind::UnexpectedEof, "read past end of memory"))};
  }
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return {};
}

Result<std::uint64_t, StorageError> MemoryPageIo::len() {
  std::lock_guard guard(mu_);
  return static_cast<std::uint64_t>(bytes_.size());
}

Result<void, StorageError> MemoryPageIo::grow_locked(std::uint64_t end) {
  if (bytes_.size() >= end) return {};
  try {
    if (bytes_.capacity() < end) {
      // With capacity 100, an end of 120 reserves 200, while an end of 500 reserves 500.
      bytes_.reserve(std::max<std::uint64_t>({2 * static_cast<std::uint64_t>(bytes_.capacity()), end, 8}));
    }
    bytes_.resize(end);
  } catch (const std::bad_alloc&) {
    return Err{StorageError::io(IoError::make(IoError::Kind::OutOfMemory, "out of memory"))};
  } catch (const std::length_error&) {
    return Err{StorageError::io(IoError::make(IoError::Kind::OutOfMemory, "out of memory"))};
  }
  return {};
}

Result<void, StorageError> MemoryPageIo::set_len(std::uint64_t new_len) {
  VIDU_TRY(io_range_end(new_len, 0));
  std::lock_guard guard(mu_);
  if (new_len <= bytes_.size()) {
    // The bytes cut off are lost: growing again fills that range with zeros.
    bytes_.resize(new_len);
    return {};
  }
  return grow_locked(new_len);
}

Result<void, StorageError> MemoryPageIo::apply_write(std::uint64_t end,
                                                     std::span<const WriteSegment> segments) {
  std::lock_guard guard(mu_);
  VIDU_TRY(grow_locked(end));
  for (const WriteSegment& s : segments) {
    if (s.len != 0) std::memcpy(bytes_.data() + s.offset, s.data, s.len);
  }
  return {};
}

}  // namespace viduvurar::storage
