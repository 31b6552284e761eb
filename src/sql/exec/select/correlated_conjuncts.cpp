/*
 * Decides correlated subqueries for a whole set of outer rows by running each subquery once,
 * indexing its rows by the correlation key and looking each outer row up. The path is shared:
 * inner_source qualifies the subquery and splits its WHERE, build_block writes the statement to
 * run, run_build executes it, and build_key_index indexes the result. IN and EXISTS then become
 * probes that judge one row at a time, while scalar subqueries yield a vector of values parallel
 * to the rows. An empty optional, a null probe or false means "declined", and the conjunct or
 * select item then stays as it was for evaluation elsewhere. Key values follow the order of the
 * correlation pairs throughout, and that order ties outer rows, result columns and indexes
 * together.
 */
#include "sql/exec/select/correlated_conjuncts.hpp"

#include "sql/catalog/lookup.hpp"
#include "sql/eval/collation.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/eval/subquery_error.hpp"
#include "sql/exec/join/walkers.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/exec/select/correlated_keys.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/translate/classify.hpp"
#include "sql/tree/expr_sql.hpp"

namespace viduvurar::exec {

namespace {

// Loops test the token where the index is a multiple of this, so at 0, 256, 512 and so on; even a
// short loop polls once.
constexpr std::size_t kPoll = 256;

// The rows a strategy is built from, read once for every outer row. A build
// that fails on the values it reads (an error that waits for a reader,
// eval::subquery_error_waits) declines: the rows that need the subquery then
// compute it one by one, and only such a row fails.
Result<std::optional<SourceLayout>, sql::SqlError> run_build(const DecorrelationContext& ctx,
                                                             const sql::SelectStmt& block) {
  // Three outcomes leave here: rows, a decline (the runner's own empty result or a waiting error),
  // and any other error, which goes up to the caller.
  auto built = ctx.runner.run_block(block);
  if (!built && eval::subquery_error_waits(built.error())) return std::optional<SourceLayout>();
  return built;
}

// The subquery's source and names, when the subquery qualifies at all: a
// catalog table, or (for EXISTS) a view, run once here for its columns.
struct Inner {
  // This pointer also selects what columns() returns, so for a view it has to stay null and
  // view_columns has to be filled before columns are looked up.
  const sql::TableSchema* table = nullptr;  // none for a view
  std::vector<sql::ColumnDef> view_columns;
  NamedColumns names;
  CorrelationSplit split;
  const std::vector<sql::ColumnDef>& columns() const { return table ? table->columns : view_columns; }
};

// Callers may rely on at least one correlation pair in a returned Inner. The two flags widen what
// is accepted: the scalar strategy allows LIMIT and OFFSET, and EXISTS allows a view.
Result<std::optional<Inner>, sql::SqlError> inner_source(const DecorrelationContext& ctx, const sql::SelectStmt& sub,
                                                         const NamedColumns& outer, bool allow_limit = false,
                                                         bool allow_view = false) {
  using Out = std::optional<Inner>;
  // The copy without LIMIT and OFFSET serves only the shape test. A caller that allows them must
  // judge their effect itself, because build_block does not carry them into the statement that
  // runs.
  if (allow_limit && (sub.limit || sub.offset)) {
    sql::SelectStmt unlimited = sub;
    unlimited.limit.reset();
    unlimited.offset.reset();
    if (!is_simple_subquery(unlimited)) return Out();
  } else if (!is_simple_subquery(sub)) {
    return Out();
  }
  const std::string lowered = eval::to_ascii_lowercase(sub.from);
  // A WITH or derived name of the statement hides the stored table.
  if (lookup_by_name(ctx.named, lowered)) return Out();
  Inner in;
  in.table = catalog::find_table(ctx.catalog, lowered);
  if (in.table) {
    in.names = NamedColumns{inner_qualifier(sub), in.table->columns};
  } else {
    if (!allow_view || !catalog::find_view(ctx.catalog, lowered)) return Out();
    // Only qualified names reach the outer row from a subquery over a view
    // (its columns are not examined for bare names), so a view read without
    // them is not run.
    in.names = NamedColumns{inner_qualifier(sub), {}};
    // The view's columns are not known yet, so this first test runs on an empty column list; the
    // same test is repeated further down once the columns are filled in.
    in.names.bare_names_inner = true;
    if (!references_outer_columns(sub, outer, in.names)) return Out();
    sql::SelectStmt all;
    all.columns.push_back(sql::SelectItem::all_columns());
    all.from = sub.from;
    std::optional<SourceLayout> viewed = VIDU_TRY(ctx.runner.run_block(all));
    if (!viewed) return Out();
    in.view_columns = std::move(viewed->columns);
    in.names.columns = in.view_columns;
  }
  if (!references_outer_columns(sub, outer, in.names)) return Out();
  in.split = split_correlation(sub, outer, in.names);
  // Without a pair there is no key to index or look up, so the shared run would have nothing to
  // match an outer row with.
  if (in.split.pairs.empty()) return Out();
  return Out(std::move(in));
}

// The subquery's table read once: the given select items, its local
// conjuncts as WHERE, optionally grouped by the pair columns.
sql::SelectStmt build_block(const sql::SelectStmt& sub, const Inner& in, std::vector<sql::SelectItem> items,
                            bool group) {
  // The correlated parts of the WHERE are left out on purpose: pairs become index keys and the
  // rest is tested per candidate row. DISTINCT is dropped too, since duplicates change neither IN
  // nor EXISTS, and scalar_kind refuses it for plain items.
  sql::SelectStmt b;
  b.columns = std::move(items);
  b.from = sub.from;
  b.from_alias = sub.from_alias;
  // Folding consumes its input, so it gets a copy; the split is still read afterwards for keys and
  // positions.
  std::vector<sql::Expr> local = in.split.local;
  if (auto w = and_fold(std::move(local))) b.where_clause = sql::Box<sql::Expr>(std::move(*w));
  if (group)
    for (const CorrelationPair& p : in.split.pairs) b.group_by.push_back(sql::make_column(in.columns()[p.inner].name));
  return b;
}

// Puts the inner key columns first, in pair order. With n pairs they fill result columns 0 to n-1,
// so a value item appended by the caller lands at position n.
std::vector<sql::SelectItem> key_items(const Inner& in) {
  std::vector<sql::SelectItem> items;
  for (const CorrelationPair& p : in.split.pairs)
    items.push_back(sql::SelectItem::of(sql::make_column(in.columns()[p.inner].name), std::nullopt));
  return items;
}

// Key columns are numbered by their place in the result, not in the table: pairs on table columns
// 4 and 2 give positions 0 and 1. This fits only a block whose select list starts with key_items.
std::vector<KeyColumn> leading_key_columns(const Inner& in) {
  std::vector<KeyColumn> cols;
  for (std::uint32_t i = 0; i < in.split.pairs.size(); ++i) cols.push_back(KeyColumn{i, in.split.pairs[i].collation});
  return cols;
}

// Lists the outer side in the same pair order, so the i-th value taken from an outer row is
// compared with the i-th key column of the index.
std::vector<std::uint32_t> outer_positions(const Inner& in) {
  std::vector<std::uint32_t> out;
  for (const CorrelationPair& p : in.split.pairs) out.push_back(p.outer);
  return out;
}

// Evaluates an expression against one outer row. The parameters and the token are only referenced,
// so both must outlive every copy of this object, including the one kept inside a probe.
struct OuterEval {
  eval::ColumnScope scope;
  std::span<const sql::Value> params;  // the run's
  const CancelToken* cancel;

