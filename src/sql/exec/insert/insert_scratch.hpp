// The buffers INSERT reuses from row to row and from statement to statement
// on one thread. Each thread owns one area behind an in-use flag; an INSERT
// started while the area is taken (a nested statement on the same thread)
// works on a private area for that one statement. On release, a row
// encoding buffer grown beyond 1920 bytes is freed; the others keep their
// capacity.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "sql/encoding/bytes.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec::insert {

struct InsertScratch {
  std::vector<sql::Value> row;
  std::vector<sql::Value> key_values;
  std::vector<sql::Value> physical;
  sql::ByteBuffer key_bytes;
  sql::ByteBuffer record_bytes;
  std::vector<std::uint16_t> positions;
  sql::ByteBuffer fk_bytes;
  std::vector<std::uint8_t> upsert_current;
  std::vector<std::uint8_t> upsert_out;

  InsertScratch() {
    key_bytes.reserve(64);
    record_bytes.reserve(256);
    fk_bytes.reserve(64);
  }
};

// Holds the thread's area, or a private one when it is taken.
class ScratchLease {
 public:
  ScratchLease();
  ~ScratchLease();
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  InsertScratch& get() noexcept { return *scratch_; }

 private:
  InsertScratch* scratch_ = nullptr;
  std::unique_ptr<InsertScratch> own_;
};

}  // namespace viduvurar::exec::insert
