/*
 * Turns the page and byte operations into calls of the backend's read_at and apply_write. Each
 * write checks its ranges with io_range_end, describes the bytes as segments and passes on the
 * highest end, so the backend can make room once before it stores anything. Segments only point at
 * the caller's bytes, which must stay in place until apply_write returns. grow_target_len works on
 * top of this, through len and set_len.
 */
#include "storage/io/page_io.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace viduvurar::storage {

namespace {

StorageError range_error() {
  return StorageError::io(
      IoError::make(IoError::Kind::InvalidInput, "I/O range exceeds the addressable byte range"));
}

}  // namespace

Result<std::uint64_t, StorageError> io_range_end(std::uint64_t offset, std::uint64_t length) {
  // The first test keeps the subtraction from wrapping, and comparing with the remainder avoids an
  // addition that could: offset kMaxIoOffset with length 0 passes, with length 1 fails.
  if (offset > kMaxIoOffset || length > kMaxIoOffset - offset) return Err{range_error()};
  return offset + length;
}

Result<void, StorageError> grow_target_len(PageIo& io, std::uint64_t last_page_offset) {
  const std::uint64_t current = VIDU_TRY(io.len());
  const std::uint64_t target = VIDU_TRY(io_range_end(last_page_offset, kPageFrameSize));
  if (current >= target) return {};
  std::uint64_t step;
  // The step follows the current length, not the target: at 2 MiB it is 1 MiB, so a target just
  // above 2 MiB gives 3 MiB, while a target of 10 MiB exceeds current + step and is used as it is.
  if (current < kGrowSmallLimit) {
    step = kGrowSmallStep;
  } else if (current < kGrowMediumLimit) {
    step = kGrowMediumStep;
  } else if (current < kGrowLargeLimit) {
    step = kGrowLargeStep;
  } else {
    step = std::max(current / kGrowPercentDivisor, kGrowLargeStep);
  }
  // current < target <= 2^63 - 1, so the sum cannot wrap.
  return io.set_len(std::max(target, current + step));
}

bool PageIo::with_mapped_frames(std::span<const std::uint64_t>, LentFramesUse) { return false; }

Result<void, StorageError> PageIoBase::read_page(std::uint64_t offset, FrameSpan out) {
  return read_at(offset, out);
}

Result<void, StorageError> PageIoBase::write_page(std::uint64_t offset, ConstFrameSpan frame) {
  return write_at(offset, frame);
}

Result<void, StorageError> PageIoBase::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  const std::uint64_t end = VIDU_TRY(io_range_end(offset, data.size()));
  const WriteSegment segment{offset, data.data(), data.size()};
  return apply_write(end, std::span(&segment, 1));
}

template <class Item>
Result<void, StorageError> PageIoBase::write_frames(std::span<const Item> batch) {
  // Every offset is checked before anything is written.
  std::uint64_t end = 0;
  // An empty batch leaves `end` at 0 and still reaches apply_write, with no segments.
  for (const Item& w : batch) end = std::max(end, VIDU_TRY(io_range_end(w.offset, kPageFrameSize)));
  // A commit writes at most kCommitBatchPages frames per call: their
  // segments stay on the stack; only a longer batch allocates.
  std::array<WriteSegment, kCommitBatchPages> local;
  std::vector<WriteSegment> heap;
  if (batch.size() > local.size()) heap.resize(batch.size());
  // `heap` is filled only for a batch longer than `local`, so its being empty tells which storage
  // is in use.
  const std::span<WriteSegment> segments =
      heap.empty() ? std::span(local.data(), batch.size()) : std::span(heap);
  for (std::size_t i = 0; i < batch.size(); ++i) {
    segments[i] = {batch[i].offset, batch[i].frame.data(), kPageFrameSize};
  }
  return apply_write(end, segments);
}

Result<void, StorageError> PageIoBase::write_pages(std::span<const PageWrite> batch) {
  return write_frames(batch);
}

Result<void, StorageError> PageIoBase::write_page_refs(std::span<const PageRef> batch) {
  return write_frames(batch);
}

Result<void, StorageError> PageIoBase::write_pages_then_sync(std::span<const PageWrite> batch) {
  // A failed write returns here, without a sync.
  VIDU_TRY(write_pages(batch));
  return sync();
}

Result<void, StorageError> PageIoBase::write_at_then_set_byte(std::uint64_t byte_offset, std::uint8_t value,
                                                              std::uint64_t offset,
                                                              std::span<const std::uint8_t> data) {
  const std::uint64_t byte_end = VIDU_TRY(io_range_end(byte_offset, 1));
  const std::uint64_t data_end = VIDU_TRY(io_range_end(offset, data.size()));
  // Segments are stored in order, so the byte comes last and wins if its offset lies inside the
  // data range. `value` is a parameter and outlives the call that reads it.
  const WriteSegment segments[2] = {{offset, data.data(), data.size()}, {byte_offset, &value, 1}};
  return apply_write(std::max(byte_end, data_end), segments);
}

}  // namespace viduvurar::storage
