// KeyRowTable: the distinct key rows of a grouping or a DISTINCT, hashed.
//
// A key row is a fixed number of normalised values (normalize_key_value under
// each key's collation). Two key rows are the same key when every pair of
// values is equal under compare_values_total: INTEGER and REAL by exact value,
// NaN equal only to NaN, intervals by length. The hash is consistent with
// that equality (every NaN hashes alike, 1 and 1.0 alike).
//
// Invariants: the table holds each key once, numbered 0, 1, 2 ... in
// insertion order; key k's values sit at [k * width, (k + 1) * width) of
// one flat vector, so a new key costs no allocation of its own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sql/types/value.hpp"

namespace viduvurar::exec {

// A hash of one normalised key value, consistent with compare_values_total.
std::uint64_t key_value_hash(const sql::Value& v) noexcept;

class KeyRowTable {
 public:
  explicit KeyRowTable(std::size_t width) : width_(width) {}

  struct Found {
    std::size_t index = 0;
    bool inserted = false;
  };
  // The number of `key` (width values), adding it (moved out) when new.
  Found find_or_insert(std::span<sql::Value> key);

  std::size_t size() const noexcept { return hashes_.size(); }
  std::size_t width() const noexcept { return width_; }
  std::span<const sql::Value> key(std::size_t k) const noexcept {
    return std::span<const sql::Value>(values_).subspan(k * width_, width_);
  }
  // Key numbers in ascending key order (values compared in turn, the first
  // unequal pair deciding).
  std::vector<std::size_t> sorted_order() const;

 private:
  void grow();

  std::size_t width_;
  std::vector<sql::Value> values_;
  std::vector<std::uint64_t> hashes_;
  std::vector<std::uint32_t> slots_;  // key number + 1, 0 = empty
};

}  // namespace viduvurar::exec
