/*
 * Numbers distinct key rows through an open-addressing hash table with linear probing. A slot
 * holds only a key number plus one, while the hashes and values sit in insertion order beside it,
 * so growing rebuilds the slots alone and never renumbers a key.
 */
#include "sql/exec/aggregate/key_table.hpp"


#include <algorithm>
#include <cmath>

#include "common/panic.hpp"
#include "sql/types/compare.hpp"
#include "sql/types/value_set.hpp"

namespace viduvurar::exec {

using sql::Value;
using sql::ValueTag;

namespace {

constexpr std::uint64_t kNaNHash = 0x6e616e6e616e6e61ULL;

std::uint64_t mix(std::uint64_t h) noexcept {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

bool keys_equal(std::span<const Value> a, std::span<const Value> b) noexcept {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (sql::compare_values_total(a[i], b[i]) != 0) return false;
  return true;
}

}  // namespace

std::uint64_t key_value_hash(const Value& v) noexcept {
  switch (v.tag()) {
    case ValueTag::Real:
      // NaNs with different bit patterns compare equal as keys, so they must share one hash.
      if (std::isnan(v.real_unchecked())) return kNaNHash;
      return sql::hash_value(v);
    case ValueTag::Array: {
      std::uint64_t h = 0x4172726179ULL;
      // Elements go through key_value_hash rather than sql::hash_value, so a NaN inside an array
      // also gets the common hash.
      for (const Value& e : v.as_array()) h = mix(h ^ key_value_hash(e));
      return h;
    }
    default:
      return sql::hash_value(v);
  }
}

KeyRowTable::Found KeyRowTable::find_or_insert(std::span<Value> key) {
  VIDU_ASSERT(key.size() == width_, "key row of the wrong width");
  std::uint64_t h = 0x9e3779b97f4a7c15ULL;
  for (const Value& v : key) h = mix(h ^ key_value_hash(v)) + 0x9e3779b97f4a7c15ULL;
  // Keeps at least half the slots empty, which guarantees that the probe below ends. With 16
  // slots, 8 keys fit; at 8 keys the next call gives 18 > 16 and doubles the table, even if its
  // key turns out to be known.
  if ((size() + 1) * 2 > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const std::uint32_t s = slots_[i];
    if (s == 0) {
      // Taken before the push below, because size() counts hashes_.
      const std::size_t k = size();
      // Keeps k + 1 within 32 bits, so it can't wrap to 0, the mark of an empty slot.
      VIDU_ASSERT(k < UINT32_MAX, "too many distinct keys");
      slots_[i] = static_cast<std::uint32_t>(k + 1);
      hashes_.push_back(h);
      for (Value& v : key) values_.push_back(std::move(v));
      return {k, true};
    }
    if (hashes_[s - 1] == h && keys_equal(this->key(s - 1), key)) return {s - 1, false};
  }
}

void KeyRowTable::grow() {
  // The size stays a power of two, which the masking by n - 1 relies on.
  const std::size_t n = slots_.empty() ? 16 : slots_.size() * 2;
  slots_.assign(n, 0);
  const std::size_t mask = n - 1;
  for (std::size_t k = 0; k < hashes_.size(); ++k) {
    std::size_t i = hashes_[k] & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(k + 1);
  }
}

std::vector<std::size_t> KeyRowTable::sorted_order() const {
  std::vector<std::size_t> order(size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  // The keys are distinct, so no two tie and an unstable sort still gives one fixed order.
  std::sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
    const auto x = key(a), y = key(b);
    for (std::size_t i = 0; i < width_; ++i) {
      const auto c = sql::compare_values_total(x[i], y[i]);
      if (c != 0) return c < 0;
    }
    return false;
  });
  return order;
}

}  // namespace viduvurar::exec
