// Tables made by CREATE TABLE in a real in-memory database, and WHERE
// clauses parsed from SQL text, for the planner's tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "sql/catalog/catalog_fixture.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/translate/parse_pipeline.hpp"

namespace viduvurar::plan::testing {

// The WHERE clause of `SELECT * FROM t WHERE <where>`, translated.
inline sql::Expr parse_where(std::string_view where) {
  const std::string text = "SELECT * FROM t WHERE " + std::string(where);
  auto s = sql::parse_single_statement(text, false);
  if (!s.ok()) {
    ADD_FAILURE() << text << ": " << s.error().message();
    return sql::make_literal(sql::Value::null());
  }
  const auto* q = s->as<sql::SelectQuery>();
  const sql::SelectStmt* sel = q ? q->body.as<sql::SelectStmt>() : nullptr;
  if (!sel || !sel->where_clause) {
    ADD_FAILURE() << text << " has no WHERE";
    return sql::make_literal(sql::Value::null());
  }
  return **sel->where_clause;
}

// Writes rows (every column in logical order; VIRTUAL slots ignored) into a
// table through the write transaction. `stored` limits the record to its
// first cells (rows written before later columns were added).
inline void write_table_rows(storage::WriteTxn& w, const sql::TableSchema& t,
                             const std::vector<std::vector<sql::Value>>& rows,
                             std::optional<std::size_t> stored = {}) {
  sql::ByteBuffer key, record;
  for (const auto& row : rows) {
    key.clear();
    record.clear();
    for (std::uint16_t p : t.primary_key) sql::encode_key_value(row[p], key);
    std::vector<sql::Value> cells(t.physical_columns.size());
    for (std::size_t k = 0; k < t.non_key_columns.size(); ++k)
      cells[t.physical_position_of[k]] = row[t.non_key_columns[k]];
    if (stored) cells.resize(*stored);
    sql::encode_row_record(cells, record);
    ASSERT_TRUE(w.insert(t.name, key, record).ok());
  }
}

class PlanTest : public catalog::testing::CatalogTest {
 protected:
  // The committed definition of a table created by `sql_text`.
  sql::TableSchema table(std::string_view sql_text, std::string_view name) {
    const std::string err = create({sql_text});
    EXPECT_EQ(err, "");
    const sql::TableSchema* t = catalog::find_table(catalog_, name);
    if (!t) {
      ADD_FAILURE() << "no table " << name;
      return {};
    }
    return *t;
  }
};

}  // namespace viduvurar::plan::testing
