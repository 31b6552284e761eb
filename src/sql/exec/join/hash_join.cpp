#include "sql/exec/join/hash_join.hpp"

#include <limits>

#include "common/panic.hpp"
#include "sql/eval/collation.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/eval/evaluator.hpp"

namespace viduvurar::exec {

using sql::SqlError;
using sql::Value;
using sql::ValueTag;

bool join_condition_true(const Value& v) noexcept {
  if (v.is_null()) return false;
  if (v.is(ValueTag::Integer) || v.is(ValueTag::Boolean)) return v.i64_unchecked() != 0;
  return true;
}

namespace {

bool keeps_right_flags(JoinType k) noexcept { return k == JoinType::Right || k == JoinType::FullOuter; }
bool keeps_unmatched_left(JoinType k) noexcept { return k == JoinType::Left || k == JoinType::FullOuter; }

// Output rows of one join: the builders of every algorithm.
struct JoinOutput {
  const JoinProjection* proj;
  std::size_t left_width;
  std::size_t right_width;
  std::vector<Row> rows;

  std::size_t width() const noexcept { return proj ? proj->entries.size() : left_width + right_width; }

  // A match of a left row that is used again later: copies of the left values.
  void match_copy(const Row& left, const Row& right) {
    rows.push_back(proj ? project_join_row(*proj, &left, &right) : concat_join_row(left, right));
  }
  // The left row's last match: the left row is consumed.
  void match_last(Row&& left, const Row& right) {
    if (proj) {
      rows.push_back(finish_join_row(*proj, std::move(left), &right));
    } else {
      left.insert(left.end(), right.begin(), right.end());
      rows.push_back(std::move(left));
    }
  }
  // The last match with a right row that may be consumed too.
  void match_last_moving(Row&& left, Row&& right) {
    if (proj) {
      rows.push_back(take_projected_row(*proj, std::move(left), std::move(right)));
    } else {
      append_moved_values(left, std::move(right));
      rows.push_back(std::move(left));
    }
  }
  void left_unmatched(Row&& left) {
    if (proj) {
      rows.push_back(finish_join_row(*proj, std::move(left), nullptr));
    } else {
      left.resize(left_width + right_width);
      rows.push_back(std::move(left));
    }
  }
  void right_unmatched(const Row& right) {
    rows.push_back(proj ? right_only_join_row(*proj, right) : right_padded_row(left_width, right));
  }
};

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
      return IntegerJoinOutcome(IntegerJoinDeclined{std::move(left)});
    }
  }
  // (key, right position) entries in key order.
  std::vector<std::int64_t> keys;
  std::vector<sort::Position> order;
  keys.reserve(right.size());
  order.reserve(right.size());
  for (std::size_t i = 0; i < right.size(); ++i) {
    const Value& v = right[i][rk];
    if (v.is_null()) continue;
    keys.push_back(v.i64_unchecked());
    order.push_back(i);
  }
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
  std::size_t cursor = 0;
  for (Row& l : left) {
    VIDU_TRY(countdown.step());
    const Value& lv = l[lk];
    if (lv.is_null()) continue;
    const std::int64_t k = lv.i64_unchecked();
    while (cursor < keys.size() && keys[cursor] < k) {
      VIDU_TRY(countdown.step());
      ++cursor;
    }
    std::size_t end = cursor;
    while (end < keys.size() && keys[end] == k) ++end;
    for (std::size_t e = cursor; e < end; ++e) {
      VIDU_TRY(countdown.step());
      Row& r = right[order[e]];
      if (e + 1 < end) {
        out.match_copy(l, r);
        r = Row();
      } else {
        out.match_last_moving(std::move(l), std::move(r));
      }
    }
    cursor = end;
  }
  return IntegerJoinOutcome(std::move(out.rows));
}

}  // namespace