  Result<sql::Value, sql::SqlError> operator()(const sql::Expr& e, const Row& row) const {
    return eval::eval_in_row(e, scope, row, params, cancel);
  }
};

// ---- e [NOT] IN (subquery) -------------------------------------------------

class InProbe final : public ConjunctProbe {
 public:
  // The operand is copied, so the probe does not depend on the conjunct's tree after construction.
  // An unknown or ambiguous name leaves operand_column_ empty, and the operand then goes through
  // the evaluator.
  InProbe(const sql::ex::InSubquery& in, std::size_t pairs, std::vector<std::uint32_t> positions, OuterEval ev)
      : operand_(*in.expr), negated_(in.negated), n_(pairs), positions_(std::move(positions)), ev_(std::move(ev)) {
    // A plain column operand is read from the row as it stands.
    if (const auto* c = operand_.as<sql::ex::Column>())
      if (const auto* hit = ev_.scope.find_bare(eval::to_ascii_lowercase(c->name)); hit && !hit->ambiguous)
        operand_column_ = hit->position;
    // Room for the pair values plus the operand. The buffer is reused by every decide call, so one
    // probe must not decide two rows at the same time.
    key_.reserve(n_ + 1);
  }

  // The three indexes are searched together with these rows, so the vector must stay unchanged
  // once they are built.
  std::vector<Row> tuples;  // key values + the IN value
  // `any` covers all rows by key, null_index only rows whose IN value is NULL, also by key, and
  // value_index the remaining rows by key plus value.
  KeyIndex any, null_index, value_index;

