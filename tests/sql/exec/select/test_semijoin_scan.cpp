/*
 * Checks how a column of a table is mapped to a read of one stored cell, and which columns get no
 * such mapping. One test asks the locator for its kind and position, or for its refusal. The other
 * encodes a key and a record by hand and decodes single columns through the locators. The tables
 * are created only for their schemas, and no row is ever inserted.
 */
#include <gtest/gtest.h>

#include "sql/exec/select/semijoin_scan.hpp"
#include "select_fixture.hpp"

namespace viduvurar::exec {
namespace {

using sql::Value;

class ColumnLocatorTest : public testing::SelectTest {};

TEST_F(ColumnLocatorTest, GivesSingleCellReadsOnlyWhereTheRecordHoldsEveryValue) {
  make("CREATE TABLE a (k INTEGER, id INTEGER PRIMARY KEY, s TEXT)");
  make("CREATE TABLE b (name TEXT PRIMARY KEY, x INTEGER)");
  make("CREATE TABLE c (id INTEGER PRIMARY KEY, x INTEGER DEFAULT 3)");
  make("CREATE TABLE d (id INTEGER PRIMARY KEY, x INTEGER, v INTEGER GENERATED ALWAYS AS (x + 1) VIRTUAL)");
  make("CREATE TABLE e (id INTEGER, x INTEGER, PRIMARY KEY (id, x))");
  // Columns are counted from zero in declared order, so column 1 of table a is its primary key
  // although k stands before it.
  const auto at = [&](std::string_view table, std::uint32_t column) {
    return column_locator(*catalog::find_table(catalog_, table), column);
  };
  using K = ColumnLocator::Kind;
  ASSERT_TRUE(at("a", 1) && at("a", 0) && at("a", 2));
  EXPECT_EQ(at("a", 1)->kind, K::IntegerKey);
  EXPECT_EQ(at("a", 0)->kind, K::Record);
  // Compares the two slots with each other instead of fixing numbers, so the test does not depend
  // on the physical layout.
  EXPECT_NE(at("a", 0)->position, at("a", 2)->position);
  ASSERT_TRUE(at("b", 0));
  EXPECT_EQ(at("b", 0)->kind, K::Key);
  // A DEFAULT would fill records older than the column; a VIRTUAL column is
  // computed; a key of two columns is not one value.
  for (auto [table, column] : {std::pair{"c", 0u}, {"c", 1u}, {"d", 1u}, {"e", 0u}, {"e", 1u}, {"a", 9u}})
    EXPECT_FALSE(at(table, column)) << table << column;
}

TEST_F(ColumnLocatorTest, ReadsOneColumnOfAStoredRow) {
  make("CREATE TABLE a (k INTEGER, id INTEGER PRIMARY KEY, s TEXT)");
  make("CREATE TABLE b (name TEXT PRIMARY KEY, x INTEGER)");
  const sql::TableSchema& a = *catalog::find_table(catalog_, "a");
  const sql::TableSchema& b = *catalog::find_table(catalog_, "b");
  sql::ByteBuffer int_key, text_key, record, short_record;
  sql::encode_key_value(Value::integer(-42), int_key);
  sql::encode_key_value(Value::text("n"), text_key);
  // Each value goes into the slot that its locator names, which keeps the encoded record in step
  // with the schema without repeating the layout here.
  std::vector<Value> cells(a.physical_columns.size());
  cells[column_locator(a, 0)->position] = Value::integer(7);
  cells[column_locator(a, 2)->position] = Value::text("hi");
  sql::encode_row_record(cells, record);
  // Encodes a record with no values at all, so every position lies past its end.
  sql::encode_row_record({}, short_record);

  const auto read = [](const ColumnLocator& l, const sql::ByteBuffer& key, const sql::ByteBuffer& rec) {
    return decode_located_column(l, ByteView(key.data(), key.size()), ByteView(rec.data(), rec.size()));
  };
  EXPECT_EQ(read(*column_locator(a, 1), int_key, record)->i64_unchecked(), -42);
  EXPECT_EQ(read(*column_locator(a, 0), int_key, record)->i64_unchecked(), 7);
  EXPECT_EQ(read(*column_locator(a, 2), int_key, record)->bytes_unchecked(), "hi");
  // The record passed here was built for table a; this locator takes its value from the key alone.
  EXPECT_EQ(read(*column_locator(b, 0), text_key, record)->bytes_unchecked(), "n");
  // A record older than the column holds NULL for it.
  EXPECT_TRUE(read(*column_locator(a, 2), int_key, short_record)->is_null());
  // A key that is not an INTEGER key under an INTEGER key locator.
  auto bad = read(*column_locator(a, 1), text_key, record);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid value: not an integer key");
}

}  // namespace
}  // namespace viduvurar::exec
