/*
 * Builds query results in memory and compares the shell's rendering of them with exact expected
 * text. Small helpers wrap columns and rows into an execution result and pick an output mode; the
 * formatter then takes both, with an optional terminal width. Box and table output are checked for
 * layout, CSV, JSON and line output for escaping and separators. The functions that turn one value
 * into cell text, JSON, a CSV field or an SQL literal are also tested alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cli/cell.hpp"
#include "cli/formatter.hpp"
#include "cli/sql_literal.hpp"
#include "cli/table_render.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::cli {
namespace {

using connection::ExecutionResult;
using connection::QueryResult;
using sql::Value;

// Row lengths are not compared with the column count here, which lets a test pass a row with more
// values than names.
ExecutionResult rows(std::vector<std::string> columns, std::vector<std::vector<Value>> data) {
  return ExecutionResult::query(QueryResult{std::move(columns), std::move(data)});
}

ShellSettings in_mode(OutputMode mode) {
  ShellSettings s;
  s.mode = mode;
  return s;
}

ExecutionResult two_rows() {
  return rows({"a", "b"}, {{Value::integer(1), Value::text("x")}, {Value::integer(2), Value::text("y")}});
}

// These modes end with a row count and no newline after it. Rows are separated by a rule of their
// own, different from the one under the header.
TEST(Formatter, BoxAndTable) {
  EXPECT_EQ(format_result(two_rows(), in_mode(OutputMode::Box), std::nullopt),
            "┌───┬───┐\n"
            "│ a ┆ b │\n"
            "╞═══╪═══╡\n"
            "│ 1 ┆ x │\n"
            "├╌╌╌┼╌╌╌┤\n"
            "│ 2 ┆ y │\n"
            "└───┴───┘\n"
            "(2 rows)");
  EXPECT_EQ(format_result(two_rows(), in_mode(OutputMode::Table), std::nullopt),
            "+---+---+\n"
            "| a | b |\n"
            "+=======+\n"
            "| 1 | x |\n"
            "|---+---|\n"
            "| 2 | y |\n"
            "+---+---+\n"
            "(2 rows)");
  // Turning headers off removes the name row and its rule, but the count stays, in the singular
  // for one row.
  ShellSettings no_headers = in_mode(OutputMode::Box);
  no_headers.headers = false;
  EXPECT_EQ(format_result(rows({"a"}, {{Value::integer(7)}}), no_headers, std::nullopt),
            "┌───┐\n│ 7 │\n└───┘\n(1 row)");
  // A result without rows still shows its column names.
  EXPECT_EQ(format_result(rows({"a"}, {}), in_mode(OutputMode::Box), std::nullopt),
            "┌───┐\n│ a │\n└───┘\n(0 rows)");
}

TEST(Formatter, MultiLineCellsWidthsAndTerminalFit) {
  ShellSettings s = in_mode(OutputMode::Table);
  // A newline inside a value adds a line to the same row; the other columns stay blank there and
  // no rule is drawn between the parts.
  EXPECT_EQ(format_result(rows({"n", "t"}, {{Value::integer(1), Value::text("one\ntwo")}}), s, std::nullopt),
            "+---+-----+\n"
            "| n | t   |\n"
            "+=========+\n"
            "| 1 | one |\n"
            "|   | two |\n"
            "+---+-----+\n"
            "(1 row)");
  s.widths = {0, 5, 9};  // 0: no limit; an entry past the last column does nothing
  // At a limit of 5 the text breaks at its blanks, and the blank at each break is dropped, so
  // "beta" is padded by the table and not by the value.
  EXPECT_EQ(format_result(rows({"n", "t"}, {{Value::integer(1), Value::text("alpha beta gamma")}}), s, std::nullopt),
            "+---+-------+\n"
            "| n | t     |\n"
            "+===========+\n"
            "| 1 | alpha |\n"
            "|   | beta  |\n"
            "|   | gamma |\n"
            "+---+-------+\n"
            "(1 row)");
  s.widths.clear();
  // Fitting an 80-column table into 20: every line fits.
  const std::string wide(60, 'w');
  const std::string fitted = format_result(rows({"id", "w"}, {{Value::integer(1), Value::text(wide)}}), s, 20);
  std::size_t start = 0;
  while (start < fitted.size()) {
    const std::size_t nl = fitted.find('\n', start);
    // On the last line find() gives npos; the length is then far too large and substr() cuts it at
    // the end of the text, so the row count line is checked too before the loop stops.
    const std::string line = fitted.substr(start, nl - start);
    // Bytes equal cells here, because table mode draws its frame in ASCII and the data is ASCII.
    EXPECT_LE(line.size(), 20u) << line;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // Two columns need 7 cells for bars and padding, which leaves 13 of 20. "id" keeps its 2, so the
  // long value wraps at 11.
  EXPECT_NE(fitted.find("| 1  | wwwwwwwwwww |"), std::string::npos) << fitted;
  // Without a terminal nothing wraps.
  EXPECT_NE(format_result(rows({"w"}, {{Value::text(wide)}}), s, std::nullopt).find(wide), std::string::npos);
}

TEST(Formatter, DisplayWidthOfWideCharacters) {
  // Padding counts cells and not bytes: the two wide characters fill 4 cells, so "k" and "ab" are
  // padded to 4.
  EXPECT_EQ(format_result(rows({"k"}, {{Value::text("日本")}, {Value::text("ab")}}), in_mode(OutputMode::Table),
                          std::nullopt),
            "+------+\n| k    |\n+======+\n| 日本 |\n|------|\n| ab   |\n+------+\n(2 rows)");
  // Two wide characters would need 4 cells, so a limit of 3 fits one on each line and leaves a
  // cell unused.
  EXPECT_EQ(wrap_line("日本語", 3), (std::vector<std::string_view>{"日", "本", "語"}));
  EXPECT_EQ(wrap_line("abc def", 3), (std::vector<std::string_view>{"abc", "def"}));
}

TEST(Formatter, CsvJsonAndLine) {
  ShellSettings csv = in_mode(OutputMode::Csv);
  csv.headers = false;
  // CSV has no row count and no newline at the end. Whole reals lose their fraction and small ones
  // are written without an exponent.
  EXPECT_EQ(format_result(rows({"a", "b", "c", "d", "e"}, {{Value::text("a\"b"), Value::null(),
                                                             Value::blob(std::string_view("\x00\xFF", 2)),
                                                             Value::real(2.0), Value::real(1e-7)}}),
                          csv, std::nullopt),
            "\"a\"\"b\",NULL,X'00FF',2,0.0000001");
  csv.headers = true;
  // The null text goes through the same quoting as data, so a comma in it needs quotes; a field of
  // blanks does not.
  csv.null_value = "a,b";
  EXPECT_EQ(format_result(rows({"x,y", "z"}, {{Value::null(), Value::text("  ")}}), csv, std::nullopt),
            "\"x,y\",z\n\"a,b\",  ");
  EXPECT_EQ(format_result(rows({"x"}, {}), csv, std::nullopt), "x");

  const ShellSettings json = in_mode(OutputMode::Json);
  // Object keys come out sorted by name, not in column order.
  EXPECT_EQ(format_result(rows({"b", "a"}, {{Value::integer(2), Value::integer(1)}}), json, std::nullopt),
            "[\n  {\n    \"a\": 1,\n    \"b\": 2\n  }\n]");
  // With a repeated column name the later value replaces the earlier one, as an object holds one
  // value for each key.
  EXPECT_EQ(format_result(rows({"x", "x"}, {{Value::integer(1), Value::integer(2)}}), json, std::nullopt),
            "[\n  {\n    \"x\": 2\n  }\n]");
  EXPECT_EQ(format_result(rows({"a"}, {}), json, std::nullopt), "[]");
  // A JSON value is nested as structure and not as a quoted string, a blob is wrapped in an object
  // under "$blob", and NaN becomes null since JSON has no number for it.
  EXPECT_EQ(format_result(rows({"j", "b", "v"}, {{Value::json("{\"x\":[1,2]}"), Value::blob(std::string_view("\x0a\xff", 2)),
                                                  Value::real(std::nan(""))}}),
                          json, std::nullopt),
            "[\n  {\n    \"b\": {\n      \"$blob\": \"0AFF\"\n    },\n    \"j\": {\n      \"x\": [\n        1,\n"
            "        2\n      ]\n    },\n    \"v\": null\n  }\n]");

  const ShellSettings line = in_mode(OutputMode::Line);
  // Names are right-aligned to the longest, "longname" with 8 characters, and a blank line
  // separates rows.
  EXPECT_EQ(format_result(rows({"a", "longname"}, {{Value::integer(1), Value::text("x")},
                                                   {Value::integer(2), Value::null()}}),
                          line, std::nullopt),
            "       a = 1\nlongname = x\n\n       a = 2\nlongname = NULL");
  EXPECT_EQ(format_result(rows({"a"}, {}), line, std::nullopt), "");
  // A value past the names shows under "?", aligned with them.
  EXPECT_EQ(format_result(rows({"abc"}, {{Value::integer(1), Value::integer(2)}}), line, std::nullopt),
            "abc = 1\n  ? = 2");
}

TEST(Formatter, CountsAndEmptyResults) {
  ShellSettings s = in_mode(OutputMode::Json);
  // The count of changed rows is printed only when the changes setting is on, whatever the output
  // mode.
  EXPECT_EQ(format_result(ExecutionResult::rows_affected(3), s, std::nullopt), "");
  s.changes = true;
  EXPECT_EQ(format_result(ExecutionResult::rows_affected(3), s, std::nullopt), "3 row(s) affected");
  EXPECT_EQ(format_result(ExecutionResult::empty(), s, std::nullopt), "");
  // A result with no columns prints nothing, not even an empty frame or a row count.
  EXPECT_EQ(format_result(rows({}, {}), in_mode(OutputMode::Box), std::nullopt), "");
}

TEST(Cells, TextAndJsonForms) {
  struct Case {
    Value v;
    const char* text;
    const char* json;
  } cases[] = {
      {Value::null(), "NULL", "null"},
      {Value::integer(-42), "-42", "-42"},
      {Value::integer(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808", "-9223372036854775808"},
      {Value::blob(std::string_view("\x00\xAB", 2)), "X'00AB'", "{\"$blob\":\"00AB\"}"},
      {Value::real(2.0), "2", "2.0"},
      {Value::real(0.25), "0.25", "0.25"},
      {Value::real(-0.0), "-0", "-0.0"},
      {Value::real(1e-7), "0.0000001", "1e-7"},
      {Value::real(1e16), "10000000000000000", "1e+16"},
      {Value::real(std::numeric_limits<double>::infinity()), "inf", "null"},
      {Value::real(-std::numeric_limits<double>::infinity()), "-inf", "null"},
      {Value::boolean(true), "true", "true"},
      {Value::text("q\"\n"), "q\"\n", "\"q\\\"\\n\""},
      {Value::json("not json"), "not json", "\"not json\""},
      {Value::vector(std::vector<float>{0.5f, 0.1f}), "[0.5,0.1]", "[0.5,0.10000000149011612]"},
      {Value::array(std::vector<Value>{Value::integer(1), Value::null()}), nullptr, "[1,null]"},
  };
  for (const Case& c : cases) {
    // A null text pointer skips the text comparison, as for the array, which is checked in its
    // JSON form alone.
    if (c.text) {
      EXPECT_EQ(cell_text(c.v, "NULL"), c.text);
    }
    std::string compact;
    sql::write_json_value(cell_json(c.v), compact);
    EXPECT_EQ(compact, c.json) << cell_text(c.v, "NULL");
  }
  // The text for null is chosen by the caller, so it may be empty.
  EXPECT_EQ(cell_text(Value::null(), ""), "");
  EXPECT_EQ(csv_field("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(csv_field("  "), "  ");
  EXPECT_EQ(csv_field("a\rb"), "\"a\rb\"");
  EXPECT_EQ(csv_field(""), "");
  // Every quote inside is doubled and the field is then wrapped in two more: three quotes in the
  // second pair become six, plus the outer two.
  const std::pair<const char*, const char*> quoted[] = {
      {"\"", "\"\"\"\""},
      {"a\"\"b\"", "\"a\"\"\"\"b\"\"\""},
      {"\"a,", "\"\"\"a,\""},
      {"a\n", "\"a\n\""},
      {",", "\",\""},
  };
  for (const auto& [text, field] : quoted) EXPECT_EQ(csv_field(text), field) << text;
}

// A result of many rows whose later rows are much longer than the first ones
// (the text is sized from the first rows, then keeps growing): every row is
// written whole and in order in each mode.
TEST(Formatter, ManyRowsOfGrowingSize) {
  std::vector<std::vector<Value>> data;
  // The expected texts are built beside the data, one per mode. The CSV and JSON ones use the
  // project's own escaping functions, so this test checks completeness and order rather than
  // escaping.
  std::string csv_want = "n,s\n", line_want, json_want = "[\n";
  constexpr int kRows = 3000;
  for (int i = 0; i < kRows; ++i) {
    // The first 300 rows carry one letter, later ones 40 to 46, so a size guessed from the start
    // is far too small. Every eleventh row also gets a quote and a comma, which makes CSV and JSON
    // escape it.
    std::string text(i < 300 ? 1 : 40 + i % 7, static_cast<char>('a' + i % 26));
    if (i % 11 == 0) text += "\",";
    data.push_back({Value::integer(i), Value::text(text)});
    csv_want += std::to_string(i) + "," + csv_field(text) + "\n";
    if (i > 0) line_want += "\n";
    line_want += "n = " + std::to_string(i) + "\ns = " + text + "\n";
    std::string quoted_text;
    sql::write_json_string(text, quoted_text);
    json_want += "  {\n    \"n\": " + std::to_string(i) + ",\n    \"s\": " + quoted_text + "\n  }";
    json_want += i + 1 < kRows ? ",\n" : "\n";
  }
  // The loop ends each CSV row and each line-mode row with a newline, but the formatter puts none
  // after the last.
  csv_want.pop_back();
  line_want.pop_back();
  json_want += "]";
  const ExecutionResult result = rows({"n", "s"}, std::move(data));
  EXPECT_EQ(format_result(result, in_mode(OutputMode::Csv), std::nullopt), csv_want);
  EXPECT_EQ(format_result(result, in_mode(OutputMode::Line), std::nullopt), line_want);
  EXPECT_EQ(format_result(result, in_mode(OutputMode::Json), std::nullopt), json_want);
}

// Literals are compared as SQL text, where the type has to be carried too: vectors state their
// dimension, JSON and dates name their type, and single quotes are doubled even inside JSON.
TEST(SqlLiterals, ValuesAndNames) {
  EXPECT_EQ(sql_literal(Value::text("O'Brien")), "'O''Brien'");
  EXPECT_EQ(sql_literal(Value::blob(std::string_view("\x00\xAB", 2))), "X'00AB'");
  EXPECT_EQ(sql_literal(Value::blob(std::string_view())), "X''");
  EXPECT_EQ(sql_literal(Value::real(3.0)), "3");
  EXPECT_EQ(sql_literal(Value::real(2.5)), "2.5");
  // Large reals are written out in full digits, without an exponent.
  EXPECT_EQ(sql_literal(Value::real(1e21)), "1000000000000000000000");
  // NaN and the infinities have no numeric literal here, so they are written as text with a cast
  // to REAL.
  EXPECT_EQ(sql_literal(Value::real(std::nan(""))), "CAST('NaN' AS REAL)");
  EXPECT_EQ(sql_literal(Value::real(-std::numeric_limits<double>::infinity())), "CAST('-inf' AS REAL)");
  EXPECT_EQ(sql_literal(Value::vector(std::vector<float>{1.0f, 0.5f, -2.0f})), "'[1,0.5,-2]'::VECTOR(3)");
  EXPECT_EQ(sql_literal(Value::array(std::vector<Value>{Value::integer(1), Value::null()})), "ARRAY[1, NULL]");
  EXPECT_EQ(sql_literal(Value::boolean(false)), "FALSE");
  EXPECT_EQ(sql_literal(Value::json("{\"a\":\"it's\"}")), "'{\"a\":\"it''s\"}'::json");
  EXPECT_EQ(sql_literal(Value::date(0)), "DATE '1970-01-01'");

  // A name stays bare when it is made of ASCII letters, digits and underscores and does not start
  // with a digit; mixed case is kept as it is.
  EXPECT_EQ(quote_name("t"), "t");
  EXPECT_EQ(quote_name("Abc_1"), "Abc_1");
  // A keyword needs quotes even though its characters are plain.
  EXPECT_EQ(quote_name("order"), "\"order\"");
  EXPECT_EQ(quote_name("1st"), "\"1st\"");
  EXPECT_EQ(quote_name("x; DROP TABLE keep; --"), "\"x; DROP TABLE keep; --\"");
  // Double quotes inside a name are doubled, so the name cannot end early.
  EXPECT_EQ(quote_name("say \"hi\""), "\"say \"\"hi\"\"\"");
  EXPECT_EQ(quote_name("ünï"), "\"ünï\"");
}

}  // namespace
}  // namespace viduvurar::cli
