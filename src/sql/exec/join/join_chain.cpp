/*
 * Runs a chain of joins from left to right: the first source is read, then the rows so far are
 * joined with one right table per clause, and the result is the next clause's left side. Ahead of
 * the run, table names are resolved, the columns to decode and to output are worked out, and
 * clauses are marked for key counting or key lookup. These steps share one flat layout, in which a
 * source's columns follow those of the sources before it. At run time a clause tries its planned
 * probe, then key counts, then a read of the right table; clauses in the streamed tail just
 * collect their right rows and are joined into the sink at the end. Plans are parallel to the
 * clause or source list, so they must be made from the same joins and table definitions as the
 * run.
 */
#include "sql/exec/join/join_chain.hpp"

#include <algorithm>
#include <iterator>
#include <optional>

#include "sql/catalog/lookup.hpp"
#include "sql/encoding/decode.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/join/covering_source.hpp"
#include "sql/exec/join/hash_join.hpp"
#include "sql/exec/join/index_probe_join.hpp"
#include "sql/exec/join/probe_log.hpp"
#include "sql/exec/join/streamed_join.hpp"
#include "sql/exec/scan/scan_filter.hpp"
#include "sql/exec/scan/table_scan.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/plan/planner.hpp"
#include "sql/translate/classify.hpp"

namespace viduvurar::exec {

using sql::SqlError;

// Source 0 is the FROM table and source i + 1 the table of clause i, an indexing the functions
// below rely on. The sources keep pointers to the catalog's tables, which must outlive them. The
// first name not found ends the call with its error.
Result<std::vector<JoinSource>, SqlError> resolve_join_sources(const catalog::Catalog& catalog,
                                                               const sql::SelectStmt& block) {
  std::vector<JoinSource> sources;
  sources.reserve(block.joins.size() + 1);
  const auto add = [&](const std::string& name, const std::optional<std::string>& alias) -> Result<void, SqlError> {
    const sql::TableSchema* t = catalog::find_table(catalog, name);
    if (!t) return Err{SqlError::table_not_found(name)};
    sources.push_back(JoinSource{source_qualifier(name, alias), t});
    return {};
  };
  VIDU_TRY(add(block.from, block.from_alias));
  for (const sql::JoinClause& j : block.joins) VIDU_TRY(add(j.table.name, j.table.alias));
  return sources;
}

namespace {

// Every expression the rest of the block reads columns from.
template <class F>
void for_each_read_expr(const sql::SelectStmt& block, F&& f) {
  // ON conditions are not visited here: their columns must be decoded for the join but need not be
  // in its output, so prepare_join marks them separately.
  for (const sql::SelectItem& item : block.columns)
    if (item.expr) f(**item.expr);
  if (block.where_clause) f(**block.where_clause);
  for (const sql::OrderByItem& o : block.order_by) f(*o.expr);
  for (const sql::Expr& g : block.group_by) f(g);
  if (block.having) f(**block.having);
}

// Adds to the marks already set, so calls over several expressions build the union of their
// columns.
void mark_columns(const sql::Expr& e, const OutputColumns& layout, std::vector<bool>& marked) {
  sql::collect_column_refs(e, layout, marked);
}

// Positions come out ascending because the marks are walked in order: {false, true, true} gives
// {1, 2}. SourceDecoders relies on that order for its set_union.
std::vector<std::uint32_t> marked_positions(const std::vector<bool>& marked) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < marked.size(); ++i)
    if (marked[i]) out.push_back(static_cast<std::uint32_t>(i));
  return out;
}

}  // namespace

