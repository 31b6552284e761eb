// FROM sources made by table functions and JSON_TABLE: the set-returning JSON
// functions, record population into a table's row type, and JSON_TABLE, run
// from SQL text against a real catalog.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../catalog/catalog_fixture.hpp"
#include "sql/exec/table_function_source.hpp"
#include "sql/types/value.hpp"
#include "sql/eval/run_parameters.hpp"

namespace viduvurar::exec {
namespace {

// Evaluates the FROM source of SQL text and compares the outcome, flattened to one string, with an
// expected string. SetUp creates table t, whose row type the record-population cases name. run
// parses a statement, passes its SELECT block directly to evaluate_table_function_source with the
// inherited catalog, and renders column names, source name and rows, or the failure. Three tests
// loop over pairs of SQL and expected text, and the last passes a cancelled token through the same
// helper.
class TableFunctionSource : public catalog::testing::CatalogTest {
 protected:
  void SetUp() override {
    // The base set-up has to run first, because create and catalog_ are inherited from it.
    CatalogTest::SetUp();
    // An empty string from create means success; a failure here is fatal, so the test body does
    // not run against a missing t. No row is ever inserted: NULL::t needs only the definition, and
    // its column order is the order of the populated rows. The column types differ so that one
    // JSON object can exercise a conversion to each.
    ASSERT_EQ(create({"CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, doc JSONB, raw JSON, ok BOOLEAN)"}),
              "");
  }

