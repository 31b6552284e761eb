/*
 * Evaluates the CTEs of a WITH clause in order into a growing map of named results, returned once
 * all have succeeded. Under RECURSIVE, a body that reads its own name gets an anchor run and then
 * a loop; other bodies go to the executor once. The loop has two forms over one Recursion state: a
 * fast one evaluates expressions directly on the tail of the result, and a general one rebinds the
 * CTE's name to a new working table and calls the executor. Both end when a run keeps no row and
 * share the same iteration limit.
 */
#include "sql/exec/select/cte.hpp"

#include <optional>

#include "sql/eval/run_parameters.hpp"
#include "sql/eval/column_binding.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/exec/select_without_from.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

using sql::SqlError;

bool is_dml(const sql::SelectBody& body) {
  return body.as<sql::InsertStmt>() || body.as<sql::UpdateStmt>() || body.as<sql::DeleteStmt>();
}

// The CTE's column names: its aliases when given (their count must match),
// else the body's names.
Result<std::vector<std::string>, SqlError> cte_column_names(const sql::CteDefinition& cte,
                                                            std::vector<std::string> body_columns) {
  if (cte.column_aliases.empty()) return body_columns;
  if (cte.column_aliases.size() != body_columns.size())
    return Err{SqlError::cte_column_alias_mismatch(cte.name, cte.column_aliases.size(), body_columns.size())};
  return cte.column_aliases;
}

// A recursive term that the fast path evaluates row by row.
const sql::SelectStmt* fast_path_term(const sql::SelectBody& right, std::string_view name) {
  const auto* s = right.as<sql::SelectStmt>();
  // The fast path puts only the CTE's own columns in scope, so a term that reads from elsewhere,
  // joins or holds a subquery must return null here and go to run_general.
  if (!s || !sql::ascii_iequals(s->from, name)) return nullptr;
  if (!s->joins.empty() || !s->group_by.empty() || s->distinct || s->having || s->limit || s->offset ||
      !s->order_by.empty() || block_has_subquery(*s))
    return nullptr;
  // Table-function arguments or JSON_TABLE make it another source.
  if (s->from_args || s->from_json_table) return nullptr;
  return s;
}

// The state of one recursive CTE while it is evaluated.
struct Recursion {
  const sql::CteDefinition& cte;
  std::vector<std::string> columns;
  std::vector<sql::Collation> collations;
  // Holds the anchor rows first, then the kept rows of each run in the order they were produced.
  std::vector<Row> result;
  // Empty under UNION ALL, where every produced row is kept.
  std::optional<DistinctSet> seen;
  std::uint64_t iterations = 0;
  std::span<const sql::Value> params;  // the run's
  const CancelToken* cancel = nullptr;

  // Keeps the rows new to the seen-set (all rows without one), in order.
  Result<void, SqlError> keep_new(std::vector<Row>& rows) {
    if (!seen) return {};
    // Compacts in place: if the set holds a and the rows are b, a, c, then b stays in slot 0, c
    // moves to slot 1 and the list is cut to 2. The test of kept against i avoids moving a row
    // onto itself.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      VIDU_TRY(poll_row(i, cancel));
      if (distinct_set_insert(*seen, rows[i])) {
        if (kept != i) rows[kept] = std::move(rows[i]);
        ++kept;
      }
    }
    truncate_rows(rows, kept);
    return {};
  }

  // Counts a run that added rows; the 10,000th such run fails.
  Result<void, SqlError> count_run() {
    if (iterations == kMaxRecursiveIterations - 1)
      return Err{SqlError::recursive_cte_max_iterations(cte.name, kMaxRecursiveIterations)};
    ++iterations;
    return {};
  }

  Result<void, SqlError> run_fast(const sql::SelectStmt& term);
  Result<void, SqlError> run_general(const sql::SelectBody& term, const SharedNameMap& accumulated,
                                     const CteBodyExecutor& executor);
};

