#include "sql/exec/ddl/matview_query.hpp"

#include "sql/catalog/lookup.hpp"
#include "sql/exec/ddl/ddl_common.hpp"
#include "sql/exec/select_without_from.hpp"
#include "sql/schema/output_columns.hpp"

namespace viduvurar::exec {

namespace {

using sql::SqlError;

Result<MatviewQueryResult, SqlError> run_fromless(const sql::SelectQuery& q, const CancelToken* cancel) {
  const auto* block = q.body.as<sql::SelectStmt>();
  if (!q.ctes.empty() || block == nullptr || !is_fromless_block(*block))
    return Err{SqlError::unsupported("SELECT execution")};
  Projection p = VIDU_TRY(run_select_without_from(*block, cancel));
  return MatviewQueryResult{std::move(p.names), std::move(p.rows)};
}

class CatalogLookup final : public sql::SchemaLookup {
 public:
  explicit CatalogLookup(const catalog::Catalog& c) : c_(c) {}
  const sql::TableSchema* find_table(std::string_view name) const override { return catalog::find_table(c_, name); }
  std::optional<std::string> index_table(std::string_view lowered) const override { return index_owner(c_, lowered); }

 private:
  const catalog::Catalog& c_;
};

}  // namespace

Result<MatviewQueryResult, SqlError> run_matview_query_write(storage::WriteTxn& txn, catalog::Catalog&,
                                                              const sql::SelectQuery& q) {
  return run_fromless(q, txn.cancel().get());
}

Result<MatviewQueryResult, SqlError> run_matview_query_read(storage::ReadTxn& snapshot, catalog::Catalog&,
                                                             const sql::SelectQuery& q) {
  return run_fromless(q, snapshot.cancel().get());
}

std::vector<std::uint8_t> matview_output_collations(const catalog::Catalog& c, const sql::SelectQuery& q,
                                                    std::size_t expected) {
  CatalogLookup lookup(c);
  return sql::query_output_collations(lookup, sql::WithScope{}, q, expected);
}

}  // namespace viduvurar::exec
