#include "sql/exec/ddl/matview_query.hpp"

#include "sql/catalog/lookup.hpp"
#include "sql/exec/write/ddl_common.hpp"
#include "sql/exec/ddl/matview_direct.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/exec/select/select_runners.hpp"
#include "sql/schema/output_columns.hpp"

namespace viduvurar::exec {

namespace {

using sql::SqlError;

class CatalogLookup final : public sql::SchemaLookup {
 public:
  explicit CatalogLookup(const catalog::Catalog& c) : c_(c) {}
  const sql::TableSchema* find_table(std::string_view name) const override { return catalog::find_table(c_, name); }
  std::optional<std::string> index_table(std::string_view lowered) const override { return index_owner(c_, lowered); }

 private:
  const catalog::Catalog& c_;
};

// `run()` under a watch for TEMP tables: a materialized view lives in the
// file and is refreshed by later sessions, which cannot see this session's
// TEMP tables (or would read others of the same name), so a query that reads
// one is refused, whether it names the table or reaches it through a view.
template <class Run>
Result<MatviewQueryResult, SqlError> refusing_temp_tables(Run&& run) {
  catalog::TempTableReadWatch watch;
  Result<MatviewQueryResult, SqlError> r = run();
  if (watch.seen()) return Err{SqlError::unsupported("materialized views must not use temporary tables or views")};
  return r;
}

Result<MatviewQueryResult, SqlError> query_write(storage::WriteTxn& txn, catalog::Catalog& c, const sql::SelectQuery& q,
                                                 std::span<const sql::Value> params, MatviewRowForm form);
Result<MatviewQueryResult, SqlError> query_read(storage::ReadTxn& snapshot, catalog::Catalog& c,
                                                const sql::SelectQuery& q, std::span<const sql::Value> params,
                                                MatviewRowForm form);

}  // namespace

Result<MatviewQueryResult, SqlError> run_matview_query_write(storage::WriteTxn& txn, catalog::Catalog& c,
                                                              const sql::SelectQuery& q, std::span<const sql::Value> params,
                                                              MatviewRowForm form) {
  return refusing_temp_tables([&] { return query_write(txn, c, q, params, form); });
}

Result<MatviewQueryResult, SqlError> run_matview_query_read(storage::ReadTxn& snapshot, catalog::Catalog& c,
                                                             const sql::SelectQuery& q, std::span<const sql::Value> params,
                                                             MatviewRowForm form) {
  return refusing_temp_tables([&] { return query_read(snapshot, c, q, params, form); });
}

namespace {

Result<MatviewQueryResult, SqlError> query_write(storage::WriteTxn& txn, catalog::Catalog& c, const sql::SelectQuery& q,
                                                 std::span<const sql::Value> params, MatviewRowForm form) {
  // A write transaction that has changed nothing sees exactly the last
  // commit (it holds the writer, so no commit can follow its own base):
  // the query then runs on a snapshot of that commit, through the read
  // paths.
  if (txn.mutations() == 0) {
    storage::ReadTxn snapshot = txn.manager().begin_read();
    if (snapshot.snapshot_txn() == txn.committed().txn_id) {
      snapshot.set_cancel(txn.cancel());
      return query_read(snapshot, c, q, params, form);
    }
  }
  if (auto direct = VIDU_TRY(read_matview_query_direct(txn, c, q, params, form == MatviewRowForm::Bytes))) return std::move(*direct);
  BodyResult r = VIDU_TRY(run_read_query(RunView(txn, params), c, q));
  if (!r.result) return Err{SqlError::unsupported("matview body did not return a result set")};
  return MatviewQueryResult{std::move(r.result->names), MatviewRows{std::move(r.result->rows), std::nullopt}};
}

Result<MatviewQueryResult, SqlError> query_read(storage::ReadTxn& snapshot, catalog::Catalog& c,
                                                const sql::SelectQuery& q, std::span<const sql::Value> params,
                                                MatviewRowForm form) {
  if (auto direct = VIDU_TRY(read_matview_query_direct(snapshot, c, q, params, form == MatviewRowForm::Bytes))) return std::move(*direct);
  const SharedNameMap named;
  ViewSelectRunner runner(RunView(snapshot, params), c);
  QueryResult r = VIDU_TRY(execute_with(runner, q, named));
  return MatviewQueryResult{std::move(r.names), MatviewRows{std::move(r.rows), std::nullopt}};
}

}  // namespace

std::vector<std::uint8_t> matview_output_collations(const catalog::Catalog& c, const sql::SelectQuery& q,
                                                    std::size_t expected) {
  CatalogLookup lookup(c);
  return sql::query_output_collations(lookup, sql::WithScope{}, q, expected);
}

}  // namespace viduvurar::exec