// Works out which columns the joined rows must carry and which ones to decode per source. None
// means no narrowing: without a plan, join_sources passes the reader a null column list and
// outputs the whole layout.
std::optional<JoinColumnPlan> prepare_join(const sql::SelectStmt& block, std::span<const JoinSource> sources) {
  // Marks are taken from expressions, so a block with a select item of another kind gets no plan.
  for (const sql::SelectItem& item : block.columns)
    if (item.kind != sql::SelectItem::Kind::Expr) return std::nullopt;
  const OutputColumns layout = concat_source_columns(sources);
  bool refuse = false;
  for_each_read_expr(block, [&](const sql::Expr& e) {
    if (!refuse && (expr_has_ambiguous_column(e, layout) || sql::contains_subquery(e))) refuse = true;
  });
  for (const sql::JoinClause& j : block.joins)
    if (!refuse && j.on_clause && sql::contains_subquery(**j.on_clause)) refuse = true;
  if (refuse) return std::nullopt;

  std::vector<bool> output(layout.size(), false);
  for_each_read_expr(block, [&](const sql::Expr& e) { mark_columns(e, layout, output); });
  // The scan set starts as a copy of the output set and gains the ON columns, so whatever is
  // output is also decoded. For SELECT a.x with ON a.id = b.id, output holds a.x and scan holds
  // a.x, a.id and b.id.
  std::vector<bool> scan = output;
  for (const sql::JoinClause& j : block.joins)
    if (j.on_clause) mark_columns(**j.on_clause, layout, scan);

  JoinColumnPlan plan;
  plan.output_columns = marked_positions(output);
  plan.per_source_columns.resize(sources.size());
  std::size_t start = 0;
  // Turns flat positions into column numbers within their own table. With sources 3 and 2 columns
  // wide, flat position 4 falls to source 1, whose start is 3, and is stored as column 1.
  for (std::size_t s = 0; s < sources.size(); ++s) {
    const std::size_t width = sources[s].table->columns.size();
    for (std::size_t p = start; p < start + width; ++p)
      if (scan[p]) plan.per_source_columns[s].push_back(static_cast<std::uint16_t>(p - start));
    start += width;
  }
  return plan;
}

// Marks the clauses where the right table contributes nothing but its key, so that a row count per
// key can stand in for its rows. A slot of counted_by holds an index position in the right table,
// or none where the rows have to be read.
void plan_key_counts(JoinColumnPlan& plan, std::span<const sql::JoinClause> joins,
                     std::span<const JoinSource> sources, std::span<const std::optional<sql::Expr>> filters) {
  VIDU_ASSERT(sources.size() == joins.size() + 1 && plan.per_source_columns.size() == sources.size(),
              "one join source per FROM and JOIN item");
  // Resetting all slots first lets the loop leave a clause uncounted by a plain continue.
  plan.counted_by.assign(joins.size(), std::nullopt);
  // Clauses from a streamed cross product on read their rows whole.
  const std::size_t streamed_from = streamed_join_start(joins, sources).value_or(joins.size());
  OutputColumns layout = concat_source_columns(sources.first(1));
  std::size_t left_width = sources[0].table->columns.size();
  for (std::size_t i = 0; i < joins.size(); ++i) {
    const sql::TableSchema& right = *sources[i + 1].table;
    sql::append_qualified_columns(layout, sources[i + 1].qualifier, right);
    // The clause's own left width is saved before left_width moves on, because a continue below
    // would skip an increment at the loop's end. With tables 3, 2 and 4 columns wide, at is 3 for
    // clause 0 and 5 for clause 1.
    const std::size_t at = left_width;
    left_width += right.columns.size();
    const std::vector<std::uint16_t>& columns = plan.per_source_columns[i + 1];
    // The counts are taken per index key with no filter passed along, so they would include rows a
    // pushed filter drops; a filtered source is therefore read by rows.
    const bool filtered = !filters.empty() && filters[i + 1];
    const JoinType kind = joins[i].join_type;
    if (i >= streamed_from || columns.size() != 1 || filtered || (kind != JoinType::Inner && kind != JoinType::Left))
      continue;
    const JoinKeys keys = extract_join_keys(joins[i], layout, at);
    // Counts leave no right rows to test the ON condition on, so a single key pair has to cover
    // all of it, and its right column must be the one column read from that table.
    if (!keys.covers_condition || keys.pairs.size() != 1 || keys.pairs[0].right != columns[0]) continue;
    if (layout[keys.pairs[0].left].data_type.tag != sql::ValueTag::Integer) continue;
    // The index is kept as its position, which needs the returned pointer to lie inside
    // right.indexes. planned_key_counts turns the position back into an index, so it holds only
    // for the same table definition.
    if (const sql::IndexSchema* index = key_count_index(right, columns[0]))
      plan.counted_by[i] = static_cast<std::size_t>(index - right.indexes.data());
  }
}

