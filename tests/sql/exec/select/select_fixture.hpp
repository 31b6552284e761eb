// SELECT blocks run through the dispatch against real in-memory databases:
// tables made by CREATE TABLE, rows written through the write transaction
// with the row encoder, statements parsed from SQL text.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/catalog_fixture.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/exec/select/dispatch.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "sql/convert/render.hpp"

namespace viduvurar::exec::testing {

using sql::Value;

class SelectTest : public catalog::testing::CatalogTest {
 protected:
  void make(std::string_view create_sql) { ASSERT_EQ(create({create_sql}), ""); }

  // Writes full rows (every column in logical order) into `w`.
  void write_rows(storage::WriteTxn& w, std::string_view table, const std::vector<Row>& rows) {
    const sql::TableSchema& t = *catalog::find_table(catalog_, table);
    sql::ByteBuffer key, record;
    for (const Row& row : rows) {
      key.clear();
      record.clear();
      for (std::uint16_t p : t.primary_key) sql::encode_key_value(row[p], key);
      std::vector<Value> cells(t.physical_columns.size());
      for (std::size_t k = 0; k < t.non_key_columns.size(); ++k) cells[t.physical_position_of[k]] = row[t.non_key_columns[k]];
      sql::encode_row_record(cells, record);
      ASSERT_TRUE(w.insert(t.name, key, record).ok());
    }
  }

  void insert(std::string_view table, const std::vector<Row>& rows) {
    storage::WriteTxn w = begin_write();
    write_rows(w, table, rows);
    ASSERT_TRUE(w.commit().ok());
  }

 public:
  static sql::SelectStmt parse_block(std::string_view text) {
    auto s = sql::parse_single_statement(text, false);
    EXPECT_TRUE(s.ok()) << text << ": " << (s.ok() ? "" : s.error().message());
    const auto* q = s->as<sql::SelectQuery>();
    EXPECT_TRUE(q && q->body.as<sql::SelectStmt>()) << text;
    return *q->body.as<sql::SelectStmt>();
  }

 protected:
  // The result of one block on a fresh snapshot.
  Result<QueryResult, sql::SqlError> read(std::string_view text) {
    const sql::SelectStmt block = parse_block(text);
    storage::ReadTxn r = db_->begin_read();
    const SharedNameMap named;
    return execute_select(RunView(r, {}), catalog_, block, named);
  }

  // The result of one block inside a write transaction (rolled back).
  Result<QueryResult, sql::SqlError> in_write(std::string_view text, const std::vector<Row>& extra = {},
                                              std::string_view extra_table = "t") {
    const sql::SelectStmt block = parse_block(text);
    storage::WriteTxn w = begin_write();
    if (!extra.empty()) write_rows(w, extra_table, extra);
    const SharedNameMap named;
    return execute_select(RunView(w, {}), catalog_, block, named);
  }

  // Rows rendered as text, one string per row ("1|x|NULL").
  static std::vector<std::string> render(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const Row& row : rows) {
      std::string line;
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i) line += "|";
        line += row[i].is_null() ? std::string("NULL") : sql::render_value(row[i]);
      }
      out.push_back(std::move(line));
    }
    return out;
  }
};

}  // namespace viduvurar::exec::testing
