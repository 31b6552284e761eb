// MemoryPageIo: the PageIo backend of an in-memory database, a byte vector
// that grows on demand. One mutex serialises every operation; sync has
// nothing to do.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "storage/io/page_io.hpp"

namespace viduvurar::storage {

class MemoryPageIo final : public PageIoBase {
 public:
  MemoryPageIo() = default;

  Result<void, StorageError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
  Result<void, StorageError> sync() override { return {}; }
  Result<std::uint64_t, StorageError> len() override;
  Result<void, StorageError> set_len(std::uint64_t new_len) override;
  Result<void, StorageError> write_pages_then_sync(std::span<const PageWrite> batch) override {
    return write_pages(batch);
  }

 private:
  Result<void, StorageError> apply_write(std::uint64_t end, std::span<const WriteSegment> segments) override;
  // Grows the vector to `end` with zeros (capacity at least doubles); mu_ held.
  Result<void, StorageError> grow_locked(std::uint64_t end);

  std::mutex mu_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace viduvurar::storage
