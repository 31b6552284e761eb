/*
 * Decides whether a block can go to a full-text stage and finds its index path, and resolves
 * column references for such stages. The shape test reads only the block and the schema, so
 * full_text_stage_path runs it before it asks the view or the planner anything.
 */
#include "sql/exec/select/stage_shape.hpp"

#include "sql/exec/scan/inverted_scan.hpp"
#include "sql/interruptible_sort.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/plan/expr_facts.hpp"
#include "sql/plan/planner.hpp"

namespace viduvurar::exec {

bool full_text_stage_shape(const sql::SelectStmt& s, const sql::TableSchema& table) {
  if (!s.joins.empty() || !s.group_by.empty() || s.distinct || s.having || s.from_subquery || s.from_json_table ||
      s.from_args || !s.where_clause)
    return false;
  // Only a WHERE of one @@ can be served, and only with an inverted index.
  const auto* match = (*s.where_clause)->as<sql::ex::BinaryOp>();
  // The @@ must be the top of the WHERE: a @@ b AND c has AND there and is refused.
  if (!match || match->op != sql::BinOp::JsonPathMatch) return false;
  bool inverted = false;
  for (const sql::IndexSchema& ix : table.indexes) inverted = inverted || ix.kind.inverted;
  if (!inverted) return false;
  for (const sql::SelectItem& item : s.columns)
    if (item.kind == sql::SelectItem::Kind::Expr && item.expr && plan::expr_contains_window_function(**item.expr))
      return false;
  return true;
}

Result<std::optional<plan::InvertedScan>, sql::SqlError> full_text_stage_path(RunView txn,
                                                                             const sql::TableSchema& table,
                                                                             const sql::SelectStmt& s) {
  if (sql::token_tripped(txn.cancel().get())) return Err{sql::SqlError::interrupted()};
  // The shape is tested first, so the view is asked about its index trees only for a block that
  // could use them.
  if (!full_text_stage_shape(s, table) || !inverted_index_readable(txn)) return std::optional<plan::InvertedScan>();
  plan::AccessPath planned =
      plan::plan_access_path(table, s.where_clause->get(), true, txn.params);
  // The planner may still choose another kind of path; the block then gets none.
  auto* path = std::get_if<plan::InvertedScan>(&planned);
  if (!path) return std::optional<plan::InvertedScan>();
  return std::optional<plan::InvertedScan>(std::move(*path));
}

// The pointer leads into `e` and is valid only as long as that expression is.
const std::string* column_ref_name(const sql::Expr& e) noexcept {
  if (const auto* c = e.as<sql::ex::Column>()) return &c->name;
  if (const auto* q = e.as<sql::ex::QualifiedColumn>()) return &q->column;
  return nullptr;
}

std::optional<std::size_t> primary_key_ordinal(const sql::Expr& e, const sql::TableSchema& table) {
  const std::optional<std::uint16_t> col = plan::column_reference(e, table);
  if (!col) return std::nullopt;
  // The result is the place in the key, not in the table: with primary_key {3, 1}, column 1 gives
  // 1.
  for (std::size_t i = 0; i < table.primary_key.size(); ++i)
    if (table.primary_key[i] == *col) return i;
  return std::nullopt;
}

}  // namespace viduvurar::exec
