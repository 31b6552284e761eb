// MmapPageIo: the file backend of PageIo, a shared read-write memory map of
// the data file. Reads and writes copy to and from the mapping (no system
// call per page); the file grows by remapping, and nothing reaches the disk
// before the system writes the mapping back or sync() flushes it.
//
// Locks: `resize_lock_` serialises every change of the file's length, the
// length query and the sync of an empty file, and is always taken before
// `lock_`, the reader/writer lock over the mapping fields. Reads and the
// sync of a non-empty file share `lock_`; every write holds it exclusively,
// so a write never overlaps a remap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "storage/io/page_io.hpp"
#include "storage/io/unique_fd.hpp"

namespace viduvurar::storage {

class MmapPageIo final : public PageIoBase {
 public:
  // Maps the file of `fd` (opened read-write, and locked by the caller),
  // extending it to 1 MiB first when it is shorter. Owns the descriptor
  // from here on, also when it fails. A failed mapping is an Io error.
  static Result<std::unique_ptr<MmapPageIo>, StorageError> open(UniqueFd fd);
  ~MmapPageIo() override;

  Result<void, StorageError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
  Result<void, StorageError> sync() override;
  // The file's size as the system reports it.
  Result<std::uint64_t, StorageError> len() override;
  Result<void, StorageError> set_len(std::uint64_t new_len) override;

  int fd() const noexcept { return fd_.get(); }

 private:
  MmapPageIo(UniqueFd fd, std::uint8_t* map, std::size_t map_len) noexcept;
  Result<void, StorageError> apply_write(std::uint64_t end, const WriteCopy& copy) override;
  Result<void, StorageError> grow_to(std::uint64_t end);
  // Replaces the mapping by one of `new_len` bytes, resizing the file;
  // called with resize_lock_ and lock_ (exclusive) held.
  Result<void, StorageError> remap_locked(std::uint64_t new_len);
  // Writes the mapping back and fully flushes the file; lock_ held.
  Result<void, StorageError> flush_mapping();

  std::shared_mutex lock_;
  std::uint8_t* map_;
  std::size_t map_len_;
  std::uint64_t file_len_;  // bytes addressable through the mapping
  std::mutex resize_lock_;
  UniqueFd fd_;
};

}  // namespace viduvurar::storage
