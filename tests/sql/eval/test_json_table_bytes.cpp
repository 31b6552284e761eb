// JSON_TABLE rows read from stored JSONB bytes against the rows of the
// decoded document: the same rows or the same error, with and without a token.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sql/eval/json_rows.hpp"
#include "sql/hex.hpp"
#include "sql/json/json.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/scan.hpp"
#include "sql/json/set_returning.hpp"
#include "sql/json/text_path.hpp"
#include "sql/convert/render.hpp"

namespace viduvurar::eval {
namespace {

using sql::DataType;
using sql::InterruptContext;
using sql::JsonTableColumn;
using sql::ValueTag;

// The exists flag stays off unless asked for. The list of single columns below sets it once with
// an Integer type and once with a Boolean one, so both result types of that form are compared.
JsonTableColumn named(std::string name, ValueTag tag, std::string path, bool exists = false) {
  JsonTableColumn c;
  c.kind = JsonTableColumn::Kind::Named;
  c.name = std::move(name);
  c.ty = DataType::of(tag);
  c.path = std::move(path);
  c.exists = exists;
  return c;
}
// Path and type keep their defaults. For a column like this at the root level, rows_of hands both
// row builders the item's position counted from 1.
JsonTableColumn ordinality(std::string name) {
  JsonTableColumn c;
  c.kind = JsonTableColumn::Kind::Ordinality;
  c.name = std::move(name);
  return c;
}
JsonTableColumn nested(std::string path, std::vector<JsonTableColumn> columns) {
  JsonTableColumn c;
  c.kind = JsonTableColumn::Kind::Nested;
  c.path = std::move(path);
  c.columns = std::move(columns);
  return c;
}

// Flattens rows into one string so that the two routes can be compared by plain equality. The type
// name stands before the value, so an integer 1 and a text 1 differ, and the newline after each
// row makes row counts and empty rows visible.
std::string show(const std::vector<JsonRow>& rows) {
  std::string out;
  for (const JsonRow& row : rows) {
    for (const sql::Value& v : row) {
      // Hex of the stored bytes, so two JSONB cells that would print as the same JSON but are
      // encoded differently still count as a mismatch.
      if (v.is(ValueTag::Jsonb)) out += "jsonb:" + sql::testing::hex(std::vector<std::uint8_t>(v.as_bytes().begin(), v.as_bytes().end()));
      else out += fmt::format("{}:{}", sql::fmt_data_type(sql::type_of(v)), v);
      out += "|";
    }
    out += "\n";
  }
  return out;
}

// The rows of a JSON_TABLE over `doc` with the root path, by either route,
// item by item (a failing item shows its error, and the others still count).
Result<std::string, sql::SqlError> rows_of(const sql::Value& doc, const std::string& root,
                                           const std::vector<JsonTableColumn>& columns, bool bytes,
                                           InterruptContext* ctx) {
  std::string out;
  const sql::TextPath path = VIDU_TRY(sql::parse_json_text_path(root, ctx));
  if (bytes) {
    const auto items = VIDU_TRY(sql::jsonb_select_path_items(doc.as_bytes(), path, ctx));
    for (std::size_t i = 0; i < items.size(); ++i) {
      // A fresh vector for each item: when the item fails, its error line stands in place of any
      // rows built before the failure.
      std::vector<JsonRow> rows;
      auto r = jsonb_table_rows(items[i], columns, static_cast<std::int64_t>(i + 1), rows, ctx);
      out += r ? show(rows) : "error: " + r.error().message() + "\n";
    }
  } else {
    // The document stays in a local through the loop, since the items selected from it are
    // dereferenced there.
    const sql::JsonValue d = VIDU_TRY(sql::decode_jsonb(doc.as_bytes(), ctx));
    const auto items = VIDU_TRY(sql::select_path_items(d, path, ctx));
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::vector<JsonRow> rows;
      auto r = json_table_rows(*items[i], columns, static_cast<std::int64_t>(i + 1), rows, ctx);
      out += r ? show(rows) : "error: " + r.error().message() + "\n";
    }
  }
  return out;
}

// An error of the whole call, such as a root path that does not parse, gets no newline, while a
// failing item's error line has one. The two kinds of failure therefore never compare equal.
std::string shown(const Result<std::string, sql::SqlError>& r) { return r ? *r : "error: " + r.error().message(); }

// The decoded route is the reference, so no expected rows are written out. The numbers include
// 9223372036854775807, the largest 64-bit integer, and 9007199254740993, which is 2^53 + 1 and has
// no exact double.
TEST(JsonTableBytes, RowsFromStoredBytesAgreeWithTheDecodedDocument) {
  const char* docs[] = {
      R"({"items":[{"a":1,"b":"x","c":true,"d":[1,2],"e":null},{"a":2.5,"b":7,"c":"no","d":{"k":1}},{"a":"12"},
          {"a":9223372036854775807,"b":"2024-01-02","c":false,"d":"10:00:00"},{"a":-0.0,"b":1e300},[5],"s",null,
          {"a":9007199254740993,"b":{"z":[{"w":1}]}}]})",
      R"({"p":[1,2],"q":["x","y","z"],"r":[]})",
      R"([{"id":1,"v":"x1"},{"id":2,"v":"x2"},{"id":3}])",
      R"([[1,[2,3]],[4],[]])",
  };
  // Every named column on its own (one failing column hides no other), then
  // ordinality and nesting.
  const std::vector<JsonTableColumn> singles = {
      named("a", ValueTag::Integer, "$.a"),  named("ar", ValueTag::Real, "$.a"),    named("at", ValueTag::Text, "$.a"),
      named("b", ValueTag::Text, "$.b"),     named("c", ValueTag::Boolean, "$.c"),  named("cb", ValueTag::Boolean, "$.b"),
      named("dj", ValueTag::Json, "$.d"),    named("db", ValueTag::Jsonb, "$.d"),   named("bj", ValueTag::Json, "$.b"),
      named("dd", ValueTag::Date, "$.b"),    named("dt", ValueTag::Time, "$.d"),    named("e", ValueTag::Integer, "$.z", true),
      named("ea", ValueTag::Boolean, "$.a", true), named("first", ValueTag::Integer, "$.d[0]"),
      named("last", ValueTag::Integer, "$.d[-1]"), named("deep", ValueTag::Json, "$.b.z[0].w"),
      named("whole", ValueTag::Text, "$"),   named("wj", ValueTag::Jsonb, "$"),     named("star", ValueTag::Json, "$.d[*]"),
      named("bad", ValueTag::Integer, "$[1"), named("id", ValueTag::Integer, "$.id"), named("v", ValueTag::Text, "$.v"),
      named("p", ValueTag::Real, "$.p[1]"),  named("one", ValueTag::Integer, "$[0]"), named("two", ValueTag::Json, "$[1]"),
  };
  std::vector<std::pair<std::string, std::vector<JsonTableColumn>>> specs;
  // Each root runs on each document, including those it does not fit, such as $.q[*] on an array,
  // so empty results and errors are compared too. Four roots by 25 columns give 100 specs.
  for (const char* root : {"$.items[*]", "$[*]", "$", "$.q[*]"})
    for (const JsonTableColumn& c : singles) specs.push_back({root, {ordinality("n"), c}});
  // Sibling nested paths over arrays of 2, 3 and 0 elements in the second document, so unequal and
  // empty siblings are combined in one result.
  specs.push_back({"$", {nested("$.p[*]", {ordinality("i"), named("p", ValueTag::Integer, "$")}),
                         nested("$.q[*]", {named("q", ValueTag::Text, "$")}),
                         nested("$.r[*]", {named("r", ValueTag::Text, "$")})}});
  // Nesting two levels deep with a counter at both outer levels. In [[1,[2,3]],[4],[]] the
  // innermost $[*] meets the scalar 1 as well as the array [2,3].
  specs.push_back({"$[*]", {ordinality("o"), nested("$[*]", {ordinality("i"), named("w", ValueTag::Json, "$"),
                                                             nested("$[*]", {named("inner", ValueTag::Integer, "$")})})}});
  specs.push_back({"$[-1]", {named("whole", ValueTag::Text, "$")}});
  for (const char* text : docs) {
    const auto doc = sql::json_text_to_jsonb(text);
    ASSERT_TRUE(doc.ok()) << text;
    ASSERT_TRUE(*sql::jsonb_is_canonical(doc->as_bytes()));
    for (const auto& [root, columns] : specs) {
      auto run = [&](InterruptContext* ctx) {
        EXPECT_EQ(shown(rows_of(*doc, root, columns, true, ctx)), shown(rows_of(*doc, root, columns, false, ctx)))
            << text << " " << root;
      };
      run(nullptr);
      // This token is not cancelled, so the second run must agree just as the first did. It is
      // declared before ctx, which holds its address.
      CancelToken token;
      InterruptContext ctx{&token};
      run(&ctx);
    }
  }
}

}  // namespace
}  // namespace viduvurar::eval