Result<void, SqlError> Recursion::run_fast(const sql::SelectStmt& term) {
  std::size_t produced = 0;
  // A star item stands for all the CTE's columns. Over a one-column CTE, SELECT *, n + 1 produces
  // 2 against 1 and fails before any row is evaluated.
  for (const sql::SelectItem& item : term.columns) produced += item.kind == sql::SelectItem::Kind::Expr ? 1 : columns.size();
  if (produced != columns.size()) return Err{SqlError::compound_column_count_mismatch(columns.size(), produced)};

  std::vector<sql::ColumnDef> defs(columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    defs[i].name = columns[i];
    defs[i].position = static_cast<std::uint16_t>(i);
    defs[i].collation = i < collations.size() ? collations[i] : sql::Collation::Binary;
  }
  const eval::ColumnScope scope = eval::build_column_scope(defs);
  // Column references resolved to positions once, not by name on every row.
  std::optional<sql::Expr> where;
  if (term.where_clause) where = eval::bind_column_positions(**term.where_clause, scope);
  // One entry per select item; an empty entry marks a star, which copies the whole input row.
  std::vector<std::optional<sql::Expr>> items;
  items.reserve(term.columns.size());
  for (const sql::SelectItem& item : term.columns)
    items.push_back(item.kind == sql::SelectItem::Kind::Expr
                        ? std::optional<sql::Expr>(eval::bind_column_positions(**item.expr, scope))
                        : std::nullopt);

  // Each run reads the rows the previous one added, result[begin, end), and
  // appends its new rows behind them.
  std::size_t begin = 0;
  // With anchor row 1 and the term n + 1 WHERE n < 3, the range goes from [0,1) to [1,2) to [2,3).
  // The third run filters out row 3, adds nothing and ends the loop with 1, 2, 3.
  std::size_t end = result.size();
  for (;;) {
    VIDU_TRY(sql::poll_token(cancel));
    // Only an empty anchor gets here with an empty range, since later passes return below when
    // nothing was added.
    if (begin == end) return {};
    // A run adds at most one row per row it reads, so `in` is never moved.
    reserve_more(result, end - begin);
    // The bound is fixed for the run, so rows appended meanwhile wait for the next one.
    for (std::size_t i = begin; i < end; ++i) {
      VIDU_TRY(poll_row(i - begin, cancel));
      const Row& in = result[i];
      const eval::RowContext rc = eval::row_context(scope, in, params, cancel);
      const eval::EvalContext ctx{rc, nullptr};
      if (where && !filter_passes(VIDU_TRY(eval::eval_expr(*where, ctx)))) continue;
      Row out;
      out.reserve(columns.size());
      for (const std::optional<sql::Expr>& item : items) {
        if (item) {
          out.push_back(VIDU_TRY(eval::eval_expr(*item, ctx)));
        } else {
          extend_with_clones(out, in);
        }
      }
      // Checked before the append, so a row repeated within the same run is dropped too.
      if (seen && !distinct_set_insert(*seen, out)) continue;
      result.push_back(std::move(out));
    }
    if (result.size() == end) return {};
    begin = end;
    end = result.size();
    VIDU_TRY(count_run());
  }
}

Result<void, SqlError> Recursion::run_general(const sql::SelectBody& term, const SharedNameMap& accumulated,
                                              const CteBodyExecutor& executor) {
  SharedNameMap iteration = clone_shared_name_map(accumulated);
  // The first working table is a clone of the anchor rows, because result must keep its own for
  // the final answer.
  shared_name_map_insert(iteration, cte.name,
                         intermediate_result_new(columns, VIDU_TRY(clone_rows(result, cancel)), collations));
  for (;;) {
    VIDU_TRY(sql::poll_token(cancel));
    const SharedResult working = lookup_by_name(iteration, cte.name);
    if (!working || working->rows.empty()) return {};
    CteBody run = VIDU_TRY(executor(term, iteration));
    // Tested before the empty check, so a term with the wrong number of columns fails even when it
    // yields no rows.
    if (run.columns.size() != columns.size())
      return Err{SqlError::compound_column_count_mismatch(columns.size(), run.columns.size())};
    if (run.rows.empty()) return {};
    VIDU_TRY(keep_new(run.rows));
    // A second check is needed because a run may produce rows that were all seen before; that ends
    // a cycle under UNION.
    if (run.rows.empty()) return {};
    reserve_more(result, run.rows.size());
    for (std::size_t i = 0; i < run.rows.size(); ++i) {
      VIDU_TRY(poll_row(i, cancel));
      // Copied, not moved: the same rows become the next working table below.
      result.push_back(run.rows[i]);
    }
    VIDU_TRY(sql::poll_token(cancel));
    shared_name_map_insert(iteration, cte.name, intermediate_result_new(columns, std::move(run.rows), collations));
    VIDU_TRY(count_run());
  }
}