  void needed_columns(std::vector<std::uint32_t>& out) const override {
    out.insert(out.end(), positions_.begin(), positions_.end());
    if (operand_column_) out.push_back(*operand_column_);
  }

  // Example with one pair and tuples (1, 10) and (1, NULL): key 1 with operand 10 passes IN and
  // fails NOT IN; key 1 with operand 20 fails both, because the NULL leaves NOT IN undecided; key
  // 2 fails IN and passes NOT IN.
  Result<bool, sql::SqlError> decide(Row& row, OuterRowSource& whole) override {
    key_.clear();
    for (std::uint32_t p : positions_) key_.push_back(row[p]);
    // An unseen key means an empty subquery, which settles the answer before the operand is looked
    // at. Even a NULL operand therefore passes NOT IN here, and the row is neither completed nor
    // can the operand's evaluation fail.
    if (!VIDU_TRY(key_index_contains(any, tuples, key_, ev_.cancel))) return negated_;
    sql::Value v;
    if (operand_column_) {
      // This branch bypasses the evaluator, which is handed the token, so it tests the token
      // itself.
      VIDU_TRY(sql::poll_token(ev_.cancel));
      v = row[*operand_column_];
    } else {
      VIDU_TRY(whole.complete(row));
      v = VIDU_TRY(ev_(operand_, row));
    }
    if (v.is_null()) return false;
    // key_ now holds key plus value, the shape value_index expects. It has to shrink back to the
    // bare key before null_index is searched.
    key_.push_back(std::move(v));
    if (VIDU_TRY(key_index_contains(value_index, tuples, key_, ev_.cancel))) return !negated_;
    // For plain IN, "no match" and "unknown because of a NULL" both reject the row, so only NOT IN
    // needs to look for NULLs.
    if (!negated_) return false;
    key_.pop_back();
    return !VIDU_TRY(key_index_contains(null_index, tuples, key_, ev_.cancel));
  }

