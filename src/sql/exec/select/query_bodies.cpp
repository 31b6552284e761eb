/*
 * Runs query bodies inside a write transaction and prepares the source of an INSERT. The run
 * functions build a WriteQueryRunner over the transaction and catalog and hand it to the shared
 * query code, which calls back into it for SELECT blocks and data-modifying bodies. For INSERT ...
 * SELECT the order is run_insert_source, then take_source_rows for the column count, then
 * place_source_row for each row. The rewrite functions build new trees through a SubqueryRunner
 * and leave their input unchanged; the first error ends the work.
 */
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
#include "sql/exec/select/with_query.hpp"

namespace viduvurar::exec {

namespace {

// Shared by the check on column names and the check on a single row, so both report the same text.
sql::SqlError count_mismatch(std::size_t expected, std::size_t got) {
  return sql::SqlError::invalid_value(
      fmt::format("INSERT ... SELECT column count mismatch: expected {}, got {}", expected, got));
}

// A body that only counted its changes becomes a result with no names and no rows.
// take_source_rows then refuses it for an INSERT into two columns with "expected 2, got 0".
QueryResult result_or_empty(BodyResult r) {
  if (r.result) return std::move(*r.result);
  return QueryResult{};
}

// The queries of the write transaction: SELECT blocks on its read view,
// INSERT, UPDATE and DELETE bodies through their executors.
class WriteQueryRunner final : public SelectRunner {
 public:
  // The transaction and catalog are held by reference, so both must outlive the runner.
  WriteQueryRunner(storage::WriteTxn& txn, catalog::Catalog& catalog)
      : txn_(txn), catalog_(catalog), schema_(catalog), token_(txn.cancel()) {}
  Result<Projection, sql::SqlError> execute_select(const sql::SelectStmt& block, const SharedNameMap& named) override {
    // The namespace is spelled out because the plain name would find this member function, which
    // hides the free one.
    return exec::execute_select(txn_, catalog_, block, named);
  }
  const sql::SchemaLookup& schema() const override { return schema_; }
  const CancelToken* cancel() const override { return token_.get(); }
  Result<BodyResult, sql::SqlError> run_data_modifying(const sql::SelectBody& body, const SharedNameMap& named) override {
    if (const auto* i = body.as<sql::InsertStmt>()) return run_insert_body(txn_, catalog_, *i, named);
    if (const auto* u = body.as<sql::UpdateStmt>()) return run_update_body(txn_, catalog_, *u, named);
    const auto* d = body.as<sql::DeleteStmt>();
    // INSERT and UPDATE have been ruled out above, so only DELETE may be left; a SELECT or
    // compound must not be sent here.
    VIDU_ASSERT(d != nullptr, "a query body is a SELECT, a compound, INSERT, UPDATE or DELETE");
    return run_delete_body(txn_, catalog_, *d, named);
  }

 private:
  storage::WriteTxn& txn_;
  catalog::Catalog& catalog_;
  catalog::CatalogSchemaLookup schema_;
  // Held for the runner's whole life, since cancel() hands out the plain pointer taken from it.
  CancelTokenRef token_;
};

}  // namespace

Result<BodyResult, sql::SqlError> run_with_ctes(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                const sql::SelectQuery& query, const SharedNameMap& named) {
  WriteQueryRunner runner(txn, catalog);
  return run_query(runner, query, named);
}

Result<BodyResult, sql::SqlError> run_with_ctes_fresh(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                      const sql::SelectQuery& query) {
  // The map is passed on by reference and lives until the call has returned its result.
  const SharedNameMap empty;
  return run_with_ctes(txn, catalog, query, empty);
}

Result<BodyResult, sql::SqlError> run_query_body(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                 const sql::SelectBody& body, const SharedNameMap& named) {
  WriteQueryRunner runner(txn, catalog);
  return execute_query_body(runner, body, named);
}

Result<QueryResult, sql::SqlError> run_insert_source(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                     const sql::SelectBody& source, const SharedNameMap& named) {
  return result_or_empty(VIDU_TRY(run_query_body(txn, catalog, source, named)));
}

Result<std::vector<Row>, sql::SqlError> take_source_rows(QueryResult source, std::size_t expected_columns) {
  // Compares the names, not the rows, so a source that yields no rows still fails on a wrong
  // column count.
  if (source.names.size() != expected_columns) return Err{count_mismatch(expected_columns, source.names.size())};
  return std::move(source.rows);
}

Result<void, sql::SqlError> place_source_row(Row source, Row& target, std::span<const std::uint16_t> positions,
                                             const sql::TableSchema& table) {
  // Checked before the first write, so a row of the wrong width leaves the target untouched.
  if (source.size() != positions.size()) return Err{count_mismatch(positions.size(), source.size())};
  for (std::size_t i = 0; i < positions.size(); ++i) {
    const std::uint16_t p = positions[i];
    VIDU_ASSERT(p < target.size() && p < table.columns.size(), "INSERT target position inside the row");
    // Source value i goes to position positions[i]: with positions 2, 0 the row (x, y) sets
    // target[2] to x and target[0] to y. Positions not listed keep what the caller put there. When
    // a conversion fails, the values placed before it stay in the target.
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
    // Only the body is rewritten; the name and column aliases are copied as they are.
    sql::SelectBody body = VIDU_TRY(rewrite_query_body(d.body, runner));
    out.push_back(sql::CteDefinition{d.name, d.column_aliases, std::move(body)});
  }
  return out;
}

Result<sql::SelectBody, sql::SqlError> rewrite_query_body(const sql::SelectBody& body, SubqueryRunner& runner) {
  if (const auto* s = body.as<sql::SelectStmt>())
    return sql::SelectBody{sql::Box<sql::SelectStmt>(VIDU_TRY(rewrite_select_subqueries(*s, runner)))};
  // Both sides go through this function again, so a chain of compounds is rewritten down to its
  // SELECT blocks. The operator, ordering and limits are carried over unchanged.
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
  // Bodies of other kinds, such as INSERT, UPDATE or DELETE, are returned as a plain copy.
  return body;
}

}  // namespace viduvurar::exec