// Rebuilds the layout and left widths exactly as join_sources does, because ProbePlan::pair is a
// position among the key pairs extracted from them. Clauses from the streamed start on keep an
// empty slot, and join_sources then reads their right rows without a probe.
JoinProbePlan plan_probe_joins(std::span<const sql::JoinClause> joins, std::span<const JoinSource> sources) {
  VIDU_ASSERT(sources.size() == joins.size() + 1, "one join source per FROM and JOIN item");
  JoinProbePlan probes(joins.size());
  const std::size_t streamed_from = streamed_join_start(joins, sources).value_or(joins.size());
  OutputColumns layout = concat_source_columns(sources.first(1));
  std::size_t left_width = sources[0].table->columns.size();
  for (std::size_t i = 0; i < joins.size() && i < streamed_from; ++i) {
    const sql::TableSchema& right = *sources[i + 1].table;
    // The right columns are appended before the keys are extracted, while left_width still marks
    // where they begin; it grows at the end of the pass.
    sql::append_qualified_columns(layout, sources[i + 1].qualifier, right);
    const JoinKeys keys = extract_join_keys(joins[i], layout, left_width);
    const sql::Expr* on = joins[i].on_clause ? joins[i].on_clause->get() : nullptr;
    probes[i] = plan_probe_join(joins[i].join_type, keys, on, layout, left_width, right);
    left_width += right.columns.size();
  }
  return probes;
}

// Gives the WHERE clause the join may test itself, or null when there is none or an ORDER BY item
// refers to an output ordinal. The pointer leads into the block, which must outlive its use in
// join_sources.
const sql::Expr* where_decided_by_join(const sql::SelectStmt& block) {
  if (!block.where_clause) return nullptr;
  for (const sql::OrderByItem& o : block.order_by)
    if (o.output_ordinal) return nullptr;
  return &**block.where_clause;
}

namespace {

// The right rows of a clause the plan counts, counted by `keyed`; none when
// the clause is not counted or the counts cannot be had (the rows are then
// read). The left keys are tested to be NULL or INTEGER, as join_key_counts
// needs: their column's type makes them so.
Result<std::optional<RightKeyCounts>, SqlError> planned_key_counts(std::span<const Row> left, const JoinSpec& spec,
                                                                   const sql::TableSchema& right,
                                                                   const JoinColumnPlan* plan, std::size_t clause,
                                                                   const KeyedRowSource* keyed) {
  using Out = std::optional<RightKeyCounts>;
  // The size test also covers a plan whose counted_by was never filled: it is empty, so no clause
  // is counted.
  if (!plan || clause >= plan->counted_by.size() || !plan->counted_by[clause] || !keyed || !keyed->key_counts)
    return Out();
  JoinCountdown countdown(spec.token);
  // plan_key_counts marks a clause only when it has exactly one key pair, so pairs[0] exists. If
  // the test fails, none is returned and join_sources reads the right rows instead.
  if (!VIDU_TRY(left_keys_are_integers(left, spec.keys->pairs[0].left, countdown))) return Out();
  return keyed->key_counts(right, right.indexes[*plan->counted_by[clause]]);
}

}  // namespace