 private:
  sql::Expr operand_;
  bool negated_;
  std::size_t n_;
  std::vector<std::uint32_t> positions_;
  OuterEval ev_;
  std::optional<std::uint32_t> operand_column_;
  Row key_;
};

Result<std::unique_ptr<ConjunctProbe>, sql::SqlError> build_in(const DecorrelationContext& ctx,
                                                               const sql::ex::InSubquery& in,
                                                               const NamedColumns& outer, const OuterEval& ev) {
  using Out = std::unique_ptr<ConjunctProbe>;
  // The probe evaluates the operand through OuterEval, which carries no subquery runner, so an
  // operand with a subquery of its own is declined.
  if (sql::contains_subquery(*in.expr)) return Out();
  const sql::SelectStmt& sub = *in.subquery;
  std::optional<Inner> src = VIDU_TRY(inner_source(ctx, sub, outer));
  // The tuples keep only the key and the IN value, so a further correlated conjunct would find no
  // inner columns to be tested against.
  if (!src || !src->split.correlated.empty() || sub.columns.size() != 1) return Out();
  const std::optional<InColumn> column = resolve_in_column(sub.columns[0], src->names);
  if (!column) return Out();
  // The operand's side decides the comparison's collation first; the inner column's is used only
  // when the operand yields none.
  std::optional<sql::Collation> collation = eval::expr_collation(*in.expr);
  if (!collation) collation = eval::resolve_expr_collation(*in.expr, ev.scope);
  if (!collation) collation = column->collation;

  std::vector<sql::SelectItem> items = key_items(*src);
  items.push_back(sql::SelectItem::of(sql::make_column(src->columns()[column->position].name), std::nullopt));
  std::optional<SourceLayout> built = VIDU_TRY(run_build(ctx, build_block(sub, *src, std::move(items), false)));
  if (!built) return Out();
  const std::size_t n = src->split.pairs.size();
  auto probe = std::make_unique<InProbe>(in, n, outer_positions(*src), ev);
  probe->tuples = std::move(built->rows);
  const std::vector<Row>& tuples = probe->tuples;
  std::vector<std::uint32_t> nulls, values;
  // Splits the row numbers by whether the IN value, at position n, is NULL. For values 10, NULL,
  // 20 this gives values = {0, 2} and nulls = {1}.
  for (std::uint32_t i = 0; i < tuples.size(); ++i) {
    if (i % kPoll == 0) VIDU_TRY(sql::poll_token(ctx.cancel));
    (tuples[i][n].is_null() ? nulls : values).push_back(i);
  }
  const std::vector<KeyColumn> keys = leading_key_columns(*src);
  std::vector<KeyColumn> with_value = keys;
  // The value sits right after the keys: with two pairs the index covers positions 0, 1 and 2, the
  // last under the IN collation and the others under their pair's.
  with_value.push_back(KeyColumn{static_cast<std::uint32_t>(n), *collation});
  probe->any = VIDU_TRY(build_key_index(tuples, keys, nullptr, ctx.cancel));
  probe->null_index = VIDU_TRY(build_key_index(tuples, keys, &nulls, ctx.cancel));
  probe->value_index = VIDU_TRY(build_key_index(tuples, with_value, &values, ctx.cancel));
  VIDU_TRY(sql::poll_token(ctx.cancel));
  return Out(std::move(probe));
}

// ---- [NOT] EXISTS (subquery) -----------------------------------------------

class ExistsProbe final : public ConjunctProbe {
 public:
  // positions_ and inner_scope_ are computed from src_, not from the parameter, which has been
  // moved from by then. This works because src_ is declared before them and members are
  // initialised in declaration order.
  ExistsProbe(Inner src, bool negated, const NamedColumns& outer, std::span<const sql::Value> params,
              const CancelToken* cancel)
      : src_(std::move(src)), negated_(negated), outer_(outer), params_(params), cancel_(cancel),
        positions_(outer_positions(src_)), inner_scope_(eval::build_column_scope(src_.columns())) {}

  // Whole inner rows when other correlated conjuncts must be tested, otherwise just the key
  // values. The index has to be built with key positions that fit the layout chosen.
  std::vector<Row> inner_rows;
  KeyIndex index;

  void needed_columns(std::vector<std::uint32_t>& out) const override {
    out.insert(out.end(), positions_.begin(), positions_.end());
  }

  Result<bool, sql::SqlError> decide(Row& row, OuterRowSource& whole) override {
    key_.clear();
    for (std::uint32_t p : positions_) key_.push_back(row[p]);
    bool found = false;
    // With pairs alone, the presence of the key is the answer and the rest of the outer row is
    // never requested.
    if (src_.split.correlated.empty()) {
      found = VIDU_TRY(key_index_contains(index, inner_rows, key_, cancel_));
    } else {
      const std::vector<std::uint32_t> matches = VIDU_TRY(find_matching_rows(index, inner_rows, key_, cancel_));
      if (!matches.empty()) {
        // The other correlated conjuncts read the outer row beyond the key.
        VIDU_TRY(whole.complete(row));
        // The outer values are put into the conjuncts once per outer row, and the bound copies are
        // then reused for every candidate. A condition such as `i.y > o.x` with o.x = 5 is tested
        // as `i.y > 5`.
        bound_.clear();
        for (const sql::Expr& c : src_.split.correlated) bound_.push_back(bind_outer_values(c, row, outer_, src_.names));
        // One candidate that passes all bound conjuncts is enough, so the search stops there; a
        // candidate is dropped at its first failing conjunct.
        for (std::size_t m = 0; m < matches.size() && !found; ++m) {
          if (m % kPoll == 0) VIDU_TRY(sql::poll_token(cancel_));
          const eval::RowContext rc = eval::row_context(inner_scope_, inner_rows[matches[m]], params_, cancel_);
          bool all = true;
          for (const sql::Expr& c : bound_) {
            if (!filter_passes(VIDU_TRY(eval::eval_expr(c, eval::EvalContext{rc, nullptr})))) {
              all = false;
              break;
            }
          }
          found = all;
        }
      }
    }
    // Acts as an exclusive or: EXISTS passes when a row was found, NOT EXISTS when none was.
    return found != negated_;
  }