Result<SharedResult, SqlError> evaluate_recursive(const sql::CteDefinition& cte, const SharedNameMap& accumulated,
                                                  std::span<const sql::Value> params, const CancelToken* cancel,
                                                  const CteBodyExecutor& executor) {
  VIDU_TRY(sql::poll_token(cancel));
  const auto* compound = cte.body.as<sql::CompoundSelect>();
  // Rejected before the anchor runs, so a self-reading body that is not a UNION executes nothing.
  if (!compound || compound->op != sql::SetOperator::Union) return Err{SqlError::recursive_cte_no_union(cte.name)};

  // The CTE's own name is not bound yet, so the anchor is given just the enclosing names and the
  // earlier CTEs.
  CteBody anchor = VIDU_TRY(executor(*compound->left, accumulated));
  std::vector<std::string> columns = VIDU_TRY(cte_column_names(cte, std::move(anchor.columns)));
  Recursion r{cte, std::move(columns), std::move(anchor.collations), std::move(anchor.rows), std::nullopt, 0, params, cancel};
  if (!compound->all) {
    r.seen.emplace(r.collations, r.result.size());
    for (std::size_t i = 0; i < r.result.size(); ++i) {
      VIDU_TRY(poll_row(i, cancel));
      // The insert's answer is ignored on purpose: anchor duplicates stay in the result, and the
      // set only has to know their values.
      distinct_set_insert(*r.seen, r.result[i]);
    }
  }
  if (const sql::SelectStmt* term = fast_path_term(*compound->right, cte.name)) {
    VIDU_TRY(r.run_fast(*term));
  } else {
    VIDU_TRY(r.run_general(*compound->right, accumulated, executor));
  }
  VIDU_TRY(sql::poll_token(cancel));
  return intermediate_result_new(std::move(r.columns), std::move(r.result), std::move(r.collations));
}

}  // namespace

bool cte_body_references_name(const sql::SelectBody& body, std::string_view name) {
  if (const auto* c = body.as<sql::CompoundSelect>())
    return cte_body_references_name(*c->left, name) || cte_body_references_name(*c->right, name);
  const auto* s = body.as<sql::SelectStmt>();
  // Data-modifying bodies end here as not self-reading.
  if (!s) return false;
  if (sql::ascii_iequals(s->from, name)) return true;
  for (const sql::JoinClause& j : s->joins)
    if (sql::ascii_iequals(j.table.name, name)) return true;
  return false;
}

Result<SharedNameMap, SqlError> execute_cte(std::span<const sql::CteDefinition> ctes, bool recursive,
                                            const SharedNameMap& enclosing, std::span<const sql::Value> params,
                                            const CancelToken* cancel, const CteBodyExecutor& executor) {
  VIDU_TRY(sql::poll_token(cancel));
  // All bodies are checked before the first one runs, and a data-modifying body is refused under
  // RECURSIVE even if it does not read its own name.
  if (recursive)
    for (const sql::CteDefinition& cte : ctes)
      if (is_dml(cte.body))
        return Err{SqlError::unsupported("Recursive self-references in data-modifying statements are not allowed")};

  SharedNameMap accumulated = clone_shared_name_map(enclosing);
  for (const sql::CteDefinition& cte : ctes) {
    VIDU_TRY(sql::poll_token(cancel));
    SharedResult bound;
    // RECURSIVE alone does not start the loop; a body that does not read its own name takes the
    // single-run path.
    if (recursive && cte_body_references_name(cte.body, cte.name)) {
      bound = VIDU_TRY(evaluate_recursive(cte, accumulated, params, cancel, executor));
    } else {
      CteBody body = VIDU_TRY(executor(cte.body, accumulated));
      std::vector<std::string> names = VIDU_TRY(cte_column_names(cte, std::move(body.columns)));
      bound = intermediate_result_new(std::move(names), std::move(body.rows), std::move(body.collations));
    }
    // Bound after its body has run, so a later CTE sees it while its own body saw any earlier
    // binding of that name.
    shared_name_map_insert(accumulated, cte.name, std::move(bound));
  }
  return accumulated;
}

}  // namespace viduvurar::exec
