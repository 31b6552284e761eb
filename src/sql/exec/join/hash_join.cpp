/*
 * Joins a vector of left rows with right rows and writes the result through one shared builder,
 * JoinOutput. Both execute_join overloads enter join_rows, which looks at the keys and tries the
 * ordered merge, the integer map or expression keys; when the tried route declines, the general
 * hash table takes over. Left rows are moved into the output at their last use, so a route has to
 * decline before it consumes one. Errors of the row filter are parked in JoinOutput until
 * finish(), while other errors leave at once through VIDU_TRY.
 */
#include "sql/exec/join/hash_join.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "sql/eval/run_parameters.hpp"
#include "common/panic.hpp"
#include "sql/eval/collation.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/join/expression_keys.hpp"

namespace viduvurar::exec {

using sql::SqlError;
using sql::Value;
using sql::ValueTag;

// NULL has to be ruled out first, so that an unknown condition does not match. INTEGER and BOOLEAN
// share one payload read, and a value with another tag passes without its contents being looked
// at.
bool join_condition_true(const Value& v) noexcept {
  if (v.is_null()) return false;
  if (v.is(ValueTag::Integer) || v.is(ValueTag::Boolean)) return v.i64_unchecked() != 0;
  return true;
}

namespace {

// These kinds need one flag per right row, because a right row is known to be unmatched only after
// the last left row has been probed.
bool keeps_right_flags(JoinType k) noexcept { return k == JoinType::Right || k == JoinType::FullOuter; }
// No flags are needed on this side: a left row is settled as soon as its own candidates run out.
bool keeps_unmatched_left(JoinType k) noexcept { return k == JoinType::Left || k == JoinType::FullOuter; }

// Output rows of one join: the builders of every algorithm. With a row
// filter each row is built in `scratch` first and stored only when it passes.
struct JoinOutput {
  JoinOutput(const JoinProjection* p, std::size_t lw, std::size_t rw, const ScanFilterProgram* w,
             const CancelToken* c)
      : proj(p), left_width(lw), right_width(rw), where(w), cancel(c) {}

  // Null means no projection: an output row is then the left values followed by the right values.
  const JoinProjection* proj;
  std::size_t left_width;
  std::size_t right_width;
  // Null means no filter. keep() dereferences it without a test, so callers check it first.
  const ScanFilterProgram* where;
  const CancelToken* cancel;
  std::vector<Row> rows;
  Row scratch;
  // Filled at most once, by keep(); finish() turns it into the result of the join.
  std::optional<SqlError> where_error;

  std::size_t width() const noexcept { return proj ? proj->entries.size() : left_width + right_width; }

  // Whether a built row is kept: the filter's first error is held for the
  // end of the join, and no row is kept after it.
  bool keep(const Row& r) {
    // Tested before the filter runs, so that the filter is not evaluated again after an error and
    // the first error is not overwritten.
    if (where_error) return false;
    Result<bool, SqlError> p = where->passes(r, cancel);
    if (p.ok()) return *p;
    where_error = std::move(p).error();
    return false;
  }
  // Tests the row built in `scratch` and stores it when it passes.
  void push_scratch() {
    if (keep(scratch)) {
      rows.push_back(std::move(scratch));
      // The moved-from row is replaced by a new one, to start from a known state. A rejected row
      // is not moved, so its storage serves the next build.
      scratch = Row();
    }
  }
  // Starts building in `scratch`.
  Row& fresh_scratch() {
    scratch.clear();
    scratch.reserve(width());
    return scratch;
  }
  // A null pointer stands for the missing side of a null-extended row. Both rows are read through
  // const pointers, so even callers that could give a row away have it copied here, and a row that
  // fails the filter costs no source row.
  void build_filtered(const Row* left, const Row* right) {
    Row& r = fresh_scratch();
    if (proj) {
      append_projected_values(r, *proj, left, right);
    } else {
      append_padded_values(r, left ? std::span<const sql::Value>(*left) : std::span<const sql::Value>(), left_width);
      append_padded_values(r, right ? std::span<const sql::Value>(*right) : std::span<const sql::Value>(),
                           right_width);
    }
    push_scratch();
  }