 private:
  Inner src_;
  bool negated_;
  NamedColumns outer_;
  std::span<const sql::Value> params_;
  const CancelToken* cancel_;
  std::vector<std::uint32_t> positions_;
  eval::ColumnScope inner_scope_;
  Row key_;
  std::vector<sql::Expr> bound_;
};

Result<std::unique_ptr<ConjunctProbe>, sql::SqlError> build_exists(const DecorrelationContext& ctx,
                                                                   const sql::ex::Exists& ex,
                                                                   const NamedColumns& outer) {
  using Out = std::unique_ptr<ConjunctProbe>;
  const sql::SelectStmt& sub = *ex.subquery;
  // An aggregate without GROUP BY returns a row even over empty input, so key presence would not
  // answer EXISTS. Other select items do not affect the result and are replaced below.
  for (const sql::SelectItem& item : sub.columns)
    if (item.kind == sql::SelectItem::Kind::Expr && sql::expr_contains_aggregate(**item.expr, false)) return Out();
  std::optional<Inner> src = VIDU_TRY(inner_source(ctx, sub, outer, false, true));
  if (!src) return Out();
  const bool residual = !src->split.correlated.empty();
  std::vector<sql::SelectItem> items;
  std::vector<KeyColumn> keys;
  // The remaining conjuncts may read any inner column, so whole rows are fetched and the keys are
  // addressed by table position. Without them only the key columns are fetched and are addressed
  // from 0.
  if (residual) {
    items.push_back(sql::SelectItem::all_columns());
    for (const CorrelationPair& p : src->split.pairs) keys.push_back(KeyColumn{p.inner, p.collation});
  } else {
    items = key_items(*src);
    keys = leading_key_columns(*src);
  }
  // Not DISTINCT: that would fold keys under the column's collation, not
  // under the pair's.
  std::optional<SourceLayout> built = VIDU_TRY(run_build(ctx, build_block(sub, *src, std::move(items), false)));
  if (!built) return Out();
  // src is moved into the probe here, so the select items, the keys and the block had to be
  // derived from it beforehand.
  auto probe = std::make_unique<ExistsProbe>(std::move(*src), ex.negated, outer, ctx.runner.parameters(), ctx.cancel);
  probe->inner_rows = std::move(built->rows);
  probe->index = VIDU_TRY(build_key_index(probe->inner_rows, keys, nullptr, ctx.cancel));
  VIDU_TRY(sql::poll_token(ctx.cancel));
  return Out(std::move(probe));
}

// Rows already whole: nothing to complete.
struct WholeRows final : OuterRowSource {
  Result<void, sql::SqlError> complete(Row&) override { return {}; }
};

// False means there was no probe and `rows` is untouched, so the caller must keep the conjunct.
// True means the rows are already filtered and the conjunct is finished.
Result<bool, sql::SqlError> apply_probe(std::unique_ptr<ConjunctProbe> probe, const CancelToken* cancel,
                                        std::vector<Row>& rows) {
  if (!probe) return false;
  WholeRows whole;
  VIDU_TRY(keep_rows(rows, cancel, [&](Row& row) { return probe->decide(row, whole); }));
  return true;
}

// ---- left op (scalar subquery) ---------------------------------------------

enum class ScalarKind : std::uint8_t { NotApplicable, Plain, Aggregate, Count };

// Sorts the single select item by how its value can be computed once per key. The kind decides
// whether the block is grouped and which value a key without rows receives.
ScalarKind scalar_kind(const sql::SelectStmt& sub, const NamedColumns& outer, const NamedColumns& inner) {
  if (sub.columns.size() != 1 || sub.columns[0].kind != sql::SelectItem::Kind::Expr) return ScalarKind::NotApplicable;
  const sql::Expr& e = **sub.columns[0].expr;
  // The item is computed in the shared run, where no outer row is at hand, so it must not read
  // one.
  if (reads_outer(e, outer, inner)) return ScalarKind::NotApplicable;
  if (e.is<sql::ex::CountStar>()) return ScalarKind::Count;
  if (const auto* f = e.as<sql::ex::Function>()) {
    if (sql::is_aggregate_call(f->name, f->args.size())) {
      for (const sql::Expr& a : f->args)
        if (sql::expr_contains_aggregate(a, true)) return ScalarKind::NotApplicable;
      if (f->filter && sql::expr_contains_aggregate(**f->filter, true)) return ScalarKind::NotApplicable;
      // COUNT is kept apart because a key without rows gives 0, while the other aggregates give
      // NULL.
      return f->name == "COUNT" ? ScalarKind::Count : ScalarKind::Aggregate;
    }
  }
  // An aggregate inside a larger expression, such as COUNT(*) + 1, is refused: over no rows it is
  // 1, which the single default for missing keys cannot express. DISTINCT could merge several rows
  // of a key into one, which the lookup would not notice.
  if (sub.distinct || sql::expr_contains_aggregate(e, true)) return ScalarKind::NotApplicable;
  return ScalarKind::Plain;
}

// Reads in.table without a test, so it is only for a source that is a catalog table; the scalar
// strategy ensures this by not allowing views.
bool limit_keeps_unique_row(const sql::SelectStmt& sub, const Inner& in) {
  // Only integer literals count as known. A parameter or an expression gives none, and the check
  // below then refuses the subquery.
  const auto literal = [](const std::optional<sql::Box<sql::Expr>>& e) -> std::optional<std::int64_t> {
    if (!e) return std::nullopt;
    const auto* l = (*e)->as<sql::ex::Literal>();
    if (!l || !l->value.is(sql::ValueTag::Integer)) return std::nullopt;
    return l->value.i64_unchecked();
  };
  const std::optional<std::int64_t> limit = literal(sub.limit), offset = literal(sub.offset);
  // LIMIT 1 and LIMIT 5 OFFSET 0 go on to the key check; LIMIT 0 and OFFSET 1 are refused, since
  // either could remove the key's only row.
  if ((sub.limit && (!limit || *limit < 1)) || (sub.offset && (!offset || *offset != 0))) return false;
  if (in.table->primary_key.empty()) return false;
  // Each primary key column needs a pair of its own. With a key of (a, b) and a pair on a alone,
  // one outer key could still find several rows.
  for (std::uint16_t key : in.table->primary_key) {
    bool covered = false;
    for (const CorrelationPair& p : in.split.pairs)
      covered = covered || (p.inner == key && p.collation == in.table->columns[key].collation);
    if (!covered) return false;
  }
  return true;
}

// One value per outer row of a correlated scalar subquery run once (grouped
// by the pair columns for aggregates); none when no strategy applies, or
// when some row's key finds several rows (left to per-row evaluation).
Result<std::optional<std::vector<sql::Value>>, sql::SqlError> scalar_values_of(const DecorrelationContext& ctx,
                                                                              const sql::SelectStmt& sub,
                                                                              const NamedColumns& outer,
                                                                              const std::vector<Row>& rows) {
  using Out = std::optional<std::vector<sql::Value>>;
  std::optional<Inner> src = VIDU_TRY(inner_source(ctx, sub, outer, true));
  if (!src || !src->split.correlated.empty()) return Out();
  const ScalarKind kind = scalar_kind(sub, outer, src->names);
  if (kind == ScalarKind::NotApplicable) return Out();
  const bool grouped = kind != ScalarKind::Plain;
  // LIMIT n >= 1 without OFFSET changes nothing when the pairs cover the
  // primary key under its own collations: a key then has at most one row.
  const bool limited = sub.limit || sub.offset;
  if (limited && (grouped || !limit_keeps_unique_row(sub, *src))) return Out();
  // The groups form under the inner column's collation; a key compared
  // under another one could match several groups or split one.
  if (grouped)
    for (const CorrelationPair& p : src->split.pairs)
      if (p.collation != src->columns()[p.inner].collation) return Out();

  std::vector<sql::SelectItem> items = key_items(*src);
  items.push_back(sub.columns[0]);
  items.back().alias.reset();
  std::optional<SourceLayout> built = VIDU_TRY(run_build(ctx, build_block(sub, *src, std::move(items), grouped)));
  if (!built) return Out();
  const std::vector<Row>& groups = built->rows;
  const std::size_t n = src->split.pairs.size();
  const KeyIndex index = VIDU_TRY(build_key_index(groups, leading_key_columns(*src), nullptr, ctx.cancel));
  // The value for an outer row whose key was not found, including a key that holds a NULL.
  const sql::Value empty = kind == ScalarKind::Count ? sql::Value::integer(0) : sql::Value::null();

  const std::vector<std::uint32_t> positions = outer_positions(*src);
  std::vector<sql::Value> values;
  values.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % kPoll == 0) VIDU_TRY(sql::poll_token(ctx.cancel));
    const Row key = extract_key_values(rows[i], positions);
    const std::vector<std::uint32_t> matches = VIDU_TRY(find_matching_rows(index, groups, key, ctx.cancel));
    if (matches.empty()) {
      values.push_back(empty);
    } else if (matches.size() == 1 || limited) {
      // The value follows the n key columns. With one pair and COUNT groups (1, 3) and (2, 5), an
      // outer key of 2 reads 5, while a key of 9 has no group and got 0 above.
      values.push_back(groups[matches[0]][n]);
    } else {
      // Several rows for a key: per-row evaluation decides, so the error
      // comes only for a row the statement keeps (a later filter may drop
      // this one), and an aggregate's groups are not split.
      return Out();
    }
  }
  VIDU_TRY(sql::poll_token(ctx.cancel));
  return Out(std::move(values));
}

