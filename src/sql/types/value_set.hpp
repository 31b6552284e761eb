// Structural value equality, a hash consistent with it, and ValueSet: the
// hashed set of constant values that an IN over a materialised subquery is
// probed against.
//
// values_equal is equality without NULL logic (NULL equals NULL) and without
// conversions: INTEGER and REAL compare numerically, the byte kinds by type
// and bytes, temporal values by their stored fields (an INTERVAL of 1 month
// is not equal to one of 30 days), ARRAYs element by element, VECTORs by the
// bit patterns of their components. hash_value(a) == hash_value(b) whenever
// values_equal(a, b); INTEGER and REAL that are numerically equal hash alike.
//
// ValueSet invariants: it holds no two values that are values_equal (a NaN
// equals nothing, so every NaN inserted is kept); iteration is in insertion
// order; it is built once and then only probed, so probes never allocate.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "sql/types/value.hpp"

namespace viduvurar::sql {

bool values_equal(const Value& a, const Value& b) noexcept;
std::uint64_t hash_value(const Value& v) noexcept;
// The bit mixer behind hash_value (a bijection on 64-bit words), for callers
// that combine such hashes or spread raw integer keys.
std::uint64_t mix_hash64(std::uint64_t x) noexcept;

class ValueSet {
 public:
  ValueSet() = default;

  // Adds the value unless an equal one is present; answers whether it was added.
  bool insert(Value v);
  bool contains(const Value& v) const noexcept;

  std::size_t size() const noexcept { return values_.size(); }
  bool empty() const noexcept { return values_.empty(); }
  // The members in insertion order.
  std::span<const Value> values() const noexcept { return values_; }
  auto begin() const noexcept { return values_.begin(); }
  auto end() const noexcept { return values_.end(); }

 private:
  void grow();
  std::size_t find_slot(const Value& v, std::uint64_t h) const noexcept;

  std::vector<Value> values_;
  std::vector<std::uint64_t> hashes_;  // one per member
  std::vector<std::uint32_t> slots_;   // open addressing: member index + 1, 0 = empty
};

}  // namespace viduvurar::sql
