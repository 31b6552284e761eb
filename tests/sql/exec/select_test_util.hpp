// Helpers of the grouped and window stage tests: a SELECT block translated
// from SQL text, a table of hand-built rows, and a compact rendering of a
// result ("name, name | (v, v) (v, v)" or "ERROR: <message>").
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "exec_test_util.hpp"
#include "sql/exec/aggregate/block_input.hpp"
#include "sql/exec/projection.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "sql/types/debug_text.hpp"

namespace viduvurar::exec::test {

// The SELECT block of `sql` (one SELECT statement without WITH).
inline sql::SelectStmt select_of(std::string_view text) {
  auto r = sql::parse_script(text, false);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  if (!r.ok() || r->size() != 1) return {};
  const sql::SelectQuery* q = (*r)[0].as<sql::SelectQuery>();
  EXPECT_TRUE(q && q->body.as<sql::SelectStmt>()) << text;
  if (!q || !q->body.as<sql::SelectStmt>()) return {};
  return *q->body.as<sql::SelectStmt>();
}

struct Table {
  std::vector<sql::ColumnDef> columns;
  std::vector<std::vector<Value>> rows;
};

inline sql::ColumnDef column(std::string name, sql::Collation collation = sql::Collation::Binary) {
  sql::ColumnDef c;
  c.name = std::move(name);
  c.collation = collation;
  return c;
}

// s(id, g, v) of the grouping examples.
inline Table s_table() {
  return {{column("id"), column("g"), column("v")},
          {{I(1), T("a"), I(1)},
           {I(2), T("b"), N()},
           {I(3), T("a"), I(3)},
           {I(4), N(), I(4)},
           {I(5), T("b"), I(5)},
           {I(6), T("c"), N()}}};
}

inline std::string render_value(const Value& v) {
  switch (v.tag()) {
    case sql::ValueTag::Null: return "None";
    case sql::ValueTag::Integer: return std::to_string(v.i64_unchecked());
    case sql::ValueTag::Real: {
      std::string s = fmt::format("{}", v.real_unchecked());
      if (s.find_first_of(".en") == std::string::npos) s += ".0";
      return s;
    }
    case sql::ValueTag::Text: {
      std::string s(1, '\'');
      s.append(v.bytes_unchecked());
      s.push_back('\'');
      return s;
    }
    default: return sql::debug_string(v);
  }
}

inline std::string render(const Result<Projection, sql::SqlError>& r) {
  if (!r.ok()) return "ERROR: " + r.error().message();
  std::string out;
  for (std::size_t i = 0; i < r->names.size(); ++i) out += (i ? ", " : "") + r->names[i];
  out += " |";
  for (const auto& row : r->rows) {
    out += " (";
    for (std::size_t i = 0; i < row.size(); ++i) out += (i ? ", " : "") + ::viduvurar::exec::test::render_value(row[i]);
    out += ")";
  }
  return out;
}

}  // namespace viduvurar::exec::test