Result<JoinedTableRows, SqlError> join_sources(std::span<const sql::JoinClause> joins,
                                               std::span<const JoinSource> sources, const JoinColumnPlan* plan,
                                               const SourceRowReader& read, const CancelToken* token,
                                               std::span<const sql::Value> params,
                                               std::span<const std::optional<sql::Expr>> filters,
                                               const sql::Expr* where, const KeyedRowSource* keyed,
                                               JoinRowSink* sink, const JoinProbePlan* probes) {
  VIDU_ASSERT(!sources.empty() && sources.size() == joins.size() + 1, "one join source per FROM and JOIN item");
  VIDU_ASSERT(filters.empty() || filters.size() == sources.size(), "one filter slot per join source");
  const auto columns_of = [plan](std::size_t s) { return plan ? &plan->per_source_columns[s] : nullptr; };
  const auto filter_of = [filters](std::size_t s) -> const sql::Expr* {
    return filters.empty() || !filters[s] ? nullptr : &*filters[s];
  };

  std::vector<Row> rows = VIDU_TRY(read(*sources[0].table, columns_of(0), filter_of(0)));
  const std::vector<std::uint16_t>& pk = sources[0].table->primary_key;
  const bool ordered = pk.size() == 1;
  OutputColumns layout = concat_source_columns(sources.first(1));
  std::size_t left_width = sources[0].table->columns.size();
  // The layout of the last join's rows: narrowed when there is a plan (the
  // last join then builds its rows by the plan's projection).
  const bool narrowed = plan != nullptr;
  // The WHERE program and the scope it reads by; built for the last join.
  std::optional<OutputColumns> final_layout;
  // Kept outside the loop because the program reads by this scope and is used again after the
  // loop, by stream_join_chain.
  std::optional<eval::ColumnScope> where_scope;
  std::optional<ScanFilterProgram> where_program;
  // From this clause on the rows stream to the sink (read whole, joined by
  // the general hash join, piece by piece).
  const std::optional<std::size_t> stream_from = sink ? streamed_join_start(joins, sources) : std::nullopt;
  std::vector<StreamedClause> streamed;

  for (std::size_t i = 0; i < joins.size(); ++i) {
    const sql::TableSchema& right_table = *sources[i + 1].table;
    sql::append_qualified_columns(layout, sources[i + 1].qualifier, right_table);
    const std::size_t right_width = right_table.columns.size();
    std::optional<JoinProjection> projection;
    // Only the last join narrows its rows; earlier ones keep full width, since later ON conditions
    // and the plan address columns by flat position. With output columns {1, 4} and left_width 3,
    // position 1 is a left column and position 4 is right column 1.
    if (plan && i + 1 == joins.size()) projection = build_join_projection(plan->output_columns, left_width);
    const JoinKeys keys = extract_join_keys(joins[i], layout, left_width);
    const bool last = i + 1 == joins.size();
    if (last && where) {
      // The program must be compiled against the rows the last join builds, which hold just the
      // output columns when there is a plan. The WHERE columns are among them, because
      // prepare_join marks that clause too.
      final_layout = narrowed ? select_join_columns(layout, plan->output_columns) : layout;
      where_scope = eval::build_column_scope(*final_layout);
      where_program = ScanFilterProgram::compile(*where, *where_scope, params);
    }

    JoinSpec spec;
    spec.kind = joins[i].join_type;
    spec.on = joins[i].on_clause ? joins[i].on_clause->get() : nullptr;
    spec.layout = &layout;
    spec.left_width = left_width;
    spec.right_width = right_width;
    // Once one clause streams, all later ones do, as their left rows are not built here. Until the
    // loop ends, rows stays the result of the last clause before the streamed part and then
    // becomes the stream's input.
    if (stream_from && i >= *stream_from) {
      StreamedClause& c = streamed.emplace_back();
      // Layout, keys and projection are stored with the clause: the loop's layout goes on growing,
      // and the other two end with this iteration.
      c.layout = layout;
      c.keys = keys;
      c.projection = std::move(projection);
      c.right = VIDU_TRY(read(right_table, columns_of(i + 1), filter_of(i + 1)));
      c.spec = spec;
      // The spec was copied before the token and parameters are set further down, so the streamed
      // copy gets them here.
      c.spec.token = token;
      c.spec.params = params;
      // The continue skips the increment at the loop's end, and without this one the next clause
      // would split its rows at the wrong column.
      left_width += right_width;
      continue;
    }
    // Key order is claimed for the first clause alone, where the left rows are still the first
    // source's own and not a join's output, and for a one-column primary key, since
    // left_key_position names a single column.
    spec.left_ordered = i == 0 && ordered;
    spec.left_key_position = ordered ? pk[0] : 0;
    spec.projection = projection ? &*projection : nullptr;
    spec.keys = &keys;
    spec.token = token;
    // The program is compiled in the last iteration, so earlier joins get null here and WHERE is
    // tested once all sources are joined.
    spec.where = where_program ? &*where_program : nullptr;
    spec.params = params;
    std::optional<ProbedRows> probed;
    if (const ProbePlan* planned = probes && i < probes->size() && (*probes)[i] ? &*(*probes)[i] : nullptr;
        planned && keyed) {
      // The left rows are lent, not moved: when the probe is declined, they are still needed for
      // the counts or the whole read below.
      probed = VIDU_TRY(
          probe_right_rows(rows, spec, right_table, *planned, columns_of(i + 1), filter_of(i + 1), *keyed));
      // Taken and declined runs are both noted; a probe that fails has already left the function
      // with its error.
      note_probe_run(right_table, sources[i + 1].qualifier, *planned, probed.has_value());
    }
    if (probed) {
      spec.expression_probes = probed->key_rows;
      rows = VIDU_TRY(execute_join(std::move(rows), probed->right, spec));
    } else if (std::optional<RightKeyCounts> counted =
                   VIDU_TRY(planned_key_counts(rows, spec, right_table, plan, i, keyed))) {
      rows = VIDU_TRY(join_key_counts(std::move(rows), *counted, spec));
    } else {
      // Reached when no probe was planned or the run declined it, and no counts could be had.
      std::vector<Row> right = VIDU_TRY(read(right_table, columns_of(i + 1), filter_of(i + 1)));
      rows = VIDU_TRY(execute_join(std::move(rows), right, spec));
    }
    left_width += right_width;
  }

  JoinedTableRows out;
  // A streamed clause implies that stream_from had a value, which takes a sink, so dereferencing
  // it is valid. The streamed flag tells the caller that the joined rows went there.
  if (!streamed.empty()) {
    VIDU_TRY(stream_join_chain(std::move(rows), streamed, where_program ? &*where_program : nullptr, token, *sink));
    out.streamed = true;
  }
  // The layout is moved out after the stream has run, because the WHERE scope was built over it.
  if (final_layout)
    out.columns = std::move(*final_layout);
  else
    out.columns = narrowed ? select_join_columns(layout, plan->output_columns) : std::move(layout);
  out.rows = std::move(rows);
  // With no joins or a null where, nothing was compiled; the flag is then false and testing WHERE
  // is left to the caller.
  out.where_applied = where_program.has_value();
  return out;
}

