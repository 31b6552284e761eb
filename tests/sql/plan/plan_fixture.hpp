// Tables made by CREATE TABLE in a real in-memory database, and WHERE
// clauses parsed from SQL text, for the planner's tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "sql/catalog/catalog_fixture.hpp"
#include "sql/catalog/lookup.hpp"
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
