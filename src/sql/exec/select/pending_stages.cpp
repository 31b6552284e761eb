#include "sql/exec/select/pending_stages.hpp"

#include <algorithm>
#include <unordered_set>

#include "sql/exec/select/correlated_filter.hpp"
#include "sql/exec/select/subquery_rewrite.hpp"

#include "sql/eval/column_scope.hpp"
#include "sql/exec/insert/execute_insert.hpp"
#include "sql/exec/mutate/delete.hpp"
#include "sql/exec/mutate/update.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec {

namespace {

void add_name(std::unordered_set<std::string>& names, std::string_view name) {
  if (!name.empty()) names.insert(eval::to_ascii_lowercase(name));
}

// The qualifiers a block's own FROM and JOIN items answer to.
std::unordered_set<std::string> own_qualifiers(const sql::SelectStmt& s) {
  std::unordered_set<std::string> names;
  // An alias hides the table's own name.
  add_name(names, s.from_alias ? *s.from_alias : s.from);
  if (s.from_subquery) add_name(names, (*s.from_subquery)->alias);
  for (const sql::JoinClause& j : s.joins) {
    add_name(names, j.table.alias ? *j.table.alias : j.table.name);
    if (j.subquery) add_name(names, (*j.subquery)->alias);
  }
  return names;
}

bool reads_foreign_qualifier(const sql::SelectStmt& sub) {
  const std::unordered_set<std::string> own = own_qualifiers(sub);
  bool found = false;
  const sql::ExprVisitor test = [&](const sql::Expr& e) {
    if (const auto* q = e.as<sql::ex::QualifiedColumn>())
      if (!own.count(eval::to_ascii_lowercase(q->table))) found = true;
  };
  sql::walk_select_exprs(sub, [&](const sql::Expr& slot) { sql::walk_expr(slot, test); });
  return found;
}

// Every subquery block directly inside an expression (not inside another subquery).
template <class Visit>
void for_each_subquery(const sql::Expr& e, Visit&& visit) {
  sql::walk_expr(
      e,
      [&](const sql::Expr& x) {
        if (const auto* in = x.as<sql::ex::InSubquery>()) visit(*in->subquery);
        if (const auto* ex = x.as<sql::ex::Exists>()) visit(*ex->subquery);
        if (const auto* sq = x.as<sql::ex::ScalarSubquery>()) visit(*sq->subquery);
        if (const auto* q = x.as<sql::ex::Quantified>())
          if (q->right.is_subquery()) visit(*std::get<0>(q->right.node));
      },
      false);
}

template <class Visit>
void for_each_block_subquery(const sql::SelectStmt& s, Visit&& visit) {
  auto opt = [&](const std::optional<sql::Box<sql::Expr>>& e) {
    if (e) for_each_subquery(**e, visit);
  };
  opt(s.where_clause);
  opt(s.having);
  for (const sql::SelectItem& item : s.columns)
    if (item.kind == sql::SelectItem::Kind::Expr) for_each_subquery(**item.expr, visit);
  for (const sql::OrderByItem& o : s.order_by) for_each_subquery(*o.expr, visit);
  for (const sql::Expr& g : s.group_by) for_each_subquery(g, visit);
  for (const sql::JoinClause& j : s.joins) opt(j.on_clause);
}
}  // namespace

Result<QueryResult, sql::SqlError> apply_correlated_filter(const sql::SelectStmt& block, std::vector<Row> rows,
                                                           std::span<const sql::ColumnDef> layout,
                                                           SubqueryRunner& runner, const CancelToken* cancel) {
  if (!query_has_subquery(block)) {
    PipelineInput in;
    in.columns = layout;
    in.stmt = &block;
    in.width = layout.size();
    in.cancel = cancel;
    return run_select_pipeline(std::move(rows), in);
  }
  // A joined layout names its columns "qualifier.column"; a single table's
  // columns answer to the FROM item's alias, else its name.
  OuterLayout outer;
  outer.columns = layout;
  const bool joined = std::any_of(layout.begin(), layout.end(), [](const sql::ColumnDef& c) {
    return c.name.find('.') != std::string::npos;
  });
  if (!joined) {
    if (block.from_alias) outer.qualifiers.push_back(eval::to_ascii_lowercase(*block.from_alias));
    else if (!block.from.empty()) outer.qualifiers.push_back(eval::to_ascii_lowercase(block.from));
    else if (block.from_subquery) outer.qualifiers.push_back(eval::to_ascii_lowercase((*block.from_subquery)->alias));
  }
  return run_correlated_filter(block, std::move(rows), outer, runner, cancel);
}
bool block_reads_outer_qualifier(const sql::SelectStmt& block) {
  bool correlated = false;
  for_each_block_subquery(block, [&](const sql::SelectStmt& sub) {
    if (!correlated) correlated = reads_foreign_qualifier(sub);
  });
  return correlated;
}

Result<bool, sql::SqlError> block_has_correlated_subquery(const catalog::Catalog&, const SharedNameMap&,
                                                          const sql::SelectStmt& block, const sql::TableSchema&) {
  // Until the correlated paths land, a subquery counts as correlated when it
  // names a column through a qualifier that none of its own FROM or JOIN
  // items carries (a nested query's own qualifiers count too, erring towards
  // refusal). Such a block is refused by name instead of being run with the
  // outer reference resolved against the subquery's own sources.
  bool correlated = false;
  for_each_block_subquery(block, [&](const sql::SelectStmt& sub) {
    if (!correlated) correlated = reads_foreign_qualifier(sub);
  });
  return correlated;
}
Result<bool, sql::SqlError> rewrite_outer_refs(const catalog::Catalog&, const SharedNameMap&, const sql::Expr& e,
                                               std::span<const SourceNames>, const CancelToken*) {
  // The same test as block_has_correlated_subquery, over one expression.
  bool correlated = false;
  for_each_subquery(e, [&](const sql::SelectStmt& sub) {
    if (!correlated) correlated = reads_foreign_qualifier(sub);
  });
  return correlated;
}
Result<BodyResult, sql::SqlError> run_insert_body(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                  const sql::InsertStmt& stmt, const SharedNameMap& named) {
  insert::InsertOutcome out = VIDU_TRY(insert::execute_insert(txn, catalog, stmt, {}, nullptr, &named));
  if (out.returning) return BodyResult::of(std::move(*out.returning));
  return BodyResult::count(out.rows);
}
namespace {
BodyResult body_of(WriteOutcome out) {
  if (out.returning) return BodyResult::of(std::move(*out.returning));
  return BodyResult::count(out.count);
}
}  // namespace
Result<BodyResult, sql::SqlError> run_update_body(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                  const sql::UpdateStmt& stmt) {
  return body_of(VIDU_TRY(execute_update(txn, catalog, stmt)));
}
Result<BodyResult, sql::SqlError> run_delete_body(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                  const sql::DeleteStmt& stmt) {
  return body_of(VIDU_TRY(execute_delete(txn, catalog, stmt)));
}

}  // namespace viduvurar::exec