namespace {

Result<std::vector<Row>, SqlError> scan_rows(Result<ScanOutput, SqlError> scanned) {
  if (!scanned.ok()) return Err{std::move(scanned).error()};
  return std::move(scanned->rows);
}

}  // namespace

// Keeps the planner's choice only when it reads by the primary key: a lookup, a prefix or a range.
// Another choice becomes a full scan, so an equality on a secondary-indexed column still walks the
// table, while one on the whole primary key stays a lookup.
plan::AccessPath source_filter_path(const sql::TableSchema& table, const sql::Expr* filter, bool allow_inverted,
                                    std::span<const sql::Value> params) {
  plan::AccessPath path = plan::plan_access_path(table, filter, allow_inverted, params);
  if (std::holds_alternative<plan::PrimaryKeyLookup>(path) || std::holds_alternative<plan::PrimaryKeyPrefix>(path) ||
      std::holds_alternative<plan::PrimaryKeyRange>(path))
    return path;
  return plan::FullScan{};
}

namespace {

// The rows a source's reader hands the join under its pushed filter: those
// the filter does not find FALSE or NULL. `scan(filter)` reads the source's
// path whole, testing `filter` when given. The filtered read usually
// answers; when the filter fails on some row, the path is read again
// without it and every row tested here, a failing row kept for the WHERE
// clause on the joined rows to report (see source_filters.hpp). A
// cancellation still ends the read.
template <class Scan>
Result<std::vector<Row>, SqlError> rows_under_filter(const sql::TableSchema& table, const sql::Expr& filter,
                                                     std::span<const sql::Value> params, const CancelToken* token,
                                                     Scan&& scan) {
  Result<ScanOutput, SqlError> filtered = scan(&filter);
  if (filtered.ok()) return std::move(filtered->rows);
  if (filtered.error().is_interrupted()) return Err{std::move(filtered).error()};
  // A failed read yields no rows, so all are read afresh. If the filter gives TRUE, an error and
  // FALSE on three rows, the first scan fails, the second returns all three, and
  // keep_filter_candidates drops the third.
  std::vector<Row> rows = VIDU_TRY(scan_rows(scan(nullptr)));
  VIDU_TRY(keep_filter_candidates(rows, table, filter, params, token));
  return rows;
}

// The decode plans of a filtered source read: the join's columns with the
// filter's (so the rows the filter keeps can be tested again on the joined
// rows, or here when the filtered read fails), the filter's own first.
struct SourceDecoders {
  // For join columns {0, 3} and filter columns {2, 3}, main decodes {0, 2, 3}, filter {2, 3} and
  // rest {0}: a row the filter drops need not have column 0 decoded.
  plan::RowDecoder main, filter, rest;
  ScanFilterPlan plans;