  // "columns | source | row; row; ..." or "ERROR: message" or "none".
  std::string run(std::string_view sql, const CancelToken* cancel = nullptr) {
    // A parse failure gets its own prefix, so it can't satisfy a case that expects an evaluation
    // error beginning with ERROR.
    auto s = sql::parse_single_statement(sql, false);
    if (!s.ok()) return "PARSE: " + s.error().message();
    const auto* q = s->as<sql::SelectQuery>();
    // q is null for a statement that is not a query, so it is tested before body is read; a body
    // that is not a single SELECT block ends in the same message.
    const auto* block = q ? q->body.as<sql::SelectStmt>() : nullptr;
    if (!block) return "not a single SELECT block";
    auto r = evaluate_table_function_source(catalog_, *block, eval::kNoParameters, cancel);
    if (!r.ok()) return "ERROR: " + r.error().message();
    // Two layers are unwrapped in order: ok() says whether evaluation failed, and only then may *r
    // be asked whether the block had a table-function source at all. SELECT * FROM t succeeds with
    // nothing inside and gives "none".
    if (!*r) return "none";
    std::string out;
    for (const auto& c : (*r)->columns) out += (out.empty() ? "" : ",") + c;
    // The closing bar is written even when no rows follow, so an empty source such as "value |
    // json_array_elements |" stays distinct from "none".
    out += " | " + (*r)->source_name + " |";
    for (const auto& row : (*r)->rows) {
      out += " ";
      // debug_string keeps the type visible, so Json("1"), Text("1") and Integer(1) compare as
      // different results.
      for (std::size_t i = 0; i < row.size(); ++i) out += fmt::format("{}{}", i ? "," : "", sql::debug_string(row[i]));
      out += ";";
    }
    return out;
  }
};

// Object members come out in key order, not text order: {"b":1,"a":[2]} yields a, then b. The
// _text forms drop the quotes of strings, keep the digits of 1.50 and turn a JSON null into the
// text null, not SQL NULL.
TEST_F(TableFunctionSource, SetReturningFunctions) {
  // A NULL argument gives the columns and no rows, but the argument count is checked first, so
  // json_each(NULL, NULL) is an error. Plain text is not parsed as JSON without a CAST. Without an
  // alias the source name is in lower case, whereas the wrong-shape message keeps the spelling of
  // the call.
  const std::pair<const char*, const char*> cases[] = {
      {R"(SELECT * FROM json_each(CAST('{"b":1,"a":[2]}' AS JSON)))",
       R"(key,value | json_each | Text("a"),Json("[2]"); Text("b"),Json("1");)"},
      {R"(SELECT * FROM JSONB_EACH_TEXT(CAST('{"a":null,"b":"x","c":1.50}' AS JSON)) AS e)",
       R"(key,value | e | Text("a"),Text("null"); Text("b"),Text("x"); Text("c"),Text("1.50");)"},
      {R"(SELECT * FROM json_array_elements_text(CAST('["a",null,{"k":1}]' AS JSONB)))",
       R"(value | json_array_elements_text | Text("a"); Text("null"); Text("{\"k\":1}");)"},
      {R"(SELECT * FROM jsonb_object_keys(CAST('{"y":1,"x":2}' AS JSON)))",
       R"(key | jsonb_object_keys | Text("x"); Text("y");)"},
      {R"(SELECT * FROM json_array_elements(CAST('[]' AS JSON)))", "value | json_array_elements |"},
      {"SELECT * FROM JSON_ARRAY_ELEMENTS(NULL)", "value | json_array_elements |"},
      {R"(SELECT * FROM json_each('{"a":1}'))", "ERROR: type mismatch: expected JSON or JSONB, got TEXT"},
      {R"(SELECT * FROM json_each(CAST('[1]' AS JSON)))", "ERROR: invalid value: json_each requires JSON object"},
      {R"(SELECT * FROM JSON_ARRAY_ELEMENTS(CAST('{}' AS JSON)))",
       "ERROR: invalid value: JSON_ARRAY_ELEMENTS requires JSON array"},
      {"SELECT * FROM json_each(NULL, NULL)", "ERROR: invalid value: json_each requires 1 argument"},
      {"SELECT * FROM json_each()", "ERROR: invalid value: json_each requires 1 argument"},
      {"SELECT * FROM json_tree(CAST('{}' AS JSONB))", "ERROR: unsupported: table function: json_tree"},
      {"SELECT * FROM json_populate_record(NULL::t, CAST('{}' AS JSON))",
       "ERROR: unsupported: table function: json_populate_record"},
      {"SELECT * FROM t", "none"},
  };
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the streamed SQL tells which one
  // failed.
  for (const auto& [sql, want] : cases) EXPECT_EQ(run(sql), want) << sql;
}

// Fields are matched to columns by exact key, although the type name ignores case: with NULL::T
// the key "ID" leaves id Null. Absent fields and JSON nulls become Null too. The number 12 fills a
// TEXT column as "12", and 1e400, too large for REAL, becomes Null here, while JSON_TABLE reports
// an error for it.
TEST_F(TableFunctionSource, RecordPopulation) {
  // A recordset gives one row per array element, and a single element that is not an object fails
  // the whole call, even after a valid one. The Jsonb value is printed as its encoded bytes, so a
  // change to that encoding changes the expected text.
  const std::pair<const char*, const char*> cases[] = {
      {R"(SELECT * FROM jsonb_populate_record(NULL::t, CAST('{"id":7,"name":12,"score":1e400}' AS JSON)))",
       "id,name,score,doc,raw,ok | jsonb_populate_record | Integer(7),Text(\"12\"),Null,Null,Null,Null;"},
      {R"(SELECT * FROM jsonb_populate_record(NULL::T, CAST('{"ID":7,"name":[1, 2],"score":2,"doc":{"a":1},"raw":{"b": 2},"ok":true}' AS JSONB)) r)",
       R"(id,name,score,doc,raw,ok | r | Null,Text("[1,2]"),Real(2.0),Jsonb([123, 81, 97, 48, 1, 0, 0, 0, 0, 0, 0, 0]),Json("{\"b\":2}"),Boolean(true);)"},
      {R"(SELECT * FROM JSONB_POPULATE_RECORDSET(NULL::t, CAST('[{"id":1},{"id":null,"name":"x"}]' AS JSON)))",
       "id,name,score,doc,raw,ok | jsonb_populate_recordset | Integer(1),Null,Null,Null,Null,Null; "
       "Null,Text(\"x\"),Null,Null,Null,Null;"},
      {"SELECT * FROM jsonb_populate_recordset(NULL::t, CAST('[]' AS JSON))",
       "id,name,score,doc,raw,ok | jsonb_populate_recordset |"},
      {"SELECT * FROM jsonb_populate_record(NULL::t, NULL)", "id,name,score,doc,raw,ok | jsonb_populate_record |"},
      {R"(SELECT * FROM jsonb_populate_recordset(NULL::t, CAST('[{"id":1},2]' AS JSON)))",
       "ERROR: invalid value: jsonb_populate_recordset array elements must be objects"},
      {"SELECT * FROM jsonb_populate_record(NULL::t, CAST('[1]' AS JSON))",
       "ERROR: invalid value: jsonb_populate_record requires JSON object"},
      {"SELECT * FROM jsonb_populate_recordset(NULL::t, CAST('{}' AS JSON))",
       "ERROR: invalid value: jsonb_populate_recordset requires JSON array"},
      {"SELECT * FROM jsonb_populate_record(NULL::t, '[1]')", "ERROR: type mismatch: expected JSON or JSONB, got TEXT"},
      {"SELECT * FROM jsonb_populate_record(NULL::missing, CAST('{}' AS JSON))",
       "ERROR: table 'row type 'missing' (used in JSONB_POPULATE_RECORD)' not found"},
      {"SELECT * FROM jsonb_populate_recordset(NULL, CAST('[]' AS JSON))",
       "ERROR: invalid value: JSONB_POPULATE_RECORDSET: first argument must be NULL::table_type"},
      {"SELECT * FROM jsonb_populate_record(NULL::t)",
       "ERROR: invalid value: JSONB_POPULATE_RECORD requires 2 arguments: NULL::table_type, jsonb"},
      {R"(SELECT * FROM jsonb_populate_record(NULL::t, CAST('{"id":"x"}' AS JSON)))", "ERROR: invalid value: cannot cast 'x' to INTEGER"},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(run(sql), want) << sql;
}

// Each match of the row path makes a row, and column paths start from that match. Sibling NESTED
// lists are crossed: two p items with three q items give six rows, where i reads 1,1,1,2,2,2
// because it numbers the items of its own list, not the output rows.
TEST_F(TableFunctionSource, JsonTable) {
  // A column path without a match gives Null, but a row path without one gives no rows. Conversion
  // is strict towards INTEGER: 1.5 and the string "12" both fail, while TEXT accepts true and
  // whole arrays. Date(19724) counts days from 1970-01-01, which is day 0, to 2024-01-02.
  const std::pair<const char*, const char*> cases[] = {
      {R"(SELECT * FROM JSON_TABLE(CAST('{"items":[{"a":1},{"a":2}]}' AS JSONB), '$.items[*]' COLUMNS (n FOR ORDINALITY, a INTEGER PATH '$.a', e INTEGER EXISTS PATH '$.z')))",
       "n,a,e | json_table | Integer(1),Integer(1),Boolean(false); Integer(2),Integer(2),Boolean(false);"},
      {R"(SELECT * FROM JSON_TABLE(CAST('{"p":[1,2],"q":["x","y","z"]}' AS JSONB), '$' COLUMNS (NESTED PATH '$.p[*]' COLUMNS (i FOR ORDINALITY, p INTEGER PATH '$'), NESTED PATH '$.q[*]' COLUMNS (q TEXT PATH '$'))) AS jt)",
       "i,p,q | jt | Integer(1),Integer(1),Text(\"x\"); Integer(1),Integer(1),Text(\"y\"); "
       "Integer(1),Integer(1),Text(\"z\"); Integer(2),Integer(2),Text(\"x\"); Integer(2),Integer(2),Text(\"y\"); "
       "Integer(2),Integer(2),Text(\"z\");"},
      // A final wildcard also expands inner arrays; several matches take the first.
      {R"(SELECT * FROM JSON_TABLE(CAST('[[1,2],[3]]' AS JSON), '$[*]' COLUMNS (v INTEGER PATH '$')))",
       "v | json_table | Integer(1); Integer(2); Integer(3);"},
      {R"(SELECT * FROM JSON_TABLE(CAST('[{"a":[5,6]}]' AS JSON), '$[*]' COLUMNS (v INTEGER PATH '$.a[*]', w TEXT PATH '$.a', x JSONB PATH '$.missing')))",
       R"(v,w,x | json_table | Integer(5),Text("[5,6]"),Null;)"},
      // Nested lists restart their ordinality per parent; no match gives one NULL row.
      {R"(SELECT * FROM JSON_TABLE(CAST('[{"k":[7,8]},{"k":[]}]' AS JSON), '$[*]' COLUMNS (o FOR ORDINALITY, NESTED PATH '$.k[*]' COLUMNS (j FOR ORDINALITY, k INTEGER PATH '$'))))",
       "o,j,k | json_table | Integer(1),Integer(1),Integer(7); Integer(1),Integer(2),Integer(8); "
       "Integer(2),Null,Null;"},
      {R"(SELECT * FROM JSON_TABLE(CAST('{"a":null}' AS JSON), '$' COLUMNS (a INTEGER PATH '$.a', b REAL PATH '$.a', d DATE PATH '$.d')))",
       "a,b,d | json_table | Null,Null,Null;"},
      {R"(SELECT * FROM JSON_TABLE(CAST('{"a":1.5,"d":"2024-01-02","t":true}' AS JSON), '$' COLUMNS (b REAL PATH '$.a', d DATE PATH '$.d', t TEXT PATH '$.t', bo BOOLEAN PATH '$.t')))",
       "b,d,t,bo | json_table | Real(1.5),Date(19724),Text(\"true\"),Boolean(true);"},
      {R"(SELECT * FROM JSON_TABLE(CAST('{"a":1}' AS JSON), '$.nothing[*]' COLUMNS (a INTEGER PATH '$.a')))",
       "a | json_table |"},
      {"SELECT * FROM JSON_TABLE(NULL, '$' COLUMNS (a INTEGER PATH '$.a'))", "a | json_table |"},
      {R"(SELECT * FROM JSON_TABLE(CAST('{"a":1.5}' AS JSON), '$' COLUMNS (a INTEGER PATH '$.a')))",
       "ERROR: invalid value: JSON_TABLE: number not i64"},
      {R"(SELECT * FROM JSON_TABLE(CAST('{"a":1e400}' AS JSON), '$' COLUMNS (a REAL PATH '$.a')))",
       "ERROR: invalid value: JSON_TABLE: number not f64"},
      {R"(SELECT * FROM JSON_TABLE(CAST('{"a":"12"}' AS JSON), '$' COLUMNS (a INTEGER PATH '$.a')))",
       "ERROR: invalid value: JSON_TABLE: cannot coerce value to INTEGER"},
      {R"(SELECT * FROM JSON_TABLE(CAST('{"a":[1]}' AS JSON), '$' COLUMNS (a BOOLEAN PATH '$.a')))",
       "ERROR: invalid value: JSON_TABLE: cannot coerce value to BOOLEAN"},
      {R"(SELECT * FROM JSON_TABLE(CAST('{"a":1}' AS JSON), '$.a[0' COLUMNS (a INTEGER PATH '$')))",
       "ERROR: invalid value: unterminated index"},
      {R"(SELECT * FROM JSON_TABLE('{"a":1}', '$' COLUMNS (a INTEGER PATH '$.a')))",
       "ERROR: type mismatch: expected JSON or JSONB, got TEXT"},
  };
  for (const auto& [sql, want] : cases) EXPECT_EQ(run(sql), want) << sql;
}

// Each statement here would yield a row with no token, so the expected error can come only from
// the cancellation. One statement stands for each form: a set-returning function, record
// population and JSON_TABLE.
TEST_F(TableFunctionSource, TrippedTokenFailsEveryForm) {
  CancelToken token;
  // Cancelled before the first run, and never reset, so one token serves all three statements.
  token.cancel();
  for (const char* sql : {R"(SELECT * FROM json_each(CAST('{"a":1}' AS JSON)))",
                          R"(SELECT * FROM jsonb_populate_record(NULL::t, CAST('{"id":1}' AS JSON)))",
                          R"(SELECT * FROM JSON_TABLE(CAST('[1]' AS JSON), '$[*]' COLUMNS (v INTEGER PATH '$')))"})
    EXPECT_EQ(run(sql, &token), "ERROR: storage error: the operation was cancelled") << sql;
}

}  // namespace
}  // namespace viduvurar::exec
