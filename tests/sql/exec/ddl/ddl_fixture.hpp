// A real in-memory database with a connection running SQL text, plus raw
// row writes (the key and record encodings of simple tables: primary key on
// the first column, every other column stored in order) for the DDL tests
// that need rows before INSERT runs from SQL.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sql/connection/connection.hpp"
#include "sql/connection/connection_fixture.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"

namespace viduvurar::exec::testing {

using Entries = std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>;

class DdlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = connection::testing::memory_database();
    c_ = connection::testing::open(db_);
  }

  // "" on success, else the error's message.
  std::string run(std::string_view sql) { return run_on(*c_, sql); }
  static std::string run_on(connection::Connection& c, std::string_view sql) {
    auto r = c.execute(sql, {});
    return r.ok() ? std::string() : r.error().message();
  }
  void ok(std::string_view sql) { ASSERT_EQ(run(sql), "") << sql; }

  // Writes rows (first value the key) into a table and commits.
  void put_rows(std::string_view table, const std::vector<std::vector<sql::Value>>& rows) {
    auto w = db_->begin_write();
    ASSERT_TRUE(w.ok());
    sql::ByteBuffer key, record;
    for (const auto& row : rows) {
      key.clear();
      sql::encode_key_value(row[0], key);
      sql::encode_row_record(std::span<const sql::Value>(row).subspan(1), record);
      ASSERT_TRUE(w->insert(table, key, record).ok());
    }
    ASSERT_TRUE(w->commit().ok());
  }

  // Every entry of a committed tree, or nothing when the tree is absent.
  std::optional<Entries> entries(std::string_view tree) {
    storage::ReadTxn r = db_->begin_read();
    Entries out;
    auto scanned = r.for_each_from(tree, ByteView(), [&](ByteView k, ByteView v) {
      out.emplace_back(std::vector<std::uint8_t>(k.begin(), k.end()), std::vector<std::uint8_t>(v.begin(), v.end()));
      return storage::ScanStep::Continue;
    });
    if (!scanned.ok()) return std::nullopt;
    return out;
  }

  std::shared_ptr<storage::Database> db_;
  std::unique_ptr<connection::Connection> c_;
};

}  // namespace viduvurar::exec::testing