  // A match of a left row that is used again later: copies of the left values.
  void match_copy(const Row& left, const Row& right) {
    if (where) return build_filtered(&left, &right);
    rows.push_back(proj ? project_join_row(*proj, &left, &right) : concat_join_row(left, right));
  }
  // The left row's last match: the left row is consumed.
  void match_last(Row&& left, const Row& right) {
    // With a filter the row is copied despite the rvalue parameter, and `left` keeps its values.
    if (where) return build_filtered(&left, &right);
    if (proj) {
      rows.push_back(finish_join_row(*proj, std::move(left), &right));
    } else {
      // The left row's own storage becomes the output row, so just the right values are copied.
      left.insert(left.end(), right.begin(), right.end());
      rows.push_back(std::move(left));
    }
  }
  // The last match with a right row that may be consumed too.
  void match_last_moving(Row&& left, Row&& right) {
    // The merge is the caller of this form, since it may take right rows apart. With a filter
    // neither row is consumed.
    if (where) return build_filtered(&left, &right);
    if (proj) {
      rows.push_back(take_projected_row(*proj, std::move(left), std::move(right)));
    } else {
      append_moved_values(left, std::move(right));
      rows.push_back(std::move(left));
    }
  }
  void left_unmatched(Row&& left) {
    if (where) return build_filtered(&left, nullptr);
    if (proj) {
      rows.push_back(finish_join_row(*proj, std::move(left), nullptr));
    } else {
      // Growing the row appends default-constructed Values, which serve as the NULLs of the right
      // side: widths 3 and 2 turn a left row of 3 values into one of 5.
      left.resize(left_width + right_width);
      rows.push_back(std::move(left));
    }
  }
  void right_unmatched(const Row& right) {
    if (where) return build_filtered(nullptr, &right);
    rows.push_back(proj ? right_only_join_row(*proj, right) : right_padded_row(left_width, right));
  }
  // `count` matches of a left row with the same right row, the left row
  // consumed by the last. A row filter that answers equal rows alike
  // decides the first copy only, and its verdict holds for the rest.
  void match_repeated(Row&& left, const Row& right, std::uint64_t count) {
    // `count` must be at least 1, as the code below always builds one match; join_key_counts skips
    // left rows with a zero count. For a count of 4, one row is built and tested, then the loop
    // runs for m = 1, 2, 3 and adds three copies of it.
    if (where && where->same_on_equal_rows()) {
      const std::size_t before = rows.size();
      build_filtered(&left, &right);
      // build_filtered returns nothing, so an unchanged row count is how a rejection shows.
      if (rows.size() == before) return;  // failed the filter, or an error came
      rows.reserve(rows.size() + count - 1);
      for (std::uint64_t m = 1; m < count; ++m) rows.push_back(rows.back());
      return;
    }
    // Without that shortcut each copy is built and tested on its own. For a count of 3 the loop
    // copies twice and match_last then consumes the left row for the third.
    for (std::uint64_t m = 0; m + 1 < count; ++m) match_copy(left, right);
    match_last(std::move(left), right);
  }
  // A full-width row built elsewhere (the residual ON condition's).
  void push_built(Row& built) {
    // A rejected row stays in the caller's buffer, which is cleared before the next pair is built.
    if (where && !keep(built)) return;
    rows.push_back(std::move(built));
    built = Row();
  }

