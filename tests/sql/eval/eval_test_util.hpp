// Helpers for the evaluator tests: translate a SELECT with the real parser
// and translator, then evaluate its select-list expressions.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "sql/convert/render.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/translate/parse_pipeline.hpp"

namespace viduvurar::eval::testing {

// The translated select-list expressions of `SELECT ...`.
inline std::vector<sql::Expr> select_exprs(std::string_view sql_text) {
  auto r = sql::parse_script(sql_text, false);
  EXPECT_TRUE(r.ok()) << sql_text << ": " << (r.ok() ? "" : r.error().message());
  std::vector<sql::Expr> out;
  if (!r.ok() || r->empty()) return out;
  const auto* q = (*r)[0].as<sql::SelectQuery>();
  EXPECT_NE(q, nullptr) << sql_text;
  if (!q || !q->body.as<sql::SelectStmt>()) return out;
  for (const auto& item : q->body.as<sql::SelectStmt>()->columns)
    if (item.expr) out.push_back(**item.expr);
  return out;
}

// One expression's outcome: "ERROR: <message>" or the value's debug form.
inline std::string outcome(const ValueResult& r) {
  if (!r.ok()) return "ERROR: " + r.error().message();
  return sql::debug_string(*r);
}

// Evaluates `SELECT <expr>` (one select item) over `row`.
inline std::string eval_sql(std::string_view expr, const RowContext& row = RowContext{}) {
  const auto exprs = select_exprs(std::string("SELECT ") + std::string(expr));
  if (exprs.size() != 1) return "ERROR: expected one select item";
  return outcome(eval_expr(exprs[0], EvalContext{row, nullptr}));
}

struct Case {
  std::string_view expr;
  std::string_view expected;  // the debug form of the value, or "ERROR: <message>"
};

inline void expect_cases(std::initializer_list<Case> cases, const RowContext& row = RowContext{}) {
  for (const auto& c : cases) EXPECT_EQ(eval_sql(c.expr, row), c.expected) << c.expr;
}

}  // namespace viduvurar::eval::testing
