// UPDATE and DELETE run against real in-memory databases: tables made by
// CREATE TABLE, rows written with the row encoder and the catalog's index
// build, statements parsed from SQL text and run inside one open write
// transaction, tables read back through the candidate scan.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/catalog/constraint_indexes.hpp"
#include "sql/catalog/index_build.hpp"
#include "sql/encoding/key.hpp"
#include "sql/exec/mutate/delete.hpp"
#include "sql/exec/index/index_entries.hpp"
#include "sql/exec/write/record_cells.hpp"
#include "sql/exec/mutate/scan_for_write.hpp"
#include "sql/exec/mutate/update.hpp"
#include "sql/plan/plan_fixture.hpp"
#include "sql/translate/parse_pipeline.hpp"

namespace viduvurar::exec::testing {

using sql::Value;

class MutateTest : public plan::testing::PlanTest {
 protected:
  const sql::TableSchema& def(std::string_view name) { return *catalog::find_table(catalog_, name); }

  // Creates the tables and opens the write transaction the statements use.
  void setup(std::initializer_list<std::string_view> tables) {
    ASSERT_EQ(create(tables), "");
    w_.emplace(begin_write());
  }

  // Writes rows (all columns, logical order) and their index entries.
  void put(std::string_view table, const std::vector<std::vector<Value>>& rows) {
    const sql::TableSchema& t = def(table);
    sql::ByteBuffer key, record;
    for (const auto& row : rows) {
      key.clear();
      for (std::uint16_t p : t.primary_key) sql::encode_key_value(row[p], key);
      std::vector<Value> cells;
      encode_stored_record(t, row, cells, record);
      ASSERT_TRUE(w_->insert(t.name, key, record).ok());
      for (const sql::IndexSchema& ix : t.indexes) {
        auto in = catalog::build_index(t, ix, nullptr);
        ASSERT_TRUE(in.ok()) << in.error().message();
        std::vector<Value> r, pk;
        catalog::IndexEntries entries;
        ASSERT_TRUE(catalog::index_row_entries(*in, key, record, r, pk, entries).ok());
        for (const auto& e : entries.btree)
          ASSERT_TRUE(w_->insert(catalog::index_tree_name(t.name, ix.name), e.key, e.value, false).ok());
      }
    }
  }

  // "count N", the RETURNING rows, or "ERROR: <message>".
  std::string run(std::string_view sql_text) {
    auto s = sql::parse_single_statement(sql_text, false);
    if (!s.ok()) return "PARSE: " + s.error().message();
    Result<WriteOutcome, sql::SqlError> r = Err{sql::SqlError::unsupported("statement kind")};
    if (const auto* u = s->as<sql::UpdateStmt>()) r = execute_update(*w_, catalog_, *u, {});
    else if (const auto* d = s->as<sql::DeleteStmt>()) r = execute_delete(*w_, catalog_, *d, {});
    if (!r.ok()) return "ERROR: " + r.error().message();
    if (!r->returning) return "count " + std::to_string(r->count);
    std::string out;
    for (const auto& row : r->returning->rows) out += render(row) + ";";
    return out;
  }

  static std::string render(const std::vector<Value>& row) {
    std::string out = "(";
    for (std::size_t i = 0; i < row.size(); ++i) {
      const Value& v = row[i];
      std::string cell;
      if (v.is_null()) cell = "NULL";
      else if (v.is(sql::ValueTag::Integer)) cell = std::to_string(v.as_int());
      else if (v.is(sql::ValueTag::Text)) cell = "'" + std::string(v.as_text()) + "'";
      else cell = sql::debug_string(v);
      out += (i ? "," : "") + cell;
    }
    return out + ")";
  }

  // The table's rows in key order, rendered.
  std::vector<std::string> rows(std::string_view table) {
    std::vector<std::string> out;
    auto all = scan_for_write(*w_, def(table), nullptr);
    EXPECT_TRUE(all.ok()) << all.error().message();
    if (all.ok())
      for (const WriteCandidate& c : *all) out.push_back(render(c.row));
    return out;
  }

  std::uint64_t entries(std::string_view tree) {
    auto n = w_->table_entry_count(tree);
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : 0;
  }

  static std::vector<Value> ints(std::initializer_list<std::int64_t> v) {
    std::vector<Value> out;
    for (std::int64_t x : v) out.push_back(Value::integer(x));
    return out;
  }

  std::optional<storage::WriteTxn> w_;
};

}  // namespace viduvurar::exec::testing
