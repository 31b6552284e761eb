#include "sql/exec/select/query_bodies.hpp"

#include <fmt/format.h>

#include "sql/catalog/schema_lookup.hpp"
#include "sql/convert/cast.hpp"
#include "sql/exec/select/scan_limit.hpp"
#include "sql/exec/select/compound.hpp"
#include "sql/exec/select/cte.hpp"
#include "sql/exec/select/dispatch.hpp"
#include "sql/exec/select/expression_rewrite.hpp"
#include "sql/exec/select/pending_stages.hpp"
#include "sql/exec/select/subquery_rewrite.hpp"

namespace viduvurar::exec {

namespace {

sql::SqlError count_mismatch(std::size_t expected, std::size_t got) {
  return sql::SqlError::invalid_value(
      fmt::format("INSERT ... SELECT column count mismatch: expected {}, got {}", expected, got));
}

QueryResult result_or_empty(BodyResult r) {
  if (r.result) return std::move(*r.result);
  return QueryResult{};
}

}  // namespace

Result<BodyResult, sql::SqlError> run_with_ctes(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                const sql::SelectQuery& query, const SharedNameMap& named) {
  if (query.ctes.empty()) return run_query_body(txn, catalog, query.body, named);
  const catalog::CatalogSchemaLookup schema(catalog);
  const bool none = ctes_need_no_rows(query);
  const CteBodyExecutor run_item = [&](const sql::SelectBody& body,
                                       const SharedNameMap& scope) -> Result<CteBody, sql::SqlError> {
    QueryResult r =
        result_or_empty(VIDU_TRY(run_query_body(txn, catalog, none ? without_rows(body) : body, scope)));
    std::vector<sql::Collation> collations = body_output_collations(schema, scope, body, r.names.size());
    return CteBody{std::move(r.names), std::move(r.rows), std::move(collations)};
  };
  const CancelTokenRef token = txn.cancel();
  const SharedNameMap scope = VIDU_TRY(execute_cte(query.ctes, query.recursive, named, token.get(), run_item));
  return run_query_body(txn, catalog, query.body, scope);
}

Result<BodyResult, sql::SqlError> run_with_ctes_fresh(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                      const sql::SelectQuery& query) {
  const SharedNameMap empty;
  return run_with_ctes(txn, catalog, query, empty);
}

Result<BodyResult, sql::SqlError> run_query_body(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                 const sql::SelectBody& body, const SharedNameMap& named) {
  if (const auto* s = body.as<sql::SelectStmt>())
    return BodyResult::of(VIDU_TRY(execute_select_in_write_txn(txn, catalog, *s, named)));
  if (const auto* c = body.as<sql::CompoundSelect>()) {
    if (counts_hold_subquery(c->limit, c->offset)) {
      sql::CompoundSelect counted = *c;
      VIDU_TRY(evaluate_count_subqueries(counted.limit, counted.offset, [&](const sql::SelectStmt& block) {
        return execute_select_in_write_txn(txn, catalog, block, named);
      }));
      return run_query_body(txn, catalog, sql::SelectBody{sql::Box<sql::CompoundSelect>(std::move(counted))}, named);
    }
    const bool none = limit_is_zero(c->limit);
    QueryResult left =
        result_or_empty(VIDU_TRY(run_query_body(txn, catalog, none ? without_rows(*c->left) : *c->left, named)));
    QueryResult right =
        result_or_empty(VIDU_TRY(run_query_body(txn, catalog, none ? without_rows(*c->right) : *c->right, named)));
    const CancelTokenRef token = txn.cancel();
    const catalog::CatalogSchemaLookup schema(catalog);
    return BodyResult::of(
        VIDU_TRY(execute_compound_select(schema, named, *c, std::move(left), std::move(right), token.get())));
  }
  if (const auto* i = body.as<sql::InsertStmt>()) return run_insert_body(txn, catalog, *i, named);
  if (const auto* u = body.as<sql::UpdateStmt>()) return run_update_body(txn, catalog, *u, named);
  const auto* d = body.as<sql::DeleteStmt>();
  VIDU_ASSERT(d != nullptr, "a query body is a SELECT, a compound, INSERT, UPDATE or DELETE");
  return run_delete_body(txn, catalog, *d, named);
}

Result<QueryResult, sql::SqlError> run_insert_source(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                     const sql::SelectBody& source, const SharedNameMap& named) {
  return result_or_empty(VIDU_TRY(run_query_body(txn, catalog, source, named)));
}

Result<std::vector<Row>, sql::SqlError> take_source_rows(QueryResult source, std::size_t expected_columns) {
  if (source.names.size() != expected_columns) return Err{count_mismatch(expected_columns, source.names.size())};
  return std::move(source.rows);
}

Result<void, sql::SqlError> place_source_row(Row source, Row& target, std::span<const std::uint16_t> positions,
                                             const sql::TableSchema& table) {
  if (source.size() != positions.size()) return Err{count_mismatch(positions.size(), source.size())};
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const std::uint16_t p = positions[i];
    VIDU_ASSERT(p < target.size() && p < table.columns.size(), "INSERT target position inside the row");
    target[p] = VIDU_TRY(sql::coerce_checked(std::move(source[i]), table.columns[p].data_type, table.strict));
  }
  return {};
}

Result<std::vector<std::vector<sql::Expr>>, sql::SqlError> rewrite_values_rows(
    const std::vector<std::vector<sql::Expr>>& rows, SubqueryRunner& runner) {
  std::vector<std::vector<sql::Expr>> out;
  out.reserve(rows.size());
  for (const std::vector<sql::Expr>& row : rows) {
    std::vector<sql::Expr> r;
    r.reserve(row.size());
    for (const sql::Expr& e : row) r.push_back(VIDU_TRY(rewrite_expression(e, runner)));
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<sql::CteDefinition>, sql::SqlError> rewrite_cte_definitions(
    const std::vector<sql::CteDefinition>& definitions, SubqueryRunner& runner) {
  std::vector<sql::CteDefinition> out;
  out.reserve(definitions.size());
  for (const sql::CteDefinition& d : definitions) {
    sql::SelectBody body = VIDU_TRY(rewrite_query_body(d.body, runner));
    out.push_back(sql::CteDefinition{d.name, d.column_aliases, std::move(body)});
  }
  return out;
}

Result<sql::SelectBody, sql::SqlError> rewrite_query_body(const sql::SelectBody& body, SubqueryRunner& runner) {
  if (const auto* s = body.as<sql::SelectStmt>())
    return sql::SelectBody{sql::Box<sql::SelectStmt>(VIDU_TRY(rewrite_select_subqueries(*s, runner)))};
  if (const auto* c = body.as<sql::CompoundSelect>()) {
    sql::CompoundSelect out;
    out.op = c->op;
    out.all = c->all;
    out.left = sql::Box<sql::SelectBody>(VIDU_TRY(rewrite_query_body(*c->left, runner)));
    out.right = sql::Box<sql::SelectBody>(VIDU_TRY(rewrite_query_body(*c->right, runner)));
    out.order_by = c->order_by;
    out.limit = c->limit;
    out.offset = c->offset;
    return sql::SelectBody{sql::Box<sql::CompoundSelect>(std::move(out))};
  }
  return body;
}

}  // namespace viduvurar::exec
