/*
 * Turns the key values of a row into one 64-bit hash and maps such hashes to row positions. Each
 * value is first brought to a form in which equal keys look alike, then fed into a running state
 * in pair order. The map keeps its table at a power of two and at most half full, which its
 * probing relies on to end. Build and probe must hash with the same keys and conversion plan, or
 * equal rows land under different hashes.
 */
#include "sql/exec/join/key_hash.hpp"

#include <xxhash.h>

#include <bit>

#include "common/panic.hpp"
#include "sql/convert/cast.hpp"
#include "sql/encoding/key.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/aggregate/aggregate_values.hpp"
#include "sql/types/value_set.hpp"

namespace viduvurar::exec {

using sql::Collation;
using sql::Value;
using sql::ValueTag;

void hash_join_key_value(const Value& v, Collation collation, KeyHashState& state) {
  if (v.is(ValueTag::Array) && eval::value_contains_interval(v)) {
    state.feed(sql::hash_value(normalize_key_value(v, Collation::Binary)));
    return;
  }
  if (v.is(ValueTag::Interval)) {
    const sql::Interval iv = v.interval_unchecked();
    // The sum is 128 bits wide because months alone can pass 64 bits, from about 3.56 million
    // months on. Example: 1 month gives 2,592,000,000,000, the same as 30 days of 86,400,000,000.
    const __int128 total = static_cast<__int128>(iv.months) * 2'592'000'000'000 +
                           static_cast<__int128>(iv.days) * sql::kMicrosPerDay + iv.micros;
    state.feed(XXH3_64bits_withSeed(&total, sizeof total, static_cast<std::uint64_t>(ValueTag::Interval)));
    return;
  }
  if (v.is(ValueTag::Text) && (collation == Collation::NoCase || collation == Collation::Rtrim)) {
    state.feed(sql::hash_value(sql::collate_key_value(v, collation)));
    return;
  }
  state.feed(sql::hash_value(v));
}

std::uint64_t hash_single_key_value(const Value& v, Collation collation) {
  // The count of 1 makes this equal to the hash of a one-pair key tuple holding the same value
  // form.
  KeyHashState s(1);
  hash_join_key_value(v, collation, s);
  return s.finish();
}

std::optional<std::uint64_t> hash_join_key(std::span<const KeyTargets> targets, std::span<const Value> row,
                                           const JoinKeys& keys, KeySide side) {
  KeyHashState state(keys.pairs.size());
  for (std::size_t i = 0; i < keys.pairs.size(); ++i) {
    const std::uint32_t pos = side == KeySide::Probe ? keys.pairs[i].left : keys.pairs[i].right;
    VIDU_ASSERT(pos < row.size(), "join key position outside the row");
    const Value& v = row[pos];
    // One NULL key is enough to give up the whole tuple, since "=" with NULL never holds.
    if (v.is_null()) return std::nullopt;
    const std::optional<sql::DataType>* target = nullptr;
    if (!targets.empty()) target = side == KeySide::Probe ? &targets[i].probe : &targets[i].build;
    if (target && *target) {
      std::optional<Value> converted = sql::coerce_value(v, **target);
      if (!converted || converted->is_null()) return std::nullopt;
      hash_join_key_value(*converted, Collation::Binary, state);
    } else {
      hash_join_key_value(v, keys.collations[i], state);
    }
  }
  return state.finish();
}

// ---- JoinBucketMap --------------------------------------------------------

void JoinBucketMap::reserve(std::size_t entries) {
  // Doubling from 16 keeps the capacity a power of two and at least twice the entries: 100 entries
  // give 256. A smaller request than the present size changes nothing.
  std::size_t cap = 16;
  while (cap < entries * 2) cap *= 2;
  if (cap > slots_.size()) grow(cap);
}

std::size_t JoinBucketMap::find_slot(std::uint64_t key) const noexcept {
  // The mask works only for a power of two, and the loop ends only at the key or a free slot, so
  // the table must be neither empty nor full.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = sql::mix_hash64(key) & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.list == kEmpty || s.key == key) return i;
  }
}

void JoinBucketMap::grow(std::size_t capacity) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(capacity, Slot{});
  // A slot's place depends on the capacity, so each entry is placed anew. Its list index moves
  // with it and `lists_` stays as it is.
  for (const Slot& s : old)
    if (s.list != kEmpty) slots_[find_slot(s.key)] = s;
}

void JoinBucketMap::insert(std::uint64_t key, std::uint32_t position) {
  // Growing comes before the slot reference is taken, since it replaces the slots. With 16 slots,
  // 8 keys fit, and the next insert doubles the table to 32.
  if ((used_ + 1) * 2 > slots_.size()) grow(slots_.empty() ? 16 : slots_.size() * 2);
  Slot& s = slots_[find_slot(key)];
  if (s.list == kEmpty) {
    s = Slot{key, position, kSingle};
    ++used_;
    return;
  }
  if (s.list == kSingle) {
    s.list = static_cast<std::uint32_t>(lists_.size());
    // An index equal to either marker value would be read as a single or a free slot.
    VIDU_ASSERT(s.list < kSingle, "join bucket lists exhausted");
    std::vector<std::uint32_t> list;
    list.reserve(2);
    list.push_back(s.first);
    list.push_back(position);
    lists_.push_back(std::move(list));
    return;
  }
  lists_[s.list].push_back(position);
}

void JoinBucketMap::prefetch(std::uint64_t key) const noexcept {
  if (!slots_.empty()) __builtin_prefetch(&slots_[sql::mix_hash64(key) & (slots_.size() - 1)]);
}

std::span<const std::uint32_t> JoinBucketMap::find(std::uint64_t key) const noexcept {
  if (slots_.empty()) return {};
  const Slot& s = slots_[find_slot(key)];
  if (s.list == kEmpty) return {};
  if (s.list == kSingle) return {&s.first, 1};
  return lists_[s.list];
}

}  // namespace viduvurar::exec