Result<bool, sql::SqlError> try_scalar(const DecorrelationContext& ctx, const sql::ex::BinaryOp& op,
                                       const NamedColumns& outer, const OuterEval& ev, std::vector<Row>& rows) {
  // The left side is evaluated through OuterEval as well, which cannot run a subquery.
  if (sql::contains_subquery(*op.left)) return false;
  const sql::SelectStmt& sub = *op.right->as<sql::ex::ScalarSubquery>()->subquery;
  std::optional<std::vector<sql::Value>> values = VIDU_TRY(scalar_values_of(ctx, sub, outer, rows));
  if (!values) return false;
  // The values were computed for the rows as they stood before filtering. The counter relies on
  // keep_rows calling the test once per row in the original order; otherwise values would pair
  // with the wrong rows.
  std::size_t next = 0;
  VIDU_TRY(keep_rows(rows, ctx.cancel, [&](const Row& row) -> Result<bool, sql::SqlError> {
    // The subquery is replaced by its value and the ordinary evaluator applies the operator, so
    // `o.x > (SELECT ...)` with value 5 is tested as `o.x > 5`. Each value is moved out, as it is
    // needed only once.
    const sql::Expr test = sql::make_binary(*op.left, op.op, sql::make_literal(std::move((*values)[next++])));
    return filter_passes(VIDU_TRY(ev(test, row)));
  }));
  return true;
}

}  // namespace