  // The rows once the join has ended without an error of its own.
  Result<std::vector<Row>, SqlError> finish() {
    // A parked filter error discards the rows kept before it. Both branches move the contents out,
    // so this is called once, at the end.
    if (where_error) return Err{std::move(*where_error)};
    return std::move(rows);
  }
};

// Must run after the last left row, when the flags are final. `matched` holds one byte per right
// row, and walking it by index gives the right order. Flagged rows count a step too.
Result<void, SqlError> emit_right_tail(JoinOutput& out, std::span<const Row> right,
                                       const std::vector<std::uint8_t>& matched, JoinCountdown& countdown) {
  for (std::size_t i = 0; i < right.size(); ++i) {
    VIDU_TRY(countdown.step());
    if (!matched[i]) out.right_unmatched(right[i]);
  }
  return {};
}

// The ordered merge: left keys strictly ascend, kind INNER or CROSS.
Result<IntegerJoinOutcome, SqlError> ordered_merge(std::vector<Row>& left, std::vector<Row>& right,
                                                   std::uint32_t lk, std::uint32_t rk, JoinOutput& out,
                                                   JoinCountdown& countdown) {
  bool has_null = false, ascending = true;
  // Starting at the smallest integer means the first key never looks like a descent. Equal
  // neighbours are allowed: 1, 3, 3, 7 stays ascending, while 1, 3, 2 does not.
  std::int64_t prev = std::numeric_limits<std::int64_t>::min();
  for (const Row& r : right) {
    VIDU_TRY(countdown.step());
    const Value& v = r[rk];
    if (v.is_null()) {
      has_null = true;
    } else if (v.is(ValueTag::Integer)) {
      if (v.i64_unchecked() < prev) ascending = false;
      prev = v.i64_unchecked();
    } else {
      // Declining is still possible here because no row of either side has been moved yet.
      return IntegerJoinOutcome(IntegerJoinDeclined{std::move(left)});
    }
  }
  // (key, right position) entries in key order.
  std::vector<std::int64_t> keys;
  // Parallel to `keys`. NULL keys are skipped, so an entry's index can differ from its row
  // position: right keys 5, NULL, 2 give keys {5, 2} and order {0, 2}.
  std::vector<sort::Position> order;
  keys.reserve(right.size());
  order.reserve(right.size());
  for (std::size_t i = 0; i < right.size(); ++i) {
    const Value& v = right[i][rk];
    if (v.is_null()) continue;
    keys.push_back(v.i64_unchecked());
    order.push_back(i);
  }
  // Right rows that already ascend skip the sort. Otherwise one permutation is applied to both
  // arrays, so that each key keeps its row: {5, 2} with {0, 2} becomes {2, 5} with {2, 0}.
  if (!ascending) {
    std::vector<sort::Position> perm = sort::identity_positions(keys.size());
    VIDU_TRY(sort_positions_by_int_key(perm, keys, countdown.token()));
    std::vector<std::int64_t> sorted_keys(keys.size());
    std::vector<sort::Position> sorted_order(keys.size());
    for (std::size_t i = 0; i < perm.size(); ++i) {
      VIDU_TRY(countdown.step());
      sorted_keys[i] = keys[perm[i]];
      sorted_order[i] = order[perm[i]];
    }
    keys = std::move(sorted_keys);
    order = std::move(sorted_order);
  }
  (void)has_null;
  // Moves forward only, which works because the left keys ascend; both sides are therefore walked
  // once.
  std::size_t cursor = 0;
  for (Row& l : left) {
    VIDU_TRY(countdown.step());
    const Value& lv = l[lk];
    // A NULL left key matches nothing, and the merge runs for INNER and CROSS only, so the row is
    // simply dropped.
    if (lv.is_null()) continue;
    const std::int64_t k = lv.i64_unchecked();
    while (cursor < keys.size() && keys[cursor] < k) {
      VIDU_TRY(countdown.step());
      ++cursor;
    }
    // [cursor, end) is the run of right entries equal to k. With keys 1, 3, 3, 7 and k = 3, cursor
    // stops at 1 and end at 3, which gives two matches.
    std::size_t end = cursor;
    while (end < keys.size() && keys[end] == k) ++end;
    for (std::size_t e = cursor; e < end; ++e) {
      VIDU_TRY(countdown.step());
      Row& r = right[order[e]];
      if (e + 1 < end) {
        out.match_copy(l, r);
        // No later left row can have this key, so the right row's memory is released as soon as it
        // has been copied.
        r = Row();
      } else {
        out.match_last_moving(std::move(l), std::move(r));
      }
    }
    // Skipping the whole run is correct only because left keys are distinct. A repeated left key
    // would find no entries left, and the right rows of the run have been given up by then.
    cursor = end;
  }
  // A last look at the token besides the counted steps, so that a cancellation noticed here yields
  // an error instead of rows.
  VIDU_TRY(countdown.test());
  return IntegerJoinOutcome(VIDU_TRY(out.finish()));
}

}  // namespace

Result<IntegerJoinOutcome, SqlError> join_integer_key(std::vector<Row> left, std::vector<Row>& right,
                                                      JoinType kind, std::uint32_t lk, std::uint32_t rk,
                                                      std::size_t left_width, std::size_t right_width,
                                                      bool ordered, const JoinProjection* projection,
                                                      JoinCountdown& countdown, const ScanFilterProgram* where) {
  // The merge never emits unmatched rows, so for other kinds `ordered` is ignored and the map is
  // used. The merge also reads left keys unchecked: the caller must have made sure that they are
  // NULL or INTEGER.
  if (ordered && (kind == JoinType::Inner || kind == JoinType::Cross)) {
    JoinOutput out{projection, left_width, right_width, where, countdown.token()};
    out.rows.reserve(left.size());
    return ordered_merge(left, right, lk, rk, out, countdown);
  }
  std::optional<JoinBucketMap> map = VIDU_TRY(build_integer_key_map(right, rk, countdown));
  // The map is built before `left` is touched, so the rows handed back are complete.
  if (!map) return IntegerJoinOutcome(IntegerJoinDeclined{std::move(left)});
  return IntegerJoinOutcome(VIDU_TRY(join_integer_map(std::move(left), right, *map, kind, lk, left_width,
                                                      right_width, projection, countdown, where)));
}

Result<std::optional<JoinBucketMap>, SqlError> build_integer_key_map(std::span<const Row> right, std::uint32_t rk,
                                                                     JoinCountdown& countdown) {
  JoinBucketMap map;
  map.reserve(right.size());
  for (std::size_t i = 0; i < right.size(); ++i) {
    VIDU_TRY(countdown.step());
    const Value& v = right[i][rk];
    if (v.is_null()) continue;
    // An empty optional means that this route does not apply; it is not an error, and the caller
    // goes on with another one.
    if (!v.is(ValueTag::Integer)) return std::optional<JoinBucketMap>();
    // The signed key is stored by its 64-bit pattern, so -1 becomes the largest unsigned value.
    // Lookups cast the same way, which keeps equality exact for negative keys.
    map.insert(static_cast<std::uint64_t>(v.i64_unchecked()), static_cast<std::uint32_t>(i));
  }
  return std::optional<JoinBucketMap>(std::move(map));
}

namespace {

// Loads ahead of the integer join's probes: the left key value of the row
// kLeftAhead rows on (left rows built by an earlier join lie anywhere in
// memory), the map slot of the left row kSlotAhead rows on, the right row
// header of the one kHeaderAhead rows on and the first matching right row's
// values kValuesAhead rows on, so that the memory latency of random probes
// overlaps the work on the rows between.
// Only hints: nothing is read that the join would not read anyway.
class ProbeLookahead {
 public:
  // The distances shrink so that each stage uses what an earlier one has asked for. For left row
  // 40, the key is requested at i = 0, the map slot at i = 16, the right row's header at i = 24
  // and its values at i = 32, before the join reaches it at i = 40.
  static constexpr std::size_t kLeftAhead = 40, kSlotAhead = 24, kHeaderAhead = 16, kValuesAhead = 8;
  static constexpr int kValueLines = 4;  // of the right row's values, 64 bytes each
  ProbeLookahead(std::span<const Row> left, std::span<const Row> right, const JoinBucketMap& map, std::uint32_t lk)
      : left_(left), right_(right), map_(map), lk_(lk) {}

