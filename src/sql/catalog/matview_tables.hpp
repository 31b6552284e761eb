// The trigger-status and materialized-view system tables.
//
// reduvez_triggers_status: one row per trigger (trigger_name, table_name,
// enabled BOOLEAN), in (table name, trigger name) order.
// pg_matviews: one row per materialized view, in name order: "public", the
// view's name, "reduvez", NULL tablespace, hasindexes (true exactly when the
// storage table exists and has an index; a missing storage table is no
// error), ispopulated, and the defining query's text as stored.
#pragma once

#include <array>
#include <string_view>

#include "sql/catalog/system_tables.hpp"

namespace viduvurar::catalog {

class TriggersStatus final : public SystemTable {
 public:
  static constexpr std::array<std::string_view, 3> kColumns{"trigger_name", "table_name", "enabled"};
  std::string_view name() const noexcept override { return "reduvez_triggers_status"; }
  Result<SystemTableRows, sql::SqlError> rows(const Catalog& catalog,
                                              const CancelToken* cancel) const override;
};

class PgMatviews final : public SystemTable {
 public:
  static constexpr std::array<std::string_view, 7> kColumns{
      "schemaname", "matviewname", "matviewowner", "tablespace", "hasindexes", "ispopulated", "definition"};
  std::string_view name() const noexcept override { return "pg_matviews"; }
  Result<SystemTableRows, sql::SqlError> rows(const Catalog& catalog,
                                              const CancelToken* cancel) const override;
};

}  // namespace viduvurar::catalog