Result<std::optional<sql::Expr>, sql::SqlError> eval_correlated_subquery(const DecorrelationContext& ctx,
                                                                         const sql::Expr& where,
                                                                         const NamedColumns& outer,
                                                                         std::vector<Row>& rows) {
  VIDU_TRY(sql::poll_token(ctx.cancel));
  const OuterEval ev{eval::build_column_scope(outer.columns), ctx.runner.parameters(), ctx.cancel};
  std::vector<sql::Expr> rest;
  for (const sql::Expr* c : plan::split_conjuncts(where)) {
    bool applied = false;
    // Only a scalar subquery on the right of the operator is recognised; one on the left falls
    // through to the returned rest.
    if (const auto* b = c->as<sql::ex::BinaryOp>(); b && b->right->is<sql::ex::ScalarSubquery>())
      applied = VIDU_TRY(try_scalar(ctx, *b, outer, ev, rows));
    else if (const auto* in = c->as<sql::ex::InSubquery>())
      applied = VIDU_TRY(apply_probe(VIDU_TRY(build_in(ctx, *in, outer, ev)), ctx.cancel, rows));
    else if (const auto* ex = c->as<sql::ex::Exists>())
      applied = VIDU_TRY(apply_probe(VIDU_TRY(build_exists(ctx, *ex, outer)), ctx.cancel, rows));
    // Declined conjuncts keep their relative order: from `a AND b AND c` with b applied, the
    // result is `a AND c`.
    if (!applied) rest.push_back(*c);
  }
  VIDU_TRY(sql::poll_token(ctx.cancel));
  return and_fold(std::move(rest));
}

