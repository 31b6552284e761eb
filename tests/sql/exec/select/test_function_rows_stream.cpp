// Aggregates and filters over a set-returning function's rows taken while the
// function walks stored bytes that turn out not canonical late in the
// document: the consumer starts over on the decoded rows (nothing counted
// twice, nothing kept twice), and a WHERE error met before the document's own
// error yields to it, as when every row is made first.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sql/catalog/table_definition.hpp"
#include "sql/exec/select/function_rows_aggregate.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "sql/tree/query.hpp"

namespace viduvurar::exec {
namespace {

using sql::JsonbType;
using sql::Value;

// An array of the strings `items`; the item at `odd` is written with a
// longer header than it needs (not canonical, still decodable) or, with
// `bad_utf8`, holds a byte no decoder takes.
std::string array_of(const std::vector<std::string>& items, int odd, bool bad_utf8 = false) {
  std::string payload;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string& s = items[i];
    if (static_cast<int>(i) == odd) {
      payload.push_back(static_cast<char>((static_cast<unsigned>(JsonbType::String) << 4) | 12));
      payload.push_back(static_cast<char>(s.size() + (bad_utf8 ? 1 : 0)));
      payload += s;
      if (bad_utf8) payload.push_back('\xff');
    } else {
      sql::jsonb_write_header(JsonbType::String, s.size(), payload);
      payload += s;
    }
  }
  std::string out;
  sql::jsonb_write_header(JsonbType::Array, payload.size(), out);
  return out + payload;
}

std::vector<std::string> numbers(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back(std::to_string(i));
  return out;
}

class FunctionRowsStream : public ::testing::Test {
 protected:
  void SetUp() override {
    sql::ColumnDef value;
    value.name = "value";
    value.data_type = sql::DataType::of(sql::ValueTag::Text);
    auto layout = catalog::new_table_schema("", {value}, {}, {}, {}, {}, {});
    ASSERT_TRUE(layout.ok());
    layout_ = std::move(*layout);
  }

  sql::SelectStmt block(std::string_view sql) {
    auto s = sql::parse_single_statement(sql, false);
    EXPECT_TRUE(s.ok());
    return *s->as<sql::SelectQuery>()->body.as<sql::SelectStmt>();
  }

  sql::JsonRowCursor cursor(const std::string& bytes) {
    doc_[0] = Value::jsonb(bytes);
    auto c = sql::JsonRowCursor::open("jsonb_array_elements_text", doc_, nullptr);
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  }

  // "(count,sum)" or "ERROR: message".
  std::string aggregate(std::string_view sql, const std::string& bytes) {
    const sql::SelectStmt s = block(sql);
    auto plan = plan_aggregate_scan(s, layout_, {}, nullptr);
    EXPECT_TRUE(plan.ok() && plan->has_value()) << sql;
    sql::JsonRowCursor rows = cursor(bytes);
    auto r = aggregate_function_rows(**plan, s, layout_, rows, {}, nullptr);
    if (!r) return "ERROR: " + r.error().message();
    std::string out = "(";
    for (const Value& v : r->rows.at(0)) out += sql::debug_string(v) + ",";
    return out + ")";
  }

  std::string filter(std::string_view sql, const std::string& bytes) {
    const sql::SelectStmt s = block(sql);
    sql::JsonRowCursor rows = cursor(bytes);
    auto r = filter_function_rows(**s.where_clause, layout_, rows, {}, nullptr);
    if (!r) return "ERROR: " + r.error().message();
    return fmt::format("{} rows, last {}", r->size(), r->empty() ? "-" : sql::debug_string(r->back().at(0)));
  }

  sql::TableSchema layout_;
  Value doc_[1];
};

TEST_F(FunctionRowsStream, ALateRestartCountsAndKeepsEveryRowOnce) {
  const std::string clean = array_of(numbers(600), -1), odd = array_of(numbers(600), 450);
  const char* sum = "SELECT count(*), sum(CAST(value AS INTEGER)), count(value) FROM f";
  EXPECT_EQ(aggregate(sum, odd), aggregate(sum, clean));
  EXPECT_EQ(aggregate(sum, odd), "(Integer(600),Integer(180300),Integer(600),)");
  const char* where = "SELECT count(*) FROM f WHERE CAST(value AS INTEGER) % 2 = 0";
  EXPECT_EQ(aggregate(where, odd), "(Integer(300),)");
  EXPECT_EQ(filter(where, odd), filter(where, clean));
  EXPECT_EQ(filter(where, odd), R"(300 rows, last Text("600"))");
}

TEST_F(FunctionRowsStream, AWhereErrorYieldsToTheDocumentsOwnError) {
  std::vector<std::string> items = numbers(600);
  items[10] = "x";  // the WHERE's cast fails here, long before the bad item
  const char* where = "SELECT count(*) FROM f WHERE CAST(value AS INTEGER) > 0";
  const std::string decode_error =
      "ERROR: " + sql::decode_jsonb(array_of(items, 450, true)).error().message();
  EXPECT_EQ(aggregate(where, array_of(items, 450, true)), decode_error);
  EXPECT_EQ(filter(where, array_of(items, 450, true)), decode_error);
  // A document that decodes: the WHERE's error after all.
  EXPECT_EQ(aggregate(where, array_of(items, 450)), "ERROR: invalid value: cannot cast 'x' to INTEGER");
  EXPECT_EQ(filter(where, array_of(items, 450)), "ERROR: invalid value: cannot cast 'x' to INTEGER");
}

}  // namespace
}  // namespace viduvurar::exec
