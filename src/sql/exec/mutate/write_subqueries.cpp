#include "sql/exec/mutate/write_subqueries.hpp"

#include "sql/catalog/names.hpp"
#include "sql/exec/select/expression_rewrite.hpp"
#include "sql/exec/select/nested_queries.hpp"
#include "sql/translate/classify.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec {

namespace {

bool subquery_under_case_or_coalesce(const sql::Expr& e) {
  bool found = false;
  sql::walk_expr(
      e,
      [&](const sql::Expr& node) {
        if (found || !(node.is<sql::ex::Case>() || node.is<sql::ex::Coalesce>())) return;
        found = sql::contains_subquery(node);
      },
      false);
  return found;
}

Result<sql::Expr, sql::SqlError> rewrite_one(const sql::Expr& e, const char* where_it_is, catalog::Catalog& catalog,
                                             const SharedNameMap& named, const OuterSource& outer,
                                             SubqueryRunner& runner) {
  if (!sql::contains_subquery(e)) return e;
  if (subquery_under_case_or_coalesce(e) || VIDU_TRY(subquery_refers_outer_scope(catalog, named, e, outer)))
    return Err{sql::SqlError::unsupported(std::string("correlated subqueries in the ") + where_it_is +
                                          " of UPDATE and DELETE")};
  return rewrite_expression(e, runner);
}

}  // namespace

Result<RewrittenWrite, sql::SqlError> rewrite_write_subqueries(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                               const sql::TableSchema& table,
                                                               std::string_view written, const sql::Expr* where,
                                                               std::span<const sql::Assignment> set_list) {
  RewrittenWrite out;
  const SharedNameMap named;
  const OuterSource outer{table.name, catalog::fold_name(written), &table.columns};
  WriteTxnSubqueries runner(txn, catalog, named);
  if (where) out.where = VIDU_TRY(rewrite_one(*where, "WHERE", catalog, named, outer, runner));
  out.set_list.reserve(set_list.size());
  for (const sql::Assignment& a : set_list)
    out.set_list.push_back(
        sql::Assignment{a.column, VIDU_TRY(rewrite_one(a.value, "SET", catalog, named, outer, runner))});
  return out;
}

}  // namespace viduvurar::exec