Result<std::unique_ptr<ConjunctProbe>, sql::SqlError> build_conjunct_probe(const DecorrelationContext& ctx,
                                                                           const sql::Expr& conjunct,
                                                                           const NamedColumns& outer) {
  // Scalar comparisons get no probe here, because their strategy computes values for a whole set
  // of rows, not for one row at a time.
  if (const auto* in = conjunct.as<sql::ex::InSubquery>())
    return build_in(ctx, *in, outer, OuterEval{eval::build_column_scope(outer.columns), ctx.runner.parameters(), ctx.cancel});
  if (const auto* ex = conjunct.as<sql::ex::Exists>()) return build_exists(ctx, *ex, outer);
  return std::unique_ptr<ConjunctProbe>();
}

}  // namespace viduvurar::exec

namespace viduvurar::exec {

Result<std::vector<sql::ColumnDef>, sql::SqlError> precompute_scalar_items(const DecorrelationContext& ctx,
                                                                          sql::SelectStmt& block,
                                                                          const NamedColumns& outer,
                                                                          std::vector<Row>& rows) {
  std::vector<sql::ColumnDef> added;
  // This check comes before any item is rewritten, so returning here leaves both the block and the
  // rows unchanged.
  for (const sql::SelectItem& item : block.columns)
    if (item.kind != sql::SelectItem::Kind::Expr) return added;  // "*" would show the value columns
  const std::size_t width = outer.columns.size();
  std::vector<std::vector<sql::Value>> columns;
  for (sql::SelectItem& item : block.columns) {
    // The subquery must be the entire item; one nested in a larger expression is left for normal
    // evaluation.
    const auto* sq = (*item.expr)->as<sql::ex::ScalarSubquery>();
    if (!sq) continue;
    std::optional<std::vector<sql::Value>> values = VIDU_TRY(scalar_values_of(ctx, *sq->subquery, outer, rows));
    if (!values) continue;
    // The output name is taken from the expression's text before that expression is replaced, or
    // the result column would be named after the internal read.
    if (!item.alias) item.alias = sql::expr_to_sql(**item.expr);
    // Only accepted items take a position. With a width of 4, the first accepted item reads column
    // 4 and the next 5, even if a declined item stands between them.
    const std::uint64_t at = width + added.size();
    item.expr = sql::Box<sql::Expr>(sql::Expr{sql::ex::InputRef{at, std::nullopt}});
    sql::ColumnDef c;
    // The leading control character sets the name apart from ordinary column names, and the
    // counter keeps the added names distinct.
    c.name = "\x01value " + std::to_string(added.size());
    c.position = static_cast<std::uint16_t>(at);
    added.push_back(std::move(c));
    columns.push_back(std::move(*values));
  }
  if (added.empty()) return added;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % kPoll == 0) VIDU_TRY(sql::poll_token(ctx.cancel));
    Row& row = rows[i];
    std::vector<sql::Value> values;
    values.reserve(columns.size());
    // Turns the per-item vectors into the values of one row. columns[k] belongs to added[k], so
    // the order matches the positions the items now read.
    for (std::vector<sql::Value>& c : columns) values.push_back(std::move(c[i]));
    // Inserting at the layout's width pushes trailing entries back: a row of 4 columns plus an
    // identity gets its value at 4 and the identity at 5. The minimum keeps the iterator within a
    // row shorter than the layout.
    row.insert(row.begin() + static_cast<std::ptrdiff_t>(std::min(width, row.size())),
               std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
  }
  VIDU_TRY(sql::poll_token(ctx.cancel));
  return added;
}

}  // namespace viduvurar::exec

namespace viduvurar::exec {

// Entry i of the result belongs to rows[i]. Nothing is filtered here, so applying the values is
// left to the caller.
Result<std::optional<std::vector<sql::Value>>, sql::SqlError> correlated_scalar_values(const DecorrelationContext& ctx,
                                                                                      const sql::SelectStmt& sub,
                                                                                      const NamedColumns& outer,
                                                                                      const std::vector<Row>& rows) {
  return scalar_values_of(ctx, sub, outer, rows);
}

}  // namespace viduvurar::exec
