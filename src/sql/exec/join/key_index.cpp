/*
 * Finds, for a left row, the right rows that may match it, across types that are equal only after
 * conversion. The build hashes the right keys unconverted and records which convertible types
 * occur. The fast probe uses the typed index if it fits the left row, else checks those types and
 * either reads the plain buckets or reports that conversion is needed. The slow probe builds the
 * typed index on first use, and falls back to per-column maps if it does not fit. Right rows are
 * visited in order throughout, so position lists ascend, which the merge depends on.
 */
#include "sql/exec/join/key_index.hpp"

#include <limits>

#include "common/panic.hpp"
#include "sql/convert/cast.hpp"

namespace viduvurar::exec {

using sql::DataType;
using sql::Value;
using sql::ValueTag;

namespace {

constexpr std::uint8_t kDate = 1, kTime = 2, kTimestamp = 4, kInterval = 8, kText = 16, kInteger = 32;

std::uint8_t presence_bit(ValueTag t) noexcept {
  switch (t) {
    case ValueTag::Date: return kDate;
    case ValueTag::Time: return kTime;
    case ValueTag::Timestamp: return kTimestamp;
    case ValueTag::Interval: return kInterval;
    case ValueTag::Text: return kText;
    case ValueTag::Integer: return kInteger;
    // Types without a bit take no part in the conversion test and are served by the plain hash
    // alone.
    default: return 0;
  }
}

// The right types against which a left value of this type needs conversion.
std::uint8_t conversion_partners(ValueTag left) noexcept {
  // The result is tested against a key's `type_presence`. A left DATE gives 32 + 16 + 4 = 52; a
  // right column of INTEGER values has 32, so the two overlap and conversion is needed. DATE
  // against DATE gives no overlap.
  switch (left) {
    case ValueTag::Integer:
    case ValueTag::Text: return kDate | kTime | kTimestamp | kInterval;
    case ValueTag::Time:
    case ValueTag::Interval: return kInteger | kText;
    case ValueTag::Date: return kInteger | kText | kTimestamp;
    case ValueTag::Timestamp: return kInteger | kText | kDate;
    default: return 0;
  }
}

bool is_int_or_text(ValueTag t) noexcept { return t == ValueTag::Integer || t == ValueTag::Text; }
bool is_temporal(ValueTag t) noexcept {
  return t == ValueTag::Date || t == ValueTag::Time || t == ValueTag::Timestamp || t == ValueTag::Interval;
}

KeySignatureEntry signature_entry(const Value& v) noexcept {
  KeySignatureEntry e{v.tag(), 0};
  if (v.is(ValueTag::Vector)) e.dim = static_cast<std::uint16_t>(v.as_vector().size());
  return e;
}

KeySignature left_signature(std::span<const Value> left, const JoinKeys& keys) {
  KeySignature sig;
  sig.reserve(keys.pairs.size());
  for (const JoinKeyPair& p : keys.pairs) sig.push_back(signature_entry(left[p.left]));
  return sig;
}

bool signature_matches(const KeySignature& sig, std::span<const Value> left, const JoinKeys& keys) noexcept {
  // The signature must come from the same keys, as entries are compared by pair index without a
  // length check.
  for (std::size_t i = 0; i < keys.pairs.size(); ++i)
    if (!(sig[i] == signature_entry(left[keys.pairs[i].left]))) return false;
  return true;
}

bool has_null_key(std::span<const Value> row, const JoinKeys& keys, KeySide side) noexcept {
  for (const JoinKeyPair& p : keys.pairs)
    if (row[side == KeySide::Probe ? p.left : p.right].is_null()) return true;
  return false;
}

// The per-key conversions for a left type meeting a right type.
KeyTargets plan_for(ValueTag left, ValueTag right) {
  // In each returned pair the first target is for the left value, the second for the right one.
  // INTEGER or TEXT is converted to the temporal type it meets, on whichever side it stands, while
  // DATE and TIMESTAMP meet as TIMESTAMP.
  const auto to = [](ValueTag t) { return std::optional<DataType>(DataType::of(t)); };
  if (left == ValueTag::Date && is_int_or_text(right)) return {std::nullopt, to(ValueTag::Date)};
  if (left == ValueTag::Date && right == ValueTag::Timestamp)
    return {to(ValueTag::Timestamp), to(ValueTag::Timestamp)};
  if (left == ValueTag::Timestamp && is_int_or_text(right)) return {std::nullopt, to(ValueTag::Timestamp)};
  if (left == ValueTag::Timestamp && right == ValueTag::Date)
    return {to(ValueTag::Timestamp), to(ValueTag::Timestamp)};
  if ((left == ValueTag::Time || left == ValueTag::Interval) && is_int_or_text(right)) return {std::nullopt, to(left)};
  if (is_int_or_text(left) && is_temporal(right)) return {to(right), std::nullopt};
  // With no target on either side both values are hashed as they are, under the key's own
  // collation.
  return {};
}

template <class F>
Result<void, sql::SqlError> for_each_indexed(std::span<const Row> rows, const std::vector<std::uint32_t>* selection,
                                             JoinCountdown& countdown, F&& f) {
  if (selection) {
    for (std::uint32_t pos : *selection) {
      // The step can end the walk with an error before the row is visited. The callback itself
      // returns nothing, so a callback that can fail has to keep its error outside.
      VIDU_TRY(countdown.step());
      VIDU_ASSERT(pos < rows.size(), "join key selection outside the rows");
      f(pos, rows[pos]);
    }
  } else {
    for (std::size_t pos = 0; pos < rows.size(); ++pos) {
      VIDU_TRY(countdown.step());
      f(static_cast<std::uint32_t>(pos), rows[pos]);
    }
  }
  return {};
}

std::optional<Value> converted(const Value& v, ValueTag target) {
  std::optional<Value> c = sql::coerce_value(v, DataType::of(target));
  // A NULL result counts as a failed conversion, so NULL never enters a map or a lookup.
  if (c && c->is_null()) return std::nullopt;
  return c;
}

std::size_t type_slot(ValueTag t) noexcept {
  for (std::size_t i = 0; i < KeyCoercionIndex::kTypes.size(); ++i)
    if (KeyCoercionIndex::kTypes[i] == t) return i;
  // The value past the last slot must not be used as an index, so callers test `is_temporal`
  // first.
  return KeyCoercionIndex::kTypes.size();
}

// Builds the typed index for the left row's signature, or answers that it
// does not apply (the right side is not uniformly typed, or empty).
Result<std::unique_ptr<TypedKeyIndex>, sql::SqlError> build_typed_index(std::span<const Value> left,
                                                                         const JoinKeys& keys,
                                                                         std::span<const Row> rows,
                                                                         const std::vector<std::uint32_t>* sel,
                                                                         JoinCountdown& countdown) {
  // The first pass looks for one signature shared by the right rows. Rows with a NULL key are
  // passed over, as they cannot match. Right values INTEGER, INTEGER, REAL are not uniform, and no
  // typed index is made.
  std::optional<KeySignature> right_sig;
  bool uniform = true;
  VIDU_TRY(for_each_indexed(rows, sel, countdown, [&](std::uint32_t, const Row& row) {
    if (!uniform || has_null_key(row, keys, KeySide::Build)) return;
    KeySignature sig;
    sig.reserve(keys.pairs.size());
    for (const JoinKeyPair& p : keys.pairs) sig.push_back(signature_entry(row[p.right]));
    if (!right_sig)
      right_sig = std::move(sig);
    else if (*right_sig != sig)
      uniform = false;
  }));
  if (!uniform || !right_sig) return std::unique_ptr<TypedKeyIndex>();
  auto typed = std::make_unique<TypedKeyIndex>();
  // The plan fits only left rows with this signature, so probes compare theirs with it before
  // using the map.
  typed->left_signature = left_signature(left, keys);
  typed->plan.reserve(keys.pairs.size());
  for (std::size_t i = 0; i < keys.pairs.size(); ++i)
    typed->plan.push_back(plan_for(typed->left_signature[i].tag, (*right_sig)[i].tag));
  typed->map.reserve(sel ? sel->size() : rows.size());
  // The second pass hashes the converted right keys. A row whose value does not convert to the
  // planned type gets no hash and is left out.
  VIDU_TRY(for_each_indexed(rows, sel, countdown, [&](std::uint32_t pos, const Row& row) {
    if (auto h = hash_join_key(typed->plan, row, keys, KeySide::Build)) typed->map.insert(*h, pos);
  }));
  return typed;
}

Result<std::unique_ptr<CoercionIndexes>, sql::SqlError> build_coercion_index(const JoinKeys& keys,
                                                                             std::span<const Row> rows,
                                                                             const std::vector<std::uint32_t>* sel,
                                                                             JoinCountdown& countdown) {
  auto idx = std::make_unique<CoercionIndexes>();
  // Keys with the same right column and collation share one set of maps. Right columns 2, 5, 2
  // under one collation give `index_of_key` 0, 1, 0 and two entries in `columns`.
  std::vector<std::pair<std::uint32_t, sql::Collation>> distinct;
  for (std::size_t i = 0; i < keys.pairs.size(); ++i) {
    const std::pair<std::uint32_t, sql::Collation> k{keys.pairs[i].right, keys.collations[i]};
    std::size_t at = 0;
    while (at < distinct.size() && distinct[at] != k) ++at;
    if (at == distinct.size()) distinct.push_back(k);
    idx->index_of_key.push_back(static_cast<std::uint32_t>(at));
  }
  idx->columns.resize(distinct.size());
  // The callback cannot return an error, so it is parked here. Later rows are then skipped, and
  // the error is returned after the walk in place of the index.
  Result<void, sql::SqlError> inner_error;
  VIDU_TRY(for_each_indexed(rows, sel, countdown, [&](std::uint32_t pos, const Row& row) {
    if (!inner_error.ok() || has_null_key(row, keys, KeySide::Build)) return;
    for (std::size_t c = 0; c < distinct.size(); ++c) {
      if (auto st = countdown.step(); !st.ok()) {
        inner_error = std::move(st);
        return;
      }
      KeyCoercionIndex& ci = idx->columns[c];
      const Value& v = row[distinct[c].first];
      // A row adds its position at most once to each single map, so every list found in one map is
      // strictly ascending.
      ci.plain.insert(hash_single_key_value(v, distinct[c].second), pos);
      if (is_int_or_text(v.tag())) {
        // The left type is not known here, so an INTEGER or TEXT value is filed under each
        // temporal type it converts to.
        for (std::size_t t = 0; t < KeyCoercionIndex::kTypes.size(); ++t)
          if (auto cv = converted(v, KeyCoercionIndex::kTypes[t]))
            ci.coerced[t].insert(hash_single_key_value(*cv, sql::Collation::Binary), pos);
      } else if (is_temporal(v.tag())) {
        ci.native[type_slot(v.tag())].insert(hash_single_key_value(v, sql::Collation::Binary), pos);
        // A DATE is also filed as a TIMESTAMP, so one lookup in that native map finds right values
        // of both types.
        if (v.is(ValueTag::Date))
          if (auto ts = converted(v, ValueTag::Timestamp))
            ci.native[type_slot(ValueTag::Timestamp)].insert(hash_single_key_value(*ts, sql::Collation::Binary),
                                                             pos);
      }
    }
  }));
  VIDU_TRY(std::move(inner_error));
  return idx;
}

// Merges ascending lists into one ascending list without duplicates.
Result<std::vector<std::uint32_t>, sql::SqlError> merge_ascending(
    const std::vector<std::span<const std::uint32_t>>& lists, JoinCountdown& countdown) {
  std::vector<std::size_t> at(lists.size(), 0);
  std::vector<std::uint32_t> out;
  for (;;) {
    std::uint32_t smallest = std::numeric_limits<std::uint32_t>::max();
    // The flag tells an exhausted set of lists from a real position equal to the starting maximum.
    bool any = false;
    for (std::size_t i = 0; i < lists.size(); ++i)
      if (at[i] < lists[i].size() && (!any || lists[i][at[i]] < smallest)) {
        smallest = lists[i][at[i]];
        any = true;
      }
    if (!any) return out;
    VIDU_TRY(countdown.step());
    out.push_back(smallest);
    // Each list whose head equals the position just written moves on, which drops duplicates: {1,
    // 4} and {1, 3} merge to 1, 3, 4.
    for (std::size_t i = 0; i < lists.size(); ++i)
      if (at[i] < lists[i].size() && lists[i][at[i]] == smallest) ++at[i];
  }
}

}  // namespace

const TypedKeyIndex* JoinHashTable::typed_index() const noexcept {
  // The acquire load pairs with the release store made after `typed` is set, so a reader that sees
  // the built state also sees the finished index.
  return lazy_->typed_state.load(std::memory_order_acquire) == kBuilt ? lazy_->typed.get() : nullptr;
}
bool JoinHashTable::typed_index_not_applicable() const noexcept {
  return lazy_->typed_state.load(std::memory_order_acquire) == kNotApplicable;
}
const CoercionIndexes* JoinHashTable::coercion_index() const noexcept {
  return lazy_->coercion_ready.load(std::memory_order_acquire);
}

Result<JoinHashTable, sql::SqlError> prepare_join_keys(std::span<const Row> rows,
                                                       const std::vector<std::uint32_t>* selection,
                                                       const JoinKeys& keys, JoinCountdown& countdown) {
  JoinHashTable t;
  t.key_count = keys.pairs.size();
  t.type_presence.assign(keys.pairs.size(), 0);
  t.buckets.reserve(selection ? selection->size() : rows.size());
  VIDU_TRY(for_each_indexed(rows, selection, countdown, [&](std::uint32_t pos, const Row& row) {
    // Empty targets mean no conversion: values are hashed under the key's collation. A row with a
    // NULL key gets no hash and is not inserted.
    const std::optional<std::uint64_t> h = hash_join_key({}, row, keys, KeySide::Build);
    if (!h) return;
    t.buckets.insert(*h, pos);
    // Types are recorded only for inserted rows, so a row skipped for a NULL key cannot send
    // probes down the slow path.
    for (std::size_t i = 0; i < keys.pairs.size(); ++i) t.type_presence[i] |= presence_bit(row[keys.pairs[i].right].tag());
  }));
  return t;
}

HashProbe probe_join_hash(const JoinHashTable& table, std::span<const Value> left, const JoinKeys& keys) {
  // The typed index is asked first because its plan already covers conversions that the type test
  // below would report as needed.
  if (const TypedKeyIndex* typed = table.typed_index(); typed && signature_matches(typed->left_signature, left, keys)) {
    const auto h = hash_join_key(typed->plan, left, keys, KeySide::Probe);
    return HashProbe{false, h ? typed->map.find(*h) : std::span<const std::uint32_t>()};
  }
  for (std::size_t i = 0; i < keys.pairs.size(); ++i)
    if (left[keys.pairs[i].left].is_null()) return HashProbe{};
  // One key pair that needs conversion is enough to rule out the buckets, which hash the whole
  // tuple unconverted. The empty candidates returned here are then no answer, unlike those for a
  // NULL key.
  for (std::size_t i = 0; i < keys.pairs.size(); ++i)
    if (conversion_partners(left[keys.pairs[i].left].tag()) & table.type_presence[i])
      return HashProbe{true, {}};
  const auto h = hash_join_key({}, left, keys, KeySide::Probe);
  return HashProbe{false, h ? table.buckets.find(*h) : std::span<const std::uint32_t>()};
}

Result<CandidateList, sql::SqlError> probe_join_keys(const JoinHashTable& table, std::span<const Value> left,
                                                    const JoinKeys& keys, std::span<const Row> rows,
                                                    const std::vector<std::uint32_t>* selection,
                                                    JoinCountdown& countdown) {
  // The rows, selection and keys must be those the table was prepared with, since the lazy indexes
  // are built from them and answer positions in the same rows.
  JoinHashTable::Lazy& lazy = *table.lazy_;
  if (lazy.typed_state.load(std::memory_order_acquire) == JoinHashTable::kUnbuilt) {
    std::lock_guard<std::mutex> lock(lazy.mu);
    // The state is tested again under the mutex, as another thread may have finished the build
    // while this one waited. The lock already gives the ordering, so a relaxed load is enough. If
    // the build fails, the state stays unbuilt and a later probe tries again.
    if (lazy.typed_state.load(std::memory_order_relaxed) == JoinHashTable::kUnbuilt) {
      std::unique_ptr<TypedKeyIndex> typed = VIDU_TRY(build_typed_index(left, keys, rows, selection, countdown));
      const bool built = typed != nullptr;
      lazy.typed = std::move(typed);
      // The state is published last; set before the pointer, it would let a reader without the
      // lock meet an unfinished index.
      lazy.typed_state.store(built ? JoinHashTable::kBuilt : JoinHashTable::kNotApplicable,
                             std::memory_order_release);
    }
  }
  if (const TypedKeyIndex* typed = table.typed_index(); typed && signature_matches(typed->left_signature, left, keys)) {
    const auto h = hash_join_key(typed->plan, left, keys, KeySide::Probe);
    return CandidateList::borrowed(h ? typed->map.find(*h) : std::span<const std::uint32_t>());
  }
  // This point is reached when the typed index does not apply or was built for another left
  // signature. The same pattern follows: load, lock, test again, build, publish.
  const CoercionIndexes* ci = lazy.coercion_ready.load(std::memory_order_acquire);
  if (!ci) {
    std::lock_guard<std::mutex> lock(lazy.mu);
    if (!lazy.coercion) {
      lazy.coercion = VIDU_TRY(build_coercion_index(keys, rows, selection, countdown));
      lazy.coercion_ready.store(lazy.coercion.get(), std::memory_order_release);
    }
    ci = lazy.coercion.get();
  }
  // A matching right row must turn up for every key, so the candidates of any single key are
  // enough. The key with the smallest estimate is kept: with 500 for one key and 3 + 2 for
  // another, the second is used and the caller has 5 rows to confirm.
  std::vector<std::span<const std::uint32_t>> best;
  std::size_t best_estimate = std::numeric_limits<std::size_t>::max();
  std::vector<std::span<const std::uint32_t>> lists;
  for (std::size_t i = 0; i < keys.pairs.size(); ++i) {
    VIDU_TRY(countdown.step());
    const Value& v = left[keys.pairs[i].left];
    if (v.is_null()) return CandidateList();
    const KeyCoercionIndex& col = ci->columns[ci->index_of_key[i]];
    lists.clear();
    lists.push_back(col.plain.find(hash_single_key_value(v, keys.collations[i])));
    if (is_int_or_text(v.tag())) {
      // The left value is converted to each temporal type and looked up among the right values
      // that have that type natively.
      for (std::size_t t = 0; t < KeyCoercionIndex::kTypes.size(); ++t)
        if (auto cv = converted(v, KeyCoercionIndex::kTypes[t]))
          lists.push_back(col.native[t].find(hash_single_key_value(*cv, sql::Collation::Binary)));
    } else if (is_temporal(v.tag())) {
      // A temporal left value is looked up among right INTEGER and TEXT values that were converted
      // to its type.
      lists.push_back(col.coerced[type_slot(v.tag())].find(hash_single_key_value(v, sql::Collation::Binary)));
      // DATE and TIMESTAMP meet in the native TIMESTAMP map. A right DATE equal to a left DATE is
      // found here and in `plain`, and the merge removes the repeat.
      if (v.is(ValueTag::Date) || v.is(ValueTag::Timestamp))
        if (auto ts = converted(v, ValueTag::Timestamp))
          lists.push_back(col.native[type_slot(ValueTag::Timestamp)].find(
              hash_single_key_value(*ts, sql::Collation::Binary)));
    }
    std::size_t estimate = 0;
    // The sum stops at the maximum instead of wrapping, which would make a huge key look cheap.
    // Positions in several lists are counted more than once, so it is an upper bound.
    for (const auto& l : lists)
      estimate = estimate > std::numeric_limits<std::size_t>::max() - l.size()
                     ? std::numeric_limits<std::size_t>::max()
                     : estimate + l.size();
    // A key without candidates rules out the whole row, whatever the other keys found.
    if (estimate == 0) return CandidateList();
    if (estimate < best_estimate) {
      best_estimate = estimate;
      best = lists;
    }
  }
  // Dropping empty lists often leaves just one, which can be lent from the index without a copy or
  // a merge. Such a borrowed list is valid only while the table lives.
  std::erase_if(best, [](const auto& l) { return l.empty(); });
  // With no key pairs the loop above never runs, and the answer is an empty list.
  if (best.empty()) return CandidateList();
  if (best.size() == 1) return CandidateList::borrowed(best[0]);
  return CandidateList::owned(VIDU_TRY(merge_ascending(best, countdown)));
}

}  // namespace viduvurar::exec
