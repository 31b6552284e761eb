/*
 * Builds the rows of four information-schema tables from the catalog: tables, columns, key columns
 * and constraints. Each rows method polls once, starts a result from its kColumns, walks the
 * catalog with a StepPoller so that a long listing can be cancelled, and passes the result through
 * finish. Three of them walk the tables already sorted by ordered_tables, so their rows need no
 * sorting afterwards; the tables listing sorts its finished rows instead. Cells are pushed by
 * position and must follow the order of kColumns.
 */
#include "sql/catalog/info_schema.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/system_tables_catalog.hpp"
#include "sql/catalog/system_tables_order.hpp"

namespace viduvurar::catalog {

using sql::SqlError;
using sql::Value;
using system_table_frame::finish;
using system_table_frame::start_result;
using system_table_frame::StepPoller;

namespace {

Value text(std::string_view s) { return Value::text(s); }

// A table definition with the name its rows show: a TEMP table's is the
// name it was created with, never its internal stored name.
struct ListedTable {
  // Borrowed from the catalog, which must outlive the list; the name beside it is the list's own
  // string.
  const sql::TableSchema* table;
  std::string name;
};

// The table definitions of the catalog in the order of their shown names.
Result<std::vector<ListedTable>, SqlError> ordered_tables(const Catalog& catalog, const CancelToken* cancel) {
  std::vector<ListedTable> tables;
  // Shown names are resolved before sorting, since a TEMP table's stored name could put it in a
  // different place.
  for (const sql::TableSchema* table : collect_table_schemas(catalog))
    tables.push_back(ListedTable{table, user_table_name(catalog, table->name)});
  return order_system_items(std::move(tables), cancel,
                            [](const ListedTable& a, const ListedTable& b) { return name_order(a.name, b.name); });
}

bool column_has_check(const sql::ColumnDef& column) {
  // Either form is enough: a check known only by its SQL text is still listed.
  return column.check_expr.has_value() || column.check_sql.has_value();
}

}  // namespace

SystemRow table_constraint_row(std::string_view constraint_name, std::string_view table_name,
                               std::string_view constraint_type) {
  SystemRow row;
  // Seven cells: catalog, schema and name of the constraint, then catalog, schema and name of its
  // table, then the type. Reordering the pushes would put values under the wrong headings without
  // any error.
  row.reserve(InfoSchemaTableConstraints::kColumns.size());
  row.push_back(text(kCatalogName));
  row.push_back(text(kSchemaName));
  row.push_back(text(constraint_name));
  row.push_back(text(kCatalogName));
  row.push_back(text(kSchemaName));
  row.push_back(text(table_name));
  row.push_back(text(constraint_type));
  return row;
}

Result<SystemTableRows, SqlError> InfoSchemaTables::rows(const Catalog& catalog,
                                                         const CancelToken* cancel) const {
  VIDU_TRY(system_table_frame::poll(cancel));
  SystemTableRows result = start_result(kColumns);
  StepPoller poller(cancel);
  std::vector<SystemRow> rows;
  auto add = [&](std::string_view name, std::string_view type) {
    rows.push_back(SystemRow{text(kCatalogName), text(kSchemaName), text(name), text(type)});
  };
  // Base tables (a table that holds a materialized view's rows is listed
  // as the view), then views, then materialized views; skipped tables count
  // as steps too.
  for (const sql::TableSchema* table : collect_table_schemas(catalog)) {
    VIDU_TRY(poller.before_step());
    if (!is_matview_name(catalog, table->name)) add(user_table_name(catalog, table->name), "BASE TABLE");
  }
  for (std::string_view view : collect_view_names(catalog)) {
    VIDU_TRY(poller.before_step());
    add(view, "VIEW");
  }
  for (std::string_view matview : collect_matview_names(catalog)) {
    VIDU_TRY(poller.before_step());
    add(matview, "MATERIALIZED VIEW");
  }
  // The three groups are sorted together as whole rows, so the final order is set by
  // tables_row_order and not by the loops above.
  result.rows = VIDU_TRY(order_system_items(std::move(rows), cancel, tables_row_order));
  return finish(std::move(result), cancel);
}

Result<SystemTableRows, SqlError> InfoSchemaColumns::rows(const Catalog& catalog,
                                                          const CancelToken* cancel) const {
  VIDU_TRY(system_table_frame::poll(cancel));
  SystemTableRows result = start_result(kColumns);
  const std::vector<ListedTable> tables = VIDU_TRY(ordered_tables(catalog, cancel));
  StepPoller poller(cancel);
  for (const auto& [table, table_name] : tables) {
    // The ordinal is the column's place in the list (positions are dense,
    // so this is its position + 1).
    for (std::size_t i = 0; i < table->columns.size(); ++i) {
      const sql::ColumnDef& column = table->columns[i];
      VIDU_TRY(poller.before_step());
      SystemRow row;
      row.reserve(kColumns.size());
      row.push_back(text(kCatalogName));
      row.push_back(text(kSchemaName));
      row.push_back(text(table_name));
      row.push_back(text(column.name));
      // Ordinals start at 1: the third column has i = 2 and shows 3.
      row.push_back(Value::integer(static_cast<std::int64_t>(i) + 1));
      // A column without a default shows a real NULL, not a text; otherwise the cell is the
      // default's SQL text, unevaluated.
      row.push_back(column.default_sql ? text(*column.default_sql) : Value::null());
      row.push_back(text(column.nullable ? "YES" : "NO"));
      row.push_back(text(sql::type_tag_sql_name(column.data_type.tag)));
      result.rows.push_back(std::move(row));
    }
  }
  return finish(std::move(result), cancel);
}

Result<SystemTableRows, SqlError> InfoSchemaKeyColumnUsage::rows(const Catalog& catalog,
                                                                 const CancelToken* cancel) const {
  VIDU_TRY(system_table_frame::poll(cancel));
  SystemTableRows result = start_result(kColumns);
  const std::vector<ListedTable> tables = VIDU_TRY(ordered_tables(catalog, cancel));
  StepPoller poller(cancel);
  // Adds one row for one column of a key, for primary and foreign keys alike. The ordinal is the
  // column's place in the key, not in the table: for columns (a, b) and key (b, a), b shows 1 and
  // a shows 2. The position, in contrast, indexes the table's columns.
  auto add = [&](std::string_view constraint, const ListedTable& listed, std::uint16_t position,
                 std::size_t ordinal, Value referenced_table,
                 Value referenced_column) -> Result<void, SqlError> {
    VIDU_TRY(poller.before_step());
    const sql::TableSchema& table = *listed.table;
    // Checked before the column is looked up below, where a bad position would read past the end
    // of the list.
    VIDU_ASSERT(position < table.columns.size(), "key column position outside its table");
    SystemRow row;
    row.reserve(kColumns.size());
    row.push_back(text(kCatalogName));
    row.push_back(text(kSchemaName));
    row.push_back(text(constraint));
    row.push_back(text(kCatalogName));
    row.push_back(text(kSchemaName));
    row.push_back(text(listed.name));
    row.push_back(text(table.columns[position].name));
    row.push_back(Value::integer(static_cast<std::int64_t>(ordinal) + 1));
    row.push_back(std::move(referenced_table));
    row.push_back(std::move(referenced_column));
    result.rows.push_back(std::move(row));
    return {};
  };
  for (const ListedTable& listed : tables) {
    const sql::TableSchema* table = listed.table;
    if (!table->primary_key.empty()) {
      // Built from the shown name, so table "orders" gives "orders_pkey".
      // InfoSchemaTableConstraints::rows forms this name and the foreign-key one separately;
      // change both together, or the constraint names of the two listings stop matching.
      const std::string pkey = fmt::format("{}_pkey", listed.name);
      for (std::size_t i = 0; i < table->primary_key.size(); ++i)
        VIDU_TRY(add(pkey, listed, table->primary_key[i], i, Value::null(), Value::null()));
    }
    for (const sql::ForeignKeySchema& fk : table->foreign_keys) {
      const std::string fkey = fk.name ? *fk.name : fmt::format("{}_fkey", listed.name);
      // The parent is translated as well, so it appears under the same name as in its own rows.
      const std::string parent = user_table_name(catalog, fk.foreign_table);
      for (std::size_t i = 0; i < fk.columns.size(); ++i) {
        // Columns pair up by position: a key (a, b) referring to (x, y) gives a with x, then b
        // with y. The bound check keeps a shorter referred list from being read past its end.
        Value referred = i < fk.referred_columns.size() ? text(fk.referred_columns[i]) : text("");
        VIDU_TRY(add(fkey, listed, fk.columns[i], i, text(parent), std::move(referred)));
      }
    }
  }
  return finish(std::move(result), cancel);
}

Result<SystemTableRows, SqlError> InfoSchemaTableConstraints::rows(const Catalog& catalog,
                                                                   const CancelToken* cancel) const {
  VIDU_TRY(system_table_frame::poll(cancel));
  SystemTableRows result = start_result(kColumns);
  const std::vector<ListedTable> tables = VIDU_TRY(ordered_tables(catalog, cancel));
  StepPoller poller(cancel);
  // Steps count what is examined, not what is listed. A table with one foreign key, no table
  // checks, three columns and one index takes 1 + 1 + 0 + 3 + 1 = 6 steps, even if none of the
  // columns has a check.
  for (const auto& [table, t] : tables) {
    // Every table has a primary-key slot, examined with or without a key.
    VIDU_TRY(poller.before_step());
    if (!table->primary_key.empty())
      result.rows.push_back(table_constraint_row(fmt::format("{}_pkey", t), t, "PRIMARY KEY"));
    for (const sql::ForeignKeySchema& fk : table->foreign_keys) {
      VIDU_TRY(poller.before_step());
      result.rows.push_back(
          table_constraint_row(fk.name ? *fk.name : fmt::format("{}_fkey", t), t, "FOREIGN KEY"));
    }
    // Checks declared on the table; those attached to a column are stored with it and follow in
    // the next loop.
    for (const sql::CheckConstraint& check : table->checks) {
      VIDU_TRY(poller.before_step());
      result.rows.push_back(
          table_constraint_row(check.name ? *check.name : fmt::format("{}_check", t), t, "CHECK"));
    }
    for (const sql::ColumnDef& column : table->columns) {
      VIDU_TRY(poller.before_step());
      if (!column_has_check(column)) continue;
      // The fallback name includes the column: "orders_qty_check" for column qty of orders, where
      // an unnamed table check gives "orders_check".
      result.rows.push_back(table_constraint_row(
          column.check_name ? *column.check_name : fmt::format("{}_{}_check", t, column.name), t, "CHECK"));
    }
    for (const sql::IndexSchema& index : table->indexes) {
      VIDU_TRY(poller.before_step());
      // Uniqueness is read from the indexes, so a unique index is listed under its own name and a
      // non-unique one only counts as a step.
      if (index.unique) result.rows.push_back(table_constraint_row(index.name, t, "UNIQUE"));
    }
  }
  return finish(std::move(result), cancel);
}

}  // namespace viduvurar::catalog
