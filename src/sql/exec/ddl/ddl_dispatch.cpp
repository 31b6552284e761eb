/*
 * Routes one parsed statement to the executor for its kind by visiting the variant in the
 * statement's node. The result has two layers: an empty optional means the statement is none of
 * these kinds and nothing was run, while a filled one carries the executor's own success or error.
 * A caller therefore has to test the optional before the Result inside it.
 */
#include "sql/exec/ddl/ddl_dispatch.hpp"

#include "sql/exec/ddl/alter_table.hpp"
#include "sql/exec/ddl/create_index.hpp"
#include "sql/exec/ddl/drop.hpp"
#include "sql/exec/ddl/matviews.hpp"
#include "sql/exec/ddl/reindex.hpp"
#include "sql/exec/triggers/triggers.hpp"
#include "sql/exec/ddl/views.hpp"

namespace viduvurar::exec {

std::optional<Result<void, sql::SqlError>> run_ddl_statement(storage::WriteTxn& txn, catalog::Catalog& c,
                                                             const sql::Statement& s,
                                                             std::span<const sql::Value> params) {
  return std::visit(
      [&](const auto& n) -> std::optional<Result<void, sql::SqlError>> {
        using T = std::decay_t<decltype(n)>;
        // The visitor is instantiated once per alternative, and `if constexpr` discards the
        // branches that do not match, so each executor is compiled only against its own statement
        // type. A kind with no branch here ends at nullopt.
        if constexpr (std::is_same_v<T, sql::CreateIndexStmt>) return execute_create_index(txn, c, n);
        else if constexpr (std::is_same_v<T, sql::ReindexTarget>) return execute_reindex(txn, c, n);
        else if constexpr (std::is_same_v<T, sql::DropTableStmt>) return execute_drop_table(txn, c, n);
        else if constexpr (std::is_same_v<T, sql::DropIndexStmt>) return execute_drop_index(txn, c, n);
        else if constexpr (std::is_same_v<T, sql::CreateViewStmt>) return execute_create_view(txn, c, n);
        else if constexpr (std::is_same_v<T, sql::DropViewStmt>) return execute_drop_view(txn, c, n);
        else if constexpr (std::is_same_v<T, sql::CreateTriggerStmt>) return execute_create_trigger(txn, c, n);
        else if constexpr (std::is_same_v<T, sql::DropTriggerStmt>) return execute_drop_trigger(txn, c, n);
        else if constexpr (std::is_same_v<T, sql::AlterTableStmt>) return execute_alter_table_entry(txn, c, n);
        else if constexpr (std::is_same_v<T, sql::CreateMatviewStmt>) return execute_create_matview(txn, c, n, params);
        else if constexpr (std::is_same_v<T, sql::RefreshMatviewStmt>) return execute_refresh_matview(txn, c, n, params);
        else if constexpr (std::is_same_v<T, sql::DropMatviewStmt>) return execute_drop_matview(txn, c, n);
        else return std::nullopt;
      },
      s.node);
}

}  // namespace viduvurar::exec