  void before(std::size_t i) const noexcept {
    if (i + kLeftAhead < left_.size() && lk_ < left_[i + kLeftAhead].size())
      __builtin_prefetch(left_[i + kLeftAhead].data() + lk_);
    if (const Value* v = key(i + kSlotAhead)) map_.prefetch(static_cast<std::uint64_t>(v->i64_unchecked()));
    if (const Value* v = key(i + kHeaderAhead)) {
      const std::span<const std::uint32_t> hits = map_.find(static_cast<std::uint64_t>(v->i64_unchecked()));
      if (!hits.empty()) __builtin_prefetch(&right_[hits[0]]);
    }
    if (const Value* v = key(i + kValuesAhead)) {
      const std::span<const std::uint32_t> hits = map_.find(static_cast<std::uint64_t>(v->i64_unchecked()));
      if (!hits.empty()) {
        const Row& r = right_[hits[0]];
        const char* at = reinterpret_cast<const char*>(r.data());
        const char* end = reinterpret_cast<const char*>(r.data() + r.size());
        // Stops at the end of the row or after kValueLines steps, whichever comes first: a row
        // with 100 bytes of values gets two prefetches, at offsets 0 and 64.
        for (int line = 0; line < kValueLines && at < end; ++line, at += 64) __builtin_prefetch(at);
      }
    }
  }

