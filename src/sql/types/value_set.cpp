/*
 * Decides when two SQL values are the same and keeps a set of distinct ones by open addressing
 * with linear probing. hash_value must agree with values_equal, because a probe compares values
 * only where the full 64-bit hashes match. ValueSet keeps values_ and hashes_ in step by member
 * index, while slots_ maps a hash position to that index plus one. insert grows the table before
 * it probes, which is what lets find_slot stop at an empty slot.
 */
#include "sql/types/value_set.hpp"

#include <xxhash.h>

#include <bit>
#include <cstring>

namespace viduvurar::sql {

std::uint64_t mix_hash64(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

namespace {

// Zero is a fixed point of the mixer, so the salt keeps 0.0, whose bits are all zero, from hashing
// to 0; tag_seed adds 1 for the same reason.
constexpr std::uint64_t kNumericSalt = 0x9e3779b97f4a7c15ULL;

std::uint64_t mix(std::uint64_t x) noexcept { return mix_hash64(x); }

std::uint64_t hash_double(double d) noexcept {
  if (d == 0.0) d = 0.0;  // -0.0 equals 0.0
  return mix(std::bit_cast<std::uint64_t>(d) ^ kNumericSalt);
}

std::uint64_t tag_seed(ValueTag t) noexcept { return mix(static_cast<std::uint64_t>(t) + 1); }

}  // namespace

bool values_equal(const Value& a, const Value& b) noexcept {
  const ValueTag ta = a.tag();
  const ValueTag tb = b.tag();
  // A mixed pair is compared as doubles, the conversion hash_value also applies to INTEGER. Two
  // INTEGERs are compared exactly: 2^53 and 2^53 + 1 round to one double and share a hash, yet
  // stay distinct.
  if (ta == ValueTag::Integer && tb == ValueTag::Real)
    return static_cast<double>(a.i64_unchecked()) == b.real_unchecked();
  if (ta == ValueTag::Real && tb == ValueTag::Integer)
    return a.real_unchecked() == static_cast<double>(b.i64_unchecked());
  if (ta != tb) return false;
  switch (ta) {
    case ValueTag::Null: return true;
    case ValueTag::Real: return a.real_unchecked() == b.real_unchecked();
    case ValueTag::Integer:
    case ValueTag::Boolean:
    case ValueTag::Time:
    case ValueTag::Date:
    case ValueTag::Timestamp: return a.i64_unchecked() == b.i64_unchecked();
    case ValueTag::Interval: return a.interval_unchecked() == b.interval_unchecked();
    case ValueTag::Array: {
      const auto x = a.as_array();
      const auto y = b.as_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!values_equal(x[i], y[i])) return false;
      return true;
    }
    case ValueTag::Vector: {
      const auto x = a.as_vector();
      const auto y = b.as_vector();
      return x.size() == y.size() &&
             (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0);
    }
    default: return a.bytes_unchecked() == b.bytes_unchecked();  // the byte kinds
  }
}

std::uint64_t hash_value(const Value& v) noexcept {
  const ValueTag t = v.tag();
  switch (t) {
    case ValueTag::Null: return tag_seed(t);
    case ValueTag::Integer: return hash_double(static_cast<double>(v.i64_unchecked()));
    case ValueTag::Real: return hash_double(v.real_unchecked());
    case ValueTag::Boolean:
    case ValueTag::Time:
    case ValueTag::Date:
    case ValueTag::Timestamp: return mix(tag_seed(t) ^ static_cast<std::uint64_t>(v.i64_unchecked()));
    case ValueTag::Interval: {
      const Interval iv = v.interval_unchecked();
      std::uint64_t h = tag_seed(t);
      h = mix(h ^ static_cast<std::uint32_t>(iv.months));
      h = mix(h ^ static_cast<std::uint32_t>(iv.days));
      return mix(h ^ static_cast<std::uint64_t>(iv.micros));
    }
    case ValueTag::Array: {
      std::uint64_t h = tag_seed(t);
      // Chaining makes element order count, and [1] hashes like [1.0] because each element follows
      // its own rule.
      for (const Value& e : v.as_array()) h = mix(h ^ hash_value(e));
      return h;
    }
    case ValueTag::Vector: {
      const auto x = v.as_vector();
      return XXH3_64bits_withSeed(x.data(), x.size() * sizeof(float), tag_seed(t));
    }
    default: {
      const std::string_view b = v.bytes_unchecked();
      return XXH3_64bits_withSeed(b.data(), b.size(), tag_seed(t));
    }
  }
}

// Returns the slot of an equal member, or the empty slot where v would go. The table must be
// non-empty with a power-of-two size, for the mask, and have a free slot, or the loop would not
// end.
std::size_t ValueSet::find_slot(const Value& v, std::uint64_t h) const noexcept {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const std::uint32_t s = slots_[i];
    if (s == 0) return i;
    if (hashes_[s - 1] == h && values_equal(values_[s - 1], v)) return i;
  }
}

void ValueSet::grow() {
  const std::size_t n = slots_.empty() ? 16 : slots_.size() * 2;
  slots_.assign(n, 0);
  const std::size_t mask = n - 1;
  for (std::size_t k = 0; k < values_.size(); ++k) {
    std::size_t i = hashes_[k] & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(k + 1);
  }
}

bool ValueSet::insert(Value v) {
  // Keeps the table at most half full: the ninth insert finds 18 > 16 and doubles 16 slots to 32.
  if ((values_.size() + 1) * 2 > slots_.size()) grow();
  const std::uint64_t h = hash_value(v);
  const std::size_t i = find_slot(v, h);
  if (slots_[i] != 0) return false;
  values_.push_back(std::move(v));
  hashes_.push_back(h);
  slots_[i] = static_cast<std::uint32_t>(values_.size());
  return true;
}

bool ValueSet::contains(const Value& v) const noexcept {
  if (values_.empty()) return false;
  return slots_[find_slot(v, hash_value(v))] != 0;
}

}  // namespace viduvurar::sql
