// A catalog over a real in-memory database for the system-table tests: tables
// come from CREATE TABLE statements run through the catalog, views,
// triggers and materialized views are entered as the loader would hold them,
// and every system table is read through the registry.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/catalog/catalog.hpp"
#include "sql/catalog/create_table.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/system_tables.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "storage/db/open.hpp"

namespace viduvurar::catalog::system_testing {

using sql::Value;

class SystemTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    storage::DatabaseBuilder builder{std::filesystem::path()};
    builder.passphrase("pw");
    builder.argon2_profile(storage::Argon2ProfileId::Iot);
    auto db = storage::create_in_memory(std::move(builder));
    ASSERT_TRUE(db.ok()) << db.error().message();
    db_ = std::move(db).value();
    auto txn = db_->begin_write();
    ASSERT_TRUE(txn.ok()) << txn.error().message();
    txn_.emplace(std::move(txn).value());
    auto loaded = load_catalog(catalog_, *db_, *txn_);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  }

  // Runs one CREATE TABLE through the catalog.
  void create(std::string_view sql) {
    auto stmt = sql::parse_single_statement(sql, false);
    ASSERT_TRUE(stmt.ok()) << sql << ": " << stmt.error().message();
    const auto* create = std::get_if<sql::CreateTableStmt>(&stmt.value().node);
    ASSERT_NE(create, nullptr) << sql;
    auto done = execute_create_table(*txn_, catalog_, *create);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().message();
  }

  void add_view(std::string name) { catalog_.views[name] = ViewDefinition{name, "SELECT 1", {}}; }

  void add_matview(std::string name, std::string storage_table, bool populated,
                   std::string select_sql = "SELECT 1") {
    const std::string key = name;
    catalog_.matviews[key] =
        MatviewDefinition{std::move(name), std::move(select_sql), std::move(storage_table), 0, populated};
  }

  void add_trigger(TriggerDefinition trigger) { catalog_add_trigger(catalog_, std::move(trigger)); }

  // The table's rows read through the registry; fails the test on an error.
  SystemTableRows read(std::string_view name, const CancelToken* cancel = nullptr) {
    const SystemTableEntry* entry = find_system_table(catalog_, name);
    EXPECT_NE(entry, nullptr) << name;
    if (entry == nullptr) return {};
    auto rows = entry->table->rows(catalog_, cancel);
    EXPECT_TRUE(rows.ok()) << name << ": " << (rows.ok() ? "" : rows.error().message());
    if (!rows.ok()) return {};
    return std::move(rows).value();
  }

  // The error of reading the table (the test fails when the read succeeds).
  sql::SqlError read_error(std::string_view name, const CancelToken* cancel) {
    const SystemTableEntry* entry = find_system_table(catalog_, name);
    EXPECT_NE(entry, nullptr) << name;
    auto rows = entry->table->rows(catalog_, cancel);
    EXPECT_FALSE(rows.ok()) << name;
    return rows.ok() ? sql::SqlError::invalid_value("no error") : rows.error();
  }

  std::shared_ptr<storage::Database> db_;
  std::optional<storage::WriteTxn> txn_;
  Catalog catalog_;
};

// The debug forms of chosen columns of every row: {"Text(\"t\") Integer(1)", ...}.
inline std::vector<std::string> project(const SystemTableRows& result,
                                        std::vector<std::string_view> columns) {
  std::vector<std::size_t> at;
  for (std::string_view c : columns) {
    std::size_t i = 0;
    while (i < result.columns.size() && result.columns[i] != c) ++i;
    EXPECT_LT(i, result.columns.size()) << "no column " << c;
    at.push_back(i);
  }
  std::vector<std::string> out;
  for (const SystemRow& row : result.rows) {
    EXPECT_EQ(row.size(), result.columns.size());
    std::string line;
    for (std::size_t i : at) {
      if (!line.empty()) line += ' ';
      line += i < row.size() ? sql::debug_string(row[i]) : "?";
    }
    out.push_back(std::move(line));
  }
  return out;
}

using Rows = std::vector<std::string>;

// The debug forms of single values, for building expected rows of `project`.
inline std::string txt(std::string_view s) { return sql::debug_string(Value::text(s)); }
inline std::string integer(std::int64_t v) { return sql::debug_string(Value::integer(v)); }
inline std::string boolean(bool v) { return sql::debug_string(Value::boolean(v)); }
inline const std::string kNull = sql::debug_string(Value::null());

// One expected row of `project`: the values' debug forms, space-separated.
inline std::string row(std::initializer_list<std::string> values) {
  std::string out;
  for (const std::string& v : values) {
    if (!out.empty()) out += ' ';
    out += v;
  }
  return out;
}

}  // namespace viduvurar::catalog::system_testing