Result<IntegerJoinOutcome, SqlError> join_integer_key(std::vector<Row> left, std::vector<Row>& right,
                                                      JoinType kind, std::uint32_t lk, std::uint32_t rk,
                                                      std::size_t left_width, std::size_t right_width,
                                                      bool ordered, const JoinProjection* projection,
                                                      JoinCountdown& countdown) {
  if (ordered && (kind == JoinType::Inner || kind == JoinType::Cross)) {
    JoinOutput out{projection, left_width, right_width, {}};
    out.rows.reserve(left.size());
    IntegerJoinOutcome o = VIDU_TRY(ordered_merge(left, right, lk, rk, out, countdown));
    if (std::holds_alternative<std::vector<Row>>(o)) VIDU_TRY(countdown.test());
    return o;
  }
  std::optional<JoinBucketMap> map = VIDU_TRY(build_integer_key_map(right, rk, countdown));
  if (!map) return IntegerJoinOutcome(IntegerJoinDeclined{std::move(left)});
  return IntegerJoinOutcome(VIDU_TRY(
      join_integer_map(std::move(left), right, *map, kind, lk, left_width, right_width, projection, countdown)));
}

Result<std::optional<JoinBucketMap>, SqlError> build_integer_key_map(std::span<const Row> right, std::uint32_t rk,
                                                                     JoinCountdown& countdown) {
  JoinBucketMap map;
  map.reserve(right.size());
  for (std::size_t i = 0; i < right.size(); ++i) {
    VIDU_TRY(countdown.step());
    const Value& v = right[i][rk];
    if (v.is_null()) continue;
    if (!v.is(ValueTag::Integer)) return std::optional<JoinBucketMap>();
    map.insert(static_cast<std::uint64_t>(v.i64_unchecked()), static_cast<std::uint32_t>(i));
  }
  return std::optional<JoinBucketMap>(std::move(map));
}

