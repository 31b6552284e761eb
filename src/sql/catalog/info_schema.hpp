// The information_schema system tables: tables, columns, key_column_usage,
// table_constraints and triggers, computed from the catalog's table, view,
// materialized-view and trigger definitions at the moment of the call.
//
// Every catalog column holds "reduvez" and every schema column "public";
// nothing is filtered. Rows come in name order of their table (and, for
// triggers, of the trigger within its table); see system_tables_order.hpp.
//
// Constraint names: a primary key always shows "{table}_pkey"; a foreign key
// or check shows its own name, else "{table}_fkey", "{table}_check" or, for a
// column check, "{table}_{column}_check" (no number appended, so two unnamed
// foreign keys of one table show the same name); a unique index shows its
// own name. The tables rely on the catalog's invariant that primary-key and
// foreign-key positions name existing columns of their table.
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "sql/catalog/system_tables.hpp"
#include "sql/schema/table_schema.hpp"

namespace viduvurar::catalog {

inline constexpr std::string_view kCatalogName = "reduvez";
inline constexpr std::string_view kSchemaName = "public";

class InfoSchemaTables final : public SystemTable {
 public:
  static constexpr std::array<std::string_view, 4> kColumns{"table_catalog", "table_schema", "table_name",
                                                            "table_type"};
  std::string_view name() const noexcept override { return "information_schema.tables"; }
  Result<SystemTableRows, sql::SqlError> rows(const Catalog& catalog,
                                              const CancelToken* cancel) const override;
};

class InfoSchemaColumns final : public SystemTable {
 public:
  static constexpr std::array<std::string_view, 8> kColumns{
      "table_catalog",    "table_schema",   "table_name",  "column_name",
      "ordinal_position", "column_default", "is_nullable", "data_type"};
  std::string_view name() const noexcept override { return "information_schema.columns"; }
  Result<SystemTableRows, sql::SqlError> rows(const Catalog& catalog,
                                              const CancelToken* cancel) const override;
};

class InfoSchemaKeyColumnUsage final : public SystemTable {
 public:
  static constexpr std::array<std::string_view, 10> kColumns{
      "constraint_catalog",    "constraint_schema", "constraint_name",
      "table_catalog",         "table_schema",      "table_name",
      "column_name",           "ordinal_position",  "referenced_table_name",
      "referenced_column_name"};
  std::string_view name() const noexcept override { return "information_schema.key_column_usage"; }
  Result<SystemTableRows, sql::SqlError> rows(const Catalog& catalog,
                                              const CancelToken* cancel) const override;
};

class InfoSchemaTableConstraints final : public SystemTable {
 public:
  static constexpr std::array<std::string_view, 7> kColumns{
      "constraint_catalog", "constraint_schema", "constraint_name", "table_catalog",
      "table_schema",       "table_name",        "constraint_type"};
  std::string_view name() const noexcept override { return "information_schema.table_constraints"; }
  Result<SystemTableRows, sql::SqlError> rows(const Catalog& catalog,
                                              const CancelToken* cancel) const override;
};

class InfoSchemaTriggers final : public SystemTable {
 public:
  static constexpr std::array<std::string_view, 17> kColumns{"trigger_catalog",
                                                             "trigger_schema",
                                                             "trigger_name",
                                                             "event_manipulation",
                                                             "event_object_catalog",
                                                             "event_object_schema",
                                                             "event_object_table",
                                                             "action_order",
                                                             "action_condition",
                                                             "action_statement",
                                                             "action_orientation",
                                                             "action_timing",
                                                             "action_reference_old_table",
                                                             "action_reference_new_table",
                                                             "action_reference_old_row",
                                                             "action_reference_new_row",
                                                             "created"};
  std::string_view name() const noexcept override { return "information_schema.triggers"; }
  Result<SystemTableRows, sql::SqlError> rows(const Catalog& catalog,
                                              const CancelToken* cancel) const override;
};

// One row of information_schema.table_constraints.
SystemRow table_constraint_row(std::string_view constraint_name, std::string_view table_name,
                               std::string_view constraint_type);

}  // namespace viduvurar::catalog
