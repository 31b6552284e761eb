// MmapPageIo: the file backend of PageIo. Reads copy out of a shared,
// read-only memory map of the data file (no system call per page); writes
// go to the descriptor with pwritev, one call per run of adjacent bytes of a
// batch. Written pages thus stay in the kernel's page cache instead of
// joining the process's resident set, a full disk is an ENOSPC error rather
// than a SIGBUS on a mapped page, and nothing in the process can scribble
// on the file through the mapping. The file grows by remapping; nothing
// reaches the disk before the kernel writes its cache back or sync() flushes
// it.
//
// Locks: `resize_lock_` serialises every change of the file's length, the
// length query and the sync of an empty file, and is always taken before
// `lock_`, the reader/writer lock over the mapping fields. Reads and the
// sync of a non-empty file share `lock_`; every write holds it exclusively,
// so a write never overlaps a remap. A batch load may borrow frames of the
// mapping itself (with_mapped_frames) for as long as it copies and
// authenticates them, under the same shared hold.
#pragma once

#include <atomic>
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
  // Lends frames of the mapping under the shared hold reads take, so the
  // mapping stays where it is (a growth remaps it) until `use` returns.
  // Declines while a write or length change waits for the mapping, so that
  // lends back to back cannot keep it from ever getting its turn.
  bool with_mapped_frames(std::span<const std::uint64_t> offsets, LentFramesUse use) override;
  Result<void, StorageError> sync() override;
  // The file's size as the system reports it.
  Result<std::uint64_t, StorageError> len() override;
  Result<void, StorageError> set_len(std::uint64_t new_len) override;

  int fd() const noexcept { return fd_.get(); }

 private:
  MmapPageIo(UniqueFd fd, std::uint8_t* map, std::size_t map_len) noexcept;
  Result<void, StorageError> apply_write(std::uint64_t end, std::span<const WriteSegment> segments) override;
  Result<void, StorageError> grow_to(std::uint64_t end);
  // Replaces the mapping by one of `new_len` bytes, resizing the file;
  // called with resize_lock_ and lock_ (exclusive) held.
  Result<void, StorageError> remap_locked(std::uint64_t new_len);
  // Flushes the file's written data to stable storage; lock_ held.
  Result<void, StorageError> flush_mapping();
  // Takes lock_ exclusively, counted in exclusive_waiting_ while it waits.
  std::unique_lock<std::shared_mutex> lock_exclusive();

  std::shared_mutex lock_;
  std::uint8_t* map_;
  std::size_t map_len_;
  std::uint64_t file_len_;  // bytes addressable through the mapping
  std::mutex resize_lock_;
  UniqueFd fd_;
  // Set after the first full flush: later flushes only need the data and
  // the metadata that finds it (fdatasync), not the timestamps.
  std::atomic<bool> flushed_once_{false};
  // Threads waiting to take lock_ exclusively.
  std::atomic<int> exclusive_waiting_{0};
};

}  // namespace viduvurar::storage
