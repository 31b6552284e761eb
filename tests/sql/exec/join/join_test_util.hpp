// Helpers of the join tests: table definitions made by hand, SELECT blocks
// translated by the real parser, rows in memory and a compact rendering of
// joined rows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sql/convert/render.hpp"
#include "sql/exec/join/join_layout.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec::test {

using sql::Value;
using JRow = std::vector<Value>;

struct Col {
  const char* name;
  sql::ValueTag tag = sql::ValueTag::Integer;
  sql::Collation collation = sql::Collation::Binary;
};

inline sql::TableSchema table_of(std::string name, std::initializer_list<Col> cols) {
  sql::TableSchema t;
  t.name = std::move(name);
  std::uint16_t pos = 0;
  for (const Col& c : cols) {
    sql::ColumnDef d;
    d.name = c.name;
    d.data_type = sql::DataType::of(c.tag);
    d.collation = c.collation;
    d.position = pos++;
    t.columns.push_back(std::move(d));
  }
  t.primary_key = {0};
  return t;
}

// The one SELECT block of a statement.
inline sql::SelectStmt parse_block(std::string_view text) {
  auto r = sql::parse_single_statement(text, false);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().message());
  if (!r.ok()) return {};
  const auto* q = r->as<sql::SelectQuery>();
  const auto* b = q ? q->body.as<sql::SelectStmt>() : nullptr;
  EXPECT_NE(b, nullptr) << text;
  return b ? *b : sql::SelectStmt{};
}

// One value as the renderings below show it: NULL as None.
inline std::string render_join_value(const Value& v) {
  if (v.is_null()) return "None";
  if (v.is(sql::ValueTag::Integer)) return std::to_string(v.as_int());
  return sql::debug_string(v);
}

// "(1,10)(1,None)": the listed positions of every row, NULL as None.
inline std::string render_rows(const std::vector<JRow>& rows, std::initializer_list<std::size_t> positions) {
  std::string out;
  for (const JRow& r : rows) {
    out += '(';
    bool first = true;
    for (std::size_t p : positions) {
      if (!first) out += ',';
      first = false;
      out += p >= r.size() ? std::string("<missing>") : render_join_value(r[p]);
    }
    out += ')';
  }
  return out;
}

inline JRow row(std::initializer_list<Value> v) { return JRow(v); }

}  // namespace viduvurar::exec::test
