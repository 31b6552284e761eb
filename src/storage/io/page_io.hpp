// PageIo: the one way the engine reaches the bytes of a data file. A flat,
// growable byte space with the 512-byte header at offset 0 and page frame N
// at 512 + N * 8208. Two backends implement it: MmapPageIo (the data file,
// read through a shared mapping, written with pwritev) and MemoryPageIo (a byte vector for
// in-memory databases). Every failure is StorageError Io. A batch load may
// borrow frames straight from the file backend's mapping
// (with_mapped_frames); every other store declines and is read.
//
// Any number of threads may call the operations of one object. A write is
// never partly done for want of length: the length check and the copy run
// under one exclusive hold, and a batch is copied whole or not at all.
#pragma once

#include <array>
#include <cstddef>
#include <concepts>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

#include "common/result.hpp"
#include "storage/error.hpp"
#include "storage/format.hpp"

namespace viduvurar::storage {

using FrameSpan = std::span<std::uint8_t, kPageFrameSize>;
using ConstFrameSpan = std::span<const std::uint8_t, kPageFrameSize>;

// One record of a batch: the file offset followed by the frame (stride 8216).
struct PageWrite {
  std::uint64_t offset;
  std::array<std::uint8_t, kPageFrameSize> frame;
};
static_assert(sizeof(PageWrite) == 8 + kPageFrameSize);

// A frame written by reference, from wherever the caller keeps it.
struct PageRef {
  std::uint64_t offset;
  ConstFrameSpan frame;
};

// Most frames one with_mapped_frames call lends.
inline constexpr std::size_t kMaxLentFrames = 16;

// The frames with_mapped_frames lends: frames[i] is the kPageFrameSize bytes
// at offsets[i], or null where that frame would pass the end of the byte
// space.
using LentFrames = std::span<const std::uint8_t* const>;

// What with_mapped_frames calls with the lent frames: a borrowed callable
// (not owned, so it need only outlive the call it is passed to).
class LentFramesUse {
 public:
  template <class F>
    requires(std::invocable<F&, LentFrames> && !std::same_as<std::remove_cv_t<F>, LentFramesUse>)
  LentFramesUse(F& f) noexcept  // NOLINT(google-explicit-constructor): passed as a callable
      : target_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* target, LentFrames frames) { (*static_cast<F*>(target))(frames); }) {}

  void operator()(LentFrames frames) const { call_(target_, frames); }

 private:
  void* target_;
  void (*call_)(void*, LentFrames);
};

class PageIo {
 public:
  PageIo() = default;
  PageIo(const PageIo&) = delete;
  PageIo& operator=(const PageIo&) = delete;
  virtual ~PageIo() = default;

  virtual Result<void, StorageError> read_page(std::uint64_t offset, FrameSpan out) = 0;
  virtual Result<void, StorageError> write_page(std::uint64_t offset, ConstFrameSpan frame) = 0;
  virtual Result<void, StorageError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
  virtual Result<void, StorageError> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
  // Makes written data durable (the memory backend has nothing to do).
  virtual Result<void, StorageError> sync() = 0;
  // Length of the byte space.
  virtual Result<std::uint64_t, StorageError> len() = 0;
  virtual Result<void, StorageError> set_len(std::uint64_t new_len) = 0;
  virtual Result<void, StorageError> write_pages(std::span<const PageWrite> batch) = 0;
  virtual Result<void, StorageError> write_page_refs(std::span<const PageRef> batch) = 0;
  // write_pages, then sync when the writes succeeded.
  virtual Result<void, StorageError> write_pages_then_sync(std::span<const PageWrite> batch) = 0;
  // Writes `data` at `offset`, then stores `value` at `byte_offset`; no flush
  // in between, so the order holds in memory only.
  virtual Result<void, StorageError> write_at_then_set_byte(std::uint64_t byte_offset, std::uint8_t value,
                                                            std::uint64_t offset,
                                                            std::span<const std::uint8_t> data) = 0;

  // Lends the frames at `offsets` (at most kMaxLentFrames) straight from the
  // backend's memory for the duration of `use`, which runs on this thread
  // while the backend keeps that memory in place (writes and length changes
  // of this object wait; keep `use` short). The bytes are shared with
  // whatever else writes the file, other processes included, and may change
  // while `use` reads them: copy what is to be authenticated, and use only
  // the copy. Returns false, without calling `use`, where the backend has no
  // such memory to lend (the default) or will not lend it now; callers then
  // read the frames.
  virtual bool with_mapped_frames(std::span<const std::uint64_t> offsets, LentFramesUse use);
};

// Makes the byte space long enough for a frame at `last_page_offset`,
// growing in steps (1 MiB below 4 MiB, 4 MiB below 64 MiB, 16 MiB below
// 1 GiB, then 1 % but at least 16 MiB) so that remaps stay rare.
Result<void, StorageError> grow_target_len(PageIo& io, std::uint64_t last_page_offset);

// The end of [offset, offset + length), or InvalidInput "I/O range exceeds
// the addressable byte range" past 2^63 - 1.
Result<std::uint64_t, StorageError> io_range_end(std::uint64_t offset, std::uint64_t length);

// The base of both backends: the eleven operations in terms of a read and
// one write primitive that receives the end a write needs and the byte runs
// to store, in order, once the byte space is that long.
class PageIoBase : public PageIo {
 public:
  Result<void, StorageError> read_page(std::uint64_t offset, FrameSpan out) final;
  Result<void, StorageError> write_page(std::uint64_t offset, ConstFrameSpan frame) final;
  Result<void, StorageError> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) final;
  Result<void, StorageError> write_pages(std::span<const PageWrite> batch) final;
  Result<void, StorageError> write_page_refs(std::span<const PageRef> batch) final;
  Result<void, StorageError> write_pages_then_sync(std::span<const PageWrite> batch) override;
  Result<void, StorageError> write_at_then_set_byte(std::uint64_t byte_offset, std::uint8_t value,
                                                    std::uint64_t offset,
                                                    std::span<const std::uint8_t> data) final;

 protected:
  // One run of bytes to store at `offset`.
  struct WriteSegment {
    std::uint64_t offset;
    const std::uint8_t* data;
    std::size_t len;
  };
  // Makes the byte space at least `end` long and stores the segments, in
  // order, under the same hold. Every segment ends at or below `end`.
  virtual Result<void, StorageError> apply_write(std::uint64_t end,
                                                 std::span<const WriteSegment> segments) = 0;

 private:
  template <class Item>
  Result<void, StorageError> write_frames(std::span<const Item> batch);
};

}  // namespace viduvurar::storage