  SourceDecoders(const sql::TableSchema& table, const std::vector<std::uint16_t>& columns, const sql::Expr& where) {
    std::vector<std::uint16_t> filter_columns = plan::referenced_columns(where, table);
    std::vector<std::uint16_t> needed;
    // set_union needs both lists ascending. It also has to run before filter_columns is moved into
    // the filter's decoder.
    std::set_union(columns.begin(), columns.end(), filter_columns.begin(), filter_columns.end(),
                   std::back_inserter(needed));
    // main comes first: the filter's decoder is built on its scope, and rest is main without the
    // filter's columns.
    main = plan::build_decode_plan(table, std::move(needed));
    filter = plan::build_decode_plan(table, std::move(filter_columns), main.scope);
    rest = plan::decode_plan_remove_columns(main, filter.needed);
    plan::drop_unneeded_key_slots(filter, table);
    plans = ScanFilterPlan{&main, &filter, &rest, main.scope};
  }
  // plans holds the addresses of this object's own decoders, so a copy would go on pointing into
  // the object it was copied from.
  SourceDecoders(const SourceDecoders&) = delete;
  SourceDecoders& operator=(const SourceDecoders&) = delete;
};

}  // namespace

Result<std::vector<Row>, SqlError> table_source_rows(RunView view, const sql::TableSchema& table,
                                                     const std::vector<std::uint16_t>* columns,
                                                     const sql::Expr* filter) {
  if (filter) {
    // The path is planned once and shared by both passes of rows_under_filter, so the pass without
    // the filter still reads the same key range.
    const plan::AccessPath path = source_filter_path(table, filter, true, view.params);
    const CancelTokenRef token = view.cancel();
    // With the join's columns known, rows decode those and the filter's
    // (tested first, on the filter's columns alone), not the whole row.
    std::optional<SourceDecoders> decoders;
    // Built in place, since the type can be neither copied nor moved.
    if (columns) decoders.emplace(table, *columns, *filter);
    const ScanFilterPlan* plans = decoders ? &decoders->plans : nullptr;
    return rows_under_filter(table, *filter, view.params, token.get(), [&](const sql::Expr* f) {
      return scan_index_keys(view, table, f, view.params, std::nullopt, path, plans);
    });
  }
  if (!columns) return scan_rows(scan_index_keys(view, table, nullptr, {}, std::nullopt, plan::FullScan{}));
  const plan::RowDecoder decoder = plan::build_decode_plan(table, *columns);
  // plans points at the local decoder, which therefore has to live until the scan returns. With no
  // filter, the filter and rest decoders stay null.
  const ScanFilterPlan plans{&decoder, nullptr, nullptr, nullptr};
  return scan_rows(scan_index_keys(view, table, nullptr, {}, std::nullopt, plan::FullScan{}, &plans));
}

Result<std::vector<Row>, SqlError> join_source_rows(RunView view, const sql::TableSchema& table,
                                                    const std::vector<std::uint16_t>* columns,
                                                    const sql::Expr* filter) {
  // Whether an index can stand in for the table depends on the columns needed, so it is tried only
  // when they are known; a null list goes straight to the table.
  if (columns)
    if (const std::optional<CoveringSource> covering = covering_join_source(table, *columns, filter, view.params))
      return covering_source_rows(view, table, *covering, filter, view.params);
  return table_source_rows(view, table, columns, filter);
}

// Binds join_sources to one view: whole reads, key lookups and key counts all go through it, so
// the tables of a chain are read in the same state.
Result<JoinedTableRows, SqlError> join_two_sources(RunView view, std::span<const sql::JoinClause> joins,
                                                   std::span<const JoinSource> sources, const JoinColumnPlan* plan,
                                                   const JoinProbePlan* probes,
                                                   std::span<const std::optional<sql::Expr>> filters,
                                                   const sql::Expr* where, JoinRowSink* sink) {
  // The token and the keyed source are held in locals because join_sources gets bare pointers to
  // them, which must stay valid until it returns.
  const CancelTokenRef token = view.cancel();
  const KeyedRowSource keyed = keyed_rows(view);
  return join_sources(
      joins, sources, plan,
      [view](const sql::TableSchema& t, const std::vector<std::uint16_t>* c, const sql::Expr* f) {
        return join_source_rows(view, t, c, f);
      },
      token.get(), view.params, filters, where, &keyed, sink, probes);
}

}  // namespace viduvurar::exec
