/*
 * Runs queries inside a write transaction by giving the general query code a runner to call back.
 * run_with_ctes and run_query_body each build a WriteQueryRunner for the one call, and its SELECT
 * blocks and data-changing bodies all work on the same transaction, catalog and parameters. The
 * runner keeps references and a span, so what the caller passes in must outlive the call.
 */
#include "sql/exec/statement/write_queries.hpp"

#include "sql/catalog/schema_lookup.hpp"
#include "sql/exec/insert/execute_insert.hpp"
#include "sql/exec/mutate/delete.hpp"
#include "sql/exec/mutate/update.hpp"
#include "sql/exec/select/dispatch.hpp"
#include "sql/exec/select/with_query.hpp"

namespace viduvurar::exec {

namespace {

BodyResult body_of(WriteOutcome out) {
  // RETURNING rows take the place of the count; a result carries one or the other.
  if (out.returning) return BodyResult::of(std::move(*out.returning));
  return BodyResult::count(out.count);
}

// The queries of the write transaction: SELECT blocks on its read view,
// INSERT, UPDATE and DELETE bodies through their executors.
class WriteQueryRunner final : public SelectRunner {
 public:
  WriteQueryRunner(storage::WriteTxn& txn, catalog::Catalog& catalog, std::span<const sql::Value> params)
      : txn_(txn), catalog_(catalog), params_(params), schema_(catalog), token_(txn.cancel()) {}
  Result<Projection, sql::SqlError> execute_select(const sql::SelectStmt& block, const SharedNameMap& named) override {
    // The view is built anew for each block from the transaction rather than kept in the runner.
    return exec::execute_select(RunView(txn_, params_), catalog_, block, named);
  }
  const sql::SchemaLookup& schema() const override { return schema_; }
  // The raw pointer comes from token_, so it should not be used after the runner is gone.
  const CancelToken* cancel() const override { return token_.get(); }
  std::span<const sql::Value> parameters() const noexcept override { return params_; }
  Result<BodyResult, sql::SqlError> run_data_modifying(const sql::SelectBody& body, const SharedNameMap& named) override {
    if (const auto* i = body.as<sql::InsertStmt>()) {
      // An insert reports its count as `rows` in a type of its own, so the choice made in body_of
      // is repeated here. The address of `named` lets the body read the results of earlier WITH
      // items.
      insert::InsertOutcome out = VIDU_TRY(insert::execute_insert(txn_, catalog_, *i, params_, nullptr, &named));
      if (out.returning) return BodyResult::of(std::move(*out.returning));
      return BodyResult::count(out.rows);
    }
    if (const auto* u = body.as<sql::UpdateStmt>()) return body_of(VIDU_TRY(execute_update(txn_, catalog_, *u, params_, &named)));
    const auto* d = body.as<sql::DeleteStmt>();
    // SELECT and compound bodies must have been routed elsewhere before this call, since whatever
    // is left is dereferenced as a DELETE.
    VIDU_ASSERT(d != nullptr, "a query body is a SELECT, a compound, INSERT, UPDATE or DELETE");
    return body_of(VIDU_TRY(execute_delete(txn_, catalog_, *d, params_, &named)));
  }

 private:
  storage::WriteTxn& txn_;
  catalog::Catalog& catalog_;
  std::span<const sql::Value> params_;
  catalog::CatalogSchemaLookup schema_;
  CancelTokenRef token_;
};

}  // namespace

Result<BodyResult, sql::SqlError> run_with_ctes(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                const sql::SelectQuery& query, std::span<const sql::Value> params,
                                                const SharedNameMap& named) {
  WriteQueryRunner runner(txn, catalog, params);
  return run_query(runner, query, named);
}

Result<BodyResult, sql::SqlError> run_with_ctes_fresh(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                      const sql::SelectQuery& query,
                                                      std::span<const sql::Value> params) {
  const SharedNameMap empty;
  return run_with_ctes(txn, catalog, query, params, empty);
}

Result<BodyResult, sql::SqlError> run_query_body(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                 const sql::SelectBody& body, std::span<const sql::Value> params,
                                                 const SharedNameMap& named) {
  // Takes a bare body with no WITH clause of its own, so `named` must already hold the results it
  // refers to.
  WriteQueryRunner runner(txn, catalog, params);
  return execute_query_body(runner, body, named);
}

}  // namespace viduvurar::exec