 private:
  // Null past the last row and for a key that is not INTEGER, so the stages in before() need no
  // bounds or tag checks of their own.
  const Value* key(std::size_t i) const noexcept {
    if (i >= left_.size()) return nullptr;
    const Value& v = left_[i][lk_];
    return v.is(ValueTag::Integer) ? &v : nullptr;
  }
  std::span<const Row> left_;
  std::span<const Row> right_;
  // Held by reference, like the rows behind the spans: the map must outlive this object.
  const JoinBucketMap& map_;
  std::uint32_t lk_;
};

}  // namespace

Result<std::vector<Row>, SqlError> join_integer_map(std::vector<Row> left, std::span<const Row> right,
                                                    const JoinBucketMap& map, JoinType kind, std::uint32_t lk,
                                                    std::size_t left_width, std::size_t right_width,
                                                    const JoinProjection* projection, JoinCountdown& countdown,
                                                    const ScanFilterProgram* where, std::span<const Row> probes) {
  JoinOutput out{projection, left_width, right_width, where, countdown.token()};
  out.rows.reserve(left.size());
  const bool flags = keeps_right_flags(kind);
  // Left empty for kinds that need no right tail; reads and writes of it are guarded by `flags`.
  std::vector<std::uint8_t> matched(flags ? right.size() : 0, 0);
  // May view `left` itself, whose rows are moved out as the loop goes. That works because a row's
  // key is read before the row is consumed, and the lookahead touches only rows further on.
  const std::span<const Row> keys = probes.empty() ? std::span<const Row>(left) : probes;
  const ProbeLookahead ahead(keys, right, map, lk);
  for (std::size_t li = 0; li < left.size(); ++li) {
    Row& l = left[li];
    VIDU_TRY(countdown.step());
    ahead.before(li);
    const Value& lv = keys[li][lk];
    // Stays empty for a left key that is not INTEGER, NULL included, so such a row takes the
    // unmatched path below.
    std::span<const std::uint32_t> hits;
    if (lv.is(ValueTag::Integer)) hits = map.find(static_cast<std::uint64_t>(lv.i64_unchecked()));
    if (hits.empty()) {
      if (keeps_unmatched_left(kind)) out.left_unmatched(std::move(l));
      continue;
    }
    // The left row is copied for each hit but the last, which consumes it: with hits {2, 5}, right
    // row 2 joins a copy and right row 5 the row itself.
    for (std::size_t h = 0; h < hits.size(); ++h) {
      VIDU_TRY(countdown.step());
      const Row& r = right[hits[h]];
      if (flags) matched[hits[h]] = 1;
      if (h + 1 < hits.size())
        out.match_copy(l, r);
      else
        out.match_last(std::move(l), r);
    }
  }
  if (flags) VIDU_TRY(emit_right_tail(out, right, matched, countdown));
  VIDU_TRY(countdown.test());
  return out.finish();
}

Result<std::vector<Row>, SqlError> join_key_counts(std::vector<Row> left, const RightKeyCounts& right,
                                                   const JoinSpec& spec) {
  // RIGHT and FULL would have to output the unmatched right rows themselves, which key counts
  // cannot supply.
  VIDU_ASSERT(spec.kind == JoinType::Inner || spec.kind == JoinType::Left, "key counts join INNER or LEFT only");
  VIDU_ASSERT(spec.keys->covers_condition && spec.keys->pairs.size() == 1, "key counts join by one key pair");
  VIDU_ASSERT(right.keys.size() == right.counts.size(), "one count per key");
  JoinCountdown countdown(spec.token);
  VIDU_TRY(countdown.test());
  const std::uint32_t lk = spec.keys->pairs[0].left;
  const std::uint32_t rk = spec.keys->pairs[0].right;
  JoinOutput out{spec.projection, spec.left_width, spec.right_width, spec.where, countdown.token()};
  out.rows.reserve(left.size());
  // The right row every match of one key joins, made again for each key.
  Row right_row(spec.right_width);
  for (Row& l : left) {
    VIDU_TRY(countdown.step());
    const Value& lv = l[lk];
    std::uint64_t count = 0;
    if (lv.is(ValueTag::Integer)) {
      // Binary search, which needs ascending keys. With keys {2, 5, 9} and counts {1, 3, 2}, left
      // key 5 lands on index 1 and gets 3 matches; left key 6 lands on 9, differs from it and gets
      // none.
      const auto at = std::lower_bound(right.keys.begin(), right.keys.end(), lv.i64_unchecked());
      if (at != right.keys.end() && *at == lv.i64_unchecked()) {
        count = right.counts[static_cast<std::size_t>(at - right.keys.begin())];
        // The key column is the one value ever written; the others keep their initial NULL. A
        // stale key from an earlier left row does no harm, since the row is used only when a count
        // was found.
        right_row[rk] = Value::integer(*at);
      }
    } else {
      VIDU_ASSERT(lv.is_null(), "key counts join INTEGER or NULL left keys");
    }
    if (count == 0) {
      if (spec.kind == JoinType::Left) out.left_unmatched(std::move(l));
      continue;
    }
    // JoinOutput counts no steps, so the matches are counted here, before their rows are built.
    for (std::uint64_t m = 0; m < count; ++m) VIDU_TRY(countdown.step());
    out.match_repeated(std::move(l), right_row, count);
  }
  VIDU_TRY(countdown.test());
  // Only ever set to true, never reset, so the caller must initialise the flag. It is reached only
  // when the join had no error of its own.
  if (out.where_error && spec.where_failed) *spec.where_failed = true;
  return out.finish();
}

// Stops at the first key of another type. An empty left side gives true.
Result<bool, SqlError> left_keys_are_integers(std::span<const Row> left, std::uint32_t lk, JoinCountdown& countdown) {
  for (const Row& l : left) {
    VIDU_TRY(countdown.step());
    if (!l[lk].is_null() && !l[lk].is(ValueTag::Integer)) return false;
  }
  return true;
}

bool join_uses_pair_program(const JoinSpec& spec, const JoinKeys& keys) noexcept {
  return spec.on != nullptr && !keys.covers_condition && spec.applier == nullptr;
}

// Dereferences spec.on, so it must be set; join_uses_pair_program tests that first.
std::optional<ScanFilterProgram> compile_join_pair_program(const JoinSpec& spec, const eval::ColumnScope& scope,
                                                          std::size_t right_rows) {
  return ScanFilterProgram::compile_pair(*spec.on, scope, static_cast<std::uint32_t>(spec.left_width), right_rows,
                                         spec.params);
}

// The table proposes right positions for each left row, and each candidate is then confirmed. If
// the keys cover the condition, the key pairs are compared; otherwise the ON condition is tested
// by the pair program, by the full-row program or by the evaluator, whichever is the first
// available.
Result<std::vector<Row>, SqlError> hash_join_rows(std::vector<Row> left, std::span<const Row> right,
                                                  const JoinSpec& spec, const JoinHashTable& table,
                                                  JoinCountdown& countdown, std::span<const Row> probes,
                                                  std::span<const Row> build) {
  const JoinKeys& keys = *spec.keys;
  VIDU_ASSERT(build.empty() || build.size() == right.size(), "one build row per right row");
  // Used for looking up and comparing keys only; output rows come from `right`. Candidate
  // positions index both, which is why the two must run in parallel.
  const std::span<const Row> key_rows = build.empty() ? right : build;
  JoinOutput out{spec.projection, spec.left_width, spec.right_width, spec.where, countdown.token()};
  out.rows.reserve(left.size());
  const bool flags = keeps_right_flags(spec.kind);
  std::vector<std::uint8_t> matched(flags ? right.size() : 0, 0);

  eval::ColumnScope scope;
  if (!keys.covers_condition) scope = eval::build_column_scope(*spec.layout);
  // The residual condition compiled once over the joined layout (no name
  // looked up per pair): as a pair program, which reads both rows where
  // they lie and computes the terms of one side once per row of that side,
  // unless some term needs the joined row; one reading subquery slots
  // keeps the evaluator, which asks the applier for them.
  const std::span<const sql::Value> params = spec.params;
  std::optional<ScanFilterProgram> own_pair_program;
  std::optional<ScanFilterProgram> on_program;
  ScanFilterProgram* pair_program = nullptr;
  if (join_uses_pair_program(spec, keys)) {
    // A program lent by the caller comes first. Otherwise own_pair_program owns the compiled one
    // and pair_program points into it. If both pointers and on_program stay empty, as with an
    // applier, the evaluator decides each pair.
    pair_program = spec.pair_program;
    if (!pair_program) {
      own_pair_program = compile_join_pair_program(spec, scope, right.size());
      if (own_pair_program) pair_program = &*own_pair_program;
    }
    if (!pair_program) on_program = ScanFilterProgram::compile(*spec.on, scope, params);
  }
  Row scratch;
  std::vector<std::uint32_t> matches;

  for (std::size_t li = 0; li < left.size(); ++li) {
    Row& l = left[li];
    const Row& key_row = probes.empty() ? l : probes[li];
    VIDU_TRY(countdown.step());
    // Declared outside the branch because `candidates` may view its positions until the end of
    // this left row.
    CandidateList slow;
    std::span<const std::uint32_t> candidates;
    const HashProbe fast = probe_join_hash(table, key_row, keys);
    if (fast.needs_conversion) {
      slow = VIDU_TRY(probe_join_keys(table, key_row, keys, key_rows, nullptr, countdown));
      candidates = slow.positions();
    } else {
      candidates = fast.candidates;
    }

    if (keys.covers_condition) {
      // Matches are collected before any is emitted: which one is the last, and may consume the
      // left row, is known only after all candidates have been compared.
      matches.clear();
      for (std::uint32_t c : candidates) {
        VIDU_TRY(countdown.step());
        const Row& r = key_rows[c];
        // With no key pairs the inner loop does not run, so each candidate counts as a match.
        bool all = true;
        for (std::size_t k = 0; k < keys.pairs.size() && all; ++k) {
          const Value& a = key_row[keys.pairs[k].left];
          const Value& b = r[keys.pairs[k].right];
          const Value eq = VIDU_TRY(eval::compare_with_collation(
              a, sql::BinOp::Eq, b, eval::effective_collation(keys.collations[k]), countdown.token()));
          // A comparison that gives NULL is not a BOOLEAN, so NULL keys match nothing. The first
          // failing pair ends the comparison of this candidate.
          all = eq.is(ValueTag::Boolean) && eq.as_bool();
        }
        if (all) matches.push_back(c);
      }
      for (std::size_t m = 0; m < matches.size(); ++m) {
        if (flags) matched[matches[m]] = 1;
        if (m + 1 < matches.size())
          out.match_copy(l, right[matches[m]]);
        else
          out.match_last(std::move(l), right[matches[m]]);
      }
      if (matches.empty() && keeps_unmatched_left(spec.kind)) out.left_unmatched(std::move(l));
      continue;
    }

    bool any = false;
    if (pair_program) {
      VIDU_ASSERT(l.size() == spec.left_width, "join left row of another width");
      // Must come before the row's pairs: terms over the left side are computed once per left row,
      // so the program has to learn that the row has changed.
      pair_program->next_left_row();
      for (std::uint32_t c : candidates) {
        VIDU_TRY(countdown.step());
        const Row& r = right[c];
        // The position c goes along with the row so that terms over the right side can be kept per
        // right row. An error in the ON condition ends the join here, unlike one of the row
        // filter.
        if (!VIDU_TRY(pair_program->passes_pair(l, r, c, countdown.token()))) continue;
        any = true;
        if (flags) matched[c] = 1;
        // Whether a later candidate passes is not known yet, so the left row is always copied and
        // stays whole for left_unmatched.
        out.match_copy(l, r);
      }
      if (!any && keeps_unmatched_left(spec.kind)) out.left_unmatched(std::move(l));
      continue;
    }
    for (std::uint32_t c : candidates) {
      VIDU_TRY(countdown.step());
      const Row& r = right[c];
      // Rebuilt for each candidate, because push_built may have moved the previous contents away.
      scratch.clear();
      scratch.reserve(spec.left_width + spec.right_width);
      scratch.insert(scratch.end(), l.begin(), l.end());
      scratch.insert(scratch.end(), r.begin(), r.end());
      if (on_program) {
        if (!VIDU_TRY(on_program->passes(scratch, countdown.token()))) continue;
      } else {
        const eval::RowContext rc = eval::row_context(scope, scratch, params, countdown.token());
        const Value v = VIDU_TRY(eval::eval_expr(*spec.on, eval::EvalContext{rc, spec.applier}));
        if (!join_condition_true(v)) continue;
      }
      any = true;
      if (flags) matched[c] = 1;
      // The condition read the full row; the output keeps the picked columns.
      if (out.proj)
        out.match_copy(l, r);
      else
        out.push_built(scratch);
    }
    if (!any && keeps_unmatched_left(spec.kind)) out.left_unmatched(std::move(l));
  }
  if (flags) VIDU_TRY(emit_right_tail(out, right, matched, countdown));
  VIDU_TRY(countdown.test());
  if (out.where_error && spec.where_failed) *spec.where_failed = true;
  return out.finish();
}

namespace {

// `mutable_right` is the same rows as `right` when the caller lends them for
// modification (the ordered merge may then run), else null.
Result<std::vector<Row>, SqlError> join_rows(std::vector<Row> left, std::span<const Row> right,
                                             std::vector<Row>* mutable_right, const JoinSpec& spec) {
  JoinCountdown countdown(spec.token);
  VIDU_TRY(countdown.test());
  const JoinKeys& keys = *spec.keys;
  const JoinProjection* proj = spec.projection;
  if (keys.covers_condition && keys.pairs.size() == 1) {
    const std::uint32_t lk = keys.pairs[0].left;
    const std::uint32_t rk = keys.pairs[0].right;
    // One scan settles both questions. Keys 1, 4, 9 allow the merge; 1, 4, 4 clears
    // strictly_ascending through the <= test, and so does a NULL, but both still allow the map. A
    // key of another type ends the scan and leaves the join to the hash table.
    bool integer_keys = true, strictly_ascending = true;
    bool have_prev = false;
    std::int64_t prev = 0;
    for (const Row& l : left) {
      VIDU_TRY(countdown.step());
      const Value& v = l[lk];
      if (v.is_null()) {
        strictly_ascending = false;
        continue;
      }
      if (!v.is(ValueTag::Integer)) {
        integer_keys = false;
        break;
      }
      if (have_prev && v.i64_unchecked() <= prev) strictly_ascending = false;
      prev = v.i64_unchecked();
      have_prev = true;
    }
    if (integer_keys) {
      // The merge needs unique, ascending left keys: confirmed by the scan,
      // not only promised by the caller.
      const bool ordered =
          mutable_right && spec.left_ordered && spec.left_key_position == lk && strictly_ascending;
      if (ordered) {
        IntegerJoinOutcome o =
            VIDU_TRY(join_integer_key(std::move(left), *mutable_right, spec.kind, lk, rk, spec.left_width,
                                      spec.right_width, true, proj, countdown, spec.where));
        if (auto* rows = std::get_if<std::vector<Row>>(&o)) return std::move(*rows);
        // The rows were moved into the call and have to be taken back. Control then goes on to the
        // hash table without trying the map, which the same right key would make decline too.
        left = std::move(std::get<IntegerJoinDeclined>(o).left);
      } else if (std::optional<JoinBucketMap> map = VIDU_TRY(build_integer_key_map(right, rk, countdown))) {
        return join_integer_map(std::move(left), right, *map, spec.kind, lk, spec.left_width, spec.right_width, proj,
                                countdown, spec.where);
      }
    }
  }
  if (!keys.covers_condition) {
    // Both sides are passed without being moved, as `left` is still needed below when no
    // expression keys are found.
    std::optional<std::vector<Row>> keyed = VIDU_TRY(join_by_expression_keys(left, right, spec, countdown));
    if (keyed) return std::move(*keyed);
  }
  const JoinHashTable table = VIDU_TRY(prepare_join_keys(right, nullptr, keys, countdown));
  return hash_join_rows(std::move(left), right, spec, table, countdown);
}

}  // namespace

Result<std::vector<Row>, SqlError> execute_join(std::vector<Row> left, std::vector<Row>& right,
                                                const JoinSpec& spec) {
  // The span and the pointer refer to the same vector; the pointer is what permits the merge. A
  // non-const vector argument selects this overload, a const one the span overload.
  return join_rows(std::move(left), right, &right, spec);
}

Result<std::vector<Row>, SqlError> execute_join(std::vector<Row> left, std::span<const Row> right,
                                                const JoinSpec& spec) {
  // The null pointer rules out the merge, the one route here that modifies right rows.
  return join_rows(std::move(left), right, nullptr, spec);
}

}  // namespace viduvurar::exec
