#include "sql/exec/scan/inverted_key_walk.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "sql/exec/scan/jsonb_contains_scan.hpp"
#include "sql/exec/scan/table_scan_sides.hpp"
#include "sql/exec/scan_limit.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/plan/inverted_path.hpp"
#include "storage/page/page.hpp"

namespace viduvurar::exec {

namespace {

using namespace scan_detail;

// A range this much longer than the candidates costs more to read than the
// rows it would spare (an index entry is read for every row it names, a
// row fetched by key only for a candidate).
constexpr std::size_t kNarrowingRatio = 64;
constexpr std::size_t kNarrowingMin = 4096;
// Past this many candidates the range is read even under a LIMIT above
// them: it may spare most of their row fetches.
constexpr std::uint64_t kNarrowingAlways = 256;

// Row keys in the trees' byte order (a proper prefix first).
bool row_key_before(ByteView a, ByteView b) noexcept { return storage::compare_keys(a, b) < 0; }

// `column @> constant` over a stored JSONB column and a JSONB constant: no
// row can make it fail.
bool stored_containment(const sql::Expr& e, const sql::TableSchema& table, std::span<const sql::Value> params) {
  const auto* b = e.as<sql::ex::BinaryOp>();
  if (!b || b->op != sql::BinOp::JsonContains || !stored_jsonb_column(*b->left, table)) return false;
  const std::optional<sql::Value> v = plan::constant_value(*b->right, params);
  return v && v->tag() == sql::ValueTag::Jsonb;
}

// The conjuncts joined by AND, left to right; none for an empty list.
std::optional<sql::Expr> conjunction(const std::vector<const sql::Expr*>& parts) {
  std::optional<sql::Expr> out;
  for (const sql::Expr* p : parts) {
    if (!out) out = *p;
    else out = sql::Expr{sql::ex::BinaryOp{std::move(*out), sql::BinOp::And, *p}};
  }
  return out;
}

// The row keys of an index range's entries, ascending; none once more than
// `most` are found.
Result<std::optional<std::vector<ByteBuffer>>, sql::SqlError> range_row_keys(ViewSide& side,
                                                                             const sql::TableSchema& table,
                                                                             const plan::IndexScan& p,
                                                                             std::size_t most) {
  const sql::IndexSchema* index = catalog::find_index(table, p.index_name);
  const std::size_t index_columns = index ? index->key_parts.size() : p.key_columns.size();
  const std::size_t pk_columns = table.primary_key.size();
  const plan::KeySpans spans = plan::index_walk_spans(p);
  const bool whole_index = p.prefix.empty() && p.bounds.empty();
  std::vector<ByteBuffer> keys;
  bool over = false;
  VIDU_TRY(walk_key_spans<sql::SqlError>(
      spans, [&](ByteView seek, auto&& step) { return side.index_walk(p.tree_name, seek, step); },
      [&](ByteView k) -> Verdict {
        if (whole_index) return KeyRangeVerdict::Inside;
        return index_range_verdict(p, index_columns, k);
      },
      [&](ByteView key, ByteView value) -> Step {
        if (keys.size() >= most) {
          over = true;
          return ScanStep::Stop;
        }
        keys.push_back(VIDU_TRY(index_entry_primary_key(key, value, p.unique, index_columns, pk_columns)));
        return ScanStep::Continue;
      }));
  if (over) return std::optional<std::vector<ByteBuffer>>();
  if (!std::is_sorted(keys.begin(), keys.end(), row_key_before)) std::sort(keys.begin(), keys.end(), row_key_before);
  return std::optional<std::vector<ByteBuffer>>(std::move(keys));
}

// Whether the entries of an index range come in row-key order: every key
// column of the index fixed by an equality and no bound, so that the entries
// inside differ only in the row key after the prefix.
bool range_in_row_key_order(const sql::TableSchema& table, const plan::IndexScan& p) {
  const sql::IndexSchema* index = catalog::find_index(table, p.index_name);
  return index && !p.key_columns.empty() && !p.prefix.empty() && p.bounds.empty() &&
         p.equality_columns == index->key_parts.size();
}

// The narrowing range walked in the ORDER BY's direction, its entries'
// row keys in row-key order (range_in_row_key_order): each key the
// candidates hold goes to `take` (false: enough rows) until `most` entries
// are walked. Gives whether the walk ended before its range did, and the
// last row key walked (the candidates past it are still to be taken).
struct OrderedRangeWalk {
  bool ended = false;
  bool cut = false;                // stopped after `most` entries
  std::optional<ByteBuffer> last;  // the last row key walked
};
template <class Take>
Result<OrderedRangeWalk, sql::SqlError> walk_ordered_range(ViewSide& side, const sql::TableSchema& table,
                                                           const plan::IndexScan& p, const PostingKeys& candidates,
                                                           bool descending, std::size_t most, Take&& take) {
  const sql::IndexSchema* index = catalog::find_index(table, p.index_name);
  const std::size_t index_columns = index ? index->key_parts.size() : p.key_columns.size();
  const std::size_t pk_columns = table.primary_key.size();
  OrderedRangeWalk out;
  std::size_t walked = 0;
  const auto verdict = [&](ByteView k) -> Verdict {
    const KeyRangeVerdict v = VIDU_TRY(index_range_verdict(p, index_columns, k));
    return v == KeyRangeVerdict::Inside ? v : KeyRangeVerdict::Stop;
  };
  const auto visit = [&](ByteView key, ByteView value) -> Step {
    if (walked >= most) {
      out.cut = true;
      return ScanStep::Stop;
    }
    ++walked;
    ByteBuffer pk = VIDU_TRY(index_entry_primary_key(key, value, p.unique, index_columns, pk_columns));
    const bool member = std::binary_search(candidates.begin(), candidates.end(), pk, row_key_before);
    out.last = std::move(pk);
    if (member && !VIDU_TRY(take(*out.last))) {
      out.ended = true;
      return ScanStep::Stop;
    }
    return ScanStep::Continue;
  };
  if (descending) {
    VIDU_TRY(walk_key_spans_back<sql::SqlError>(
        plan::index_walk_back_spans(p),
        [&](const storage::BackwardStart& start, auto&& step) { return side.index_walk_back(p.tree_name, start, step); },
        verdict, visit));
  } else {
    VIDU_TRY(walk_key_spans<sql::SqlError>(
        plan::index_walk_spans(p), [&](ByteView seek, auto&& step) { return side.index_walk(p.tree_name, seek, step); },
        verdict, visit));
  }
  return out;
}

}  // namespace

std::optional<InvertedKeyWalk> plan_inverted_key_walk(const sql::SelectStmt& s, const sql::TableSchema& table,
                                                      std::span<const sql::Value> params) {
  if (!s.joins.empty() || s.order_by.size() != 1 || !s.where_clause || table.primary_key.size() != 1)
    return std::nullopt;
  const sql::OrderByItem& o = s.order_by.front();
  if (o.output_ordinal || o.output_name) return std::nullopt;
  const std::optional<std::uint16_t> column = plan::column_reference(*o.expr, table);
  if (!column || *column != table.primary_key.front()) return std::nullopt;
  const sql::ColumnDef& key = table.columns[*column];
  if (key.data_type.tag != sql::ValueTag::Integer || key.collation != sql::Collation::Binary) return std::nullopt;
  const std::optional<std::uint64_t> needed = rows_needed(s, params);
  if (!needed) return std::nullopt;

  const std::vector<const sql::Expr*> conjuncts = plan::split_conjuncts(**s.where_clause);
  std::optional<plan::InvertedScan> lookup;
  std::vector<const sql::Expr*> rest;
  for (const sql::Expr* c : conjuncts) {
    if (stored_containment(*c, table, params)) {
      if (!lookup) {
        if ((lookup = plan::plan_select_inverted(table, *c, params)) && lookup->kind == sql::InvertedKind::Kind::Gin) continue;
        lookup.reset();
      }
    } else if (!where_cannot_fail(*c, table, params)) {
      return std::nullopt;
    }
    rest.push_back(c);
  }
  if (!lookup) return std::nullopt;

  InvertedKeyWalk walk;
  walk.lookup = std::move(*lookup);
  walk.needed = *needed;
  walk.descending = o.descending;
  if (const std::optional<sql::Expr> others = conjunction(rest)) {
    plan::AccessPath path = plan::plan_access_path(table, &*others, false, params, select_path_options(s, table));
    if (auto* index = std::get_if<plan::IndexScan>(&path)) walk.narrowing = std::move(*index);
  }
  return walk;
}

Result<std::optional<ScanOutput>, sql::SqlError> scan_inverted_key_walk(storage::ReadView view,
                                                                        const sql::TableSchema& table,
                                                                        const sql::Expr& filter,
                                                                        const InvertedKeyWalk& walk,
                                                                        const ScanFilterPlan* plans,
                                                                        std::span<const sql::Value> params) {
  if (!inverted_index_readable(view)) return std::optional<ScanOutput>();
  ViewSide side{view};
  if (scan_detail::tripped(side.cancel())) return Err{sql::SqlError::interrupted()};
  ScanOutput out;
  out.filter_applied = true;
  if (walk.needed == 0) return std::optional<ScanOutput>(std::move(out));
  PostingKeys keys = VIDU_TRY(inverted_scan_candidates(view, walk.lookup));
  const bool narrow = walk.narrowing && keys.size() > std::min<std::uint64_t>(walk.needed, kNarrowingAlways);
  const std::size_t most = std::max(kNarrowingMin, keys.size() * kNarrowingRatio);
  // A range whose entries come in row-key order is walked in the ORDER BY's
  // direction beside the candidates and ends with the LIMIT's rows; another
  // is read whole and intersected with them first.
  const bool ordered = narrow && range_in_row_key_order(table, *walk.narrowing);
  if (narrow && !ordered) {
    if (const auto named = VIDU_TRY(range_row_keys(side, table, *walk.narrowing, most))) {
      PostingKeys both;
      std::set_intersection(keys.begin(), keys.end(), named->begin(), named->end(), std::back_inserter(both),
                            row_key_before);
      keys = std::move(both);
    }
  }
  ScanOutput rows = VIDU_TRY(with_scan_context(
      side, table, &filter, params, walk.needed, plans, 0, [&](const ScanContext& ctx) -> Result<ScanOutput, sql::SqlError> {
        ScanOutput got;
        got.filter_applied = true;
        const auto take = [&](ByteView pk) -> Result<bool, sql::SqlError> {
          auto value = VIDU_TRY(side.get(ctx.table.name, pk));
          if (!value) return true;
          if (auto row = VIDU_TRY(ctx.produce(pk, *value))) got.rows.push_back(std::move(*row));
          return !ctx.full_enough(got.rows.size());
        };
        // The candidates alone from the start, or (after an ordered range
        // walk cut short) past the last row key it walked: every candidate
        // before that key lay in the range or fails the WHERE.
        auto first = keys.begin();
        auto end = keys.end();
        if (ordered) {
          const OrderedRangeWalk range =
              VIDU_TRY(walk_ordered_range(side, table, *walk.narrowing, keys, walk.descending, most, take));
          if (!range.cut) return got;
          if (range.last) {
            if (walk.descending) {
              end = std::lower_bound(keys.begin(), keys.end(), *range.last, row_key_before);
            } else {
              first = std::upper_bound(keys.begin(), keys.end(), *range.last, row_key_before);
            }
          }
        }
        if (walk.descending) {
          for (auto it = std::make_reverse_iterator(end); it != std::make_reverse_iterator(first); ++it)
            if (!VIDU_TRY(take(*it))) break;
        } else {
          for (auto it = first; it != end; ++it)
            if (!VIDU_TRY(take(*it))) break;
        }
        return got;
      }));
  return std::optional<ScanOutput>(std::move(rows));
}

}  // namespace viduvurar::exec