Result<std::vector<Row>, SqlError> join_integer_map(std::vector<Row> left, std::span<const Row> right,
                                                    const JoinBucketMap& map, JoinType kind, std::uint32_t lk,
                                                    std::size_t left_width, std::size_t right_width,
                                                    const JoinProjection* projection, JoinCountdown& countdown) {
  JoinOutput out{projection, left_width, right_width, {}};
  out.rows.reserve(left.size());
  const bool flags = keeps_right_flags(kind);
  std::vector<std::uint8_t> matched(flags ? right.size() : 0, 0);
  for (Row& l : left) {
    VIDU_TRY(countdown.step());
    const Value& lv = l[lk];
    std::span<const std::uint32_t> hits;
    if (lv.is(ValueTag::Integer)) hits = map.find(static_cast<std::uint64_t>(lv.i64_unchecked()));
    if (hits.empty()) {
      if (keeps_unmatched_left(kind)) out.left_unmatched(std::move(l));
      continue;
    }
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
  return std::move(out.rows);
}

Result<bool, SqlError> left_keys_are_integers(std::span<const Row> left, std::uint32_t lk, JoinCountdown& countdown) {
  for (const Row& l : left) {
    VIDU_TRY(countdown.step());
    if (!l[lk].is_null() && !l[lk].is(ValueTag::Integer)) return false;
  }
  return true;
}

Result<std::vector<Row>, SqlError> hash_join_rows(std::vector<Row> left, std::span<const Row> right,
                                                  const JoinSpec& spec, const JoinHashTable& table,
                                                  JoinCountdown& countdown) {
  const JoinKeys& keys = *spec.keys;
  JoinOutput out{keys.covers_condition ? spec.projection : nullptr, spec.left_width, spec.right_width, {}};
  out.rows.reserve(left.size());
  const bool flags = keeps_right_flags(spec.kind);
  std::vector<std::uint8_t> matched(flags ? right.size() : 0, 0);

  eval::ColumnScope scope;
  if (!keys.covers_condition) scope = eval::build_column_scope(*spec.layout);
  Row scratch;
  std::vector<std::uint32_t> matches;

  for (Row& l : left) {
    VIDU_TRY(countdown.step());
    CandidateList slow;
    std::span<const std::uint32_t> candidates;
    const HashProbe fast = probe_join_hash(table, l, keys);
    if (fast.needs_conversion) {
      slow = VIDU_TRY(probe_join_keys(table, l, keys, right, nullptr, countdown));
      candidates = slow.positions();
    } else {
      candidates = fast.candidates;
    }

    if (keys.covers_condition) {
      matches.clear();
      for (std::uint32_t c : candidates) {
        VIDU_TRY(countdown.step());
        const Row& r = right[c];
        bool all = true;
        for (std::size_t k = 0; k < keys.pairs.size() && all; ++k) {
          const Value& a = l[keys.pairs[k].left];
          const Value& b = r[keys.pairs[k].right];
          const Value eq = VIDU_TRY(eval::compare_with_collation(
              a, sql::BinOp::Eq, b, eval::effective_collation(keys.collations[k]), countdown.token()));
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
    for (std::uint32_t c : candidates) {
      VIDU_TRY(countdown.step());
      const Row& r = right[c];
      scratch.clear();
      scratch.reserve(spec.left_width + spec.right_width);
      scratch.insert(scratch.end(), l.begin(), l.end());
      scratch.insert(scratch.end(), r.begin(), r.end());
      eval::RowContext rc;
      rc.scope = &scope;
      rc.row = scratch;
      rc.cancel = countdown.token();
      const Value v = VIDU_TRY(eval::eval_expr(*spec.on, eval::EvalContext{rc, spec.applier}));
      if (!join_condition_true(v)) continue;
      any = true;
      if (flags) matched[c] = 1;
      out.rows.push_back(std::move(scratch));
      scratch = Row();
    }
    if (!any && keeps_unmatched_left(spec.kind)) out.left_unmatched(std::move(l));
  }
  if (flags) VIDU_TRY(emit_right_tail(out, right, matched, countdown));
  VIDU_TRY(countdown.test());
  return std::move(out.rows);
}

namespace {

// `mutable_right` is the same rows as `right` when the caller lends them for
// modification (the ordered merge may then run), else null.
Result<std::vector<Row>, SqlError> join_rows(std::vector<Row> left, std::span<const Row> right,
                                             std::vector<Row>* mutable_right, const JoinSpec& spec) {
  JoinCountdown countdown(spec.token);
  VIDU_TRY(countdown.test());
  const JoinKeys& keys = *spec.keys;
  const JoinProjection* proj = keys.covers_condition ? spec.projection : nullptr;
  if (keys.covers_condition && keys.pairs.size() == 1) {
    const std::uint32_t lk = keys.pairs[0].left;
    const std::uint32_t rk = keys.pairs[0].right;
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
        IntegerJoinOutcome o = VIDU_TRY(join_integer_key(std::move(left), *mutable_right, spec.kind, lk, rk,
                                                         spec.left_width, spec.right_width, true, proj, countdown));
        if (auto* rows = std::get_if<std::vector<Row>>(&o)) return std::move(*rows);
        left = std::move(std::get<IntegerJoinDeclined>(o).left);
      } else if (std::optional<JoinBucketMap> map = VIDU_TRY(build_integer_key_map(right, rk, countdown))) {
        return join_integer_map(std::move(left), right, *map, spec.kind, lk, spec.left_width, spec.right_width, proj,
                                countdown);
      }
    }
  }
  const JoinHashTable table = VIDU_TRY(prepare_join_keys(right, nullptr, keys, countdown));
  return hash_join_rows(std::move(left), right, spec, table, countdown);
}

}  // namespace

Result<std::vector<Row>, SqlError> execute_join(std::vector<Row> left, std::vector<Row>& right,
                                                const JoinSpec& spec) {
  return join_rows(std::move(left), right, &right, spec);
}

Result<std::vector<Row>, SqlError> execute_join(std::vector<Row> left, std::span<const Row> right,
                                                const JoinSpec& spec) {
  return join_rows(std::move(left), right, nullptr, spec);
}

}  // namespace viduvurar::exec
