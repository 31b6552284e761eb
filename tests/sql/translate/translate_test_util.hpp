// Helpers for the translation tests: run SQL through the parse pipeline and
// look at the debug text of the result or at the error message.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sql/translate/parse_pipeline.hpp"
#include "sql/tree/debug_render.hpp"

namespace viduvurar::sql::testing {

// The message of the error parse_script reports, or "" on success.
inline std::string error_of(std::string_view sql) {
  auto r = parse_script(sql, false);
  return r.ok() ? std::string() : r.error().message();
}

// The debug text of the one statement `sql` holds.
inline std::string debug_of(std::string_view sql) {
  auto r = parse_script(sql, false);
  if (!r.ok()) return "ERROR: " + r.error().message();
  if (r->size() != 1) return "ERROR: " + std::to_string(r->size()) + " statements";
  return debug_string((*r)[0]);
}

inline Statement statement_of(std::string_view sql) {
  auto r = parse_script(sql, false);
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message());
  if (!r.ok() || r->empty()) return Statement{stmt::Commit{}};
  return std::move((*r)[0]);
}

// The first select-list expression of a SELECT statement, in debug form.
inline std::string select_expr_of(std::string_view sql) {
  auto r = parse_script(sql, false);
  if (!r.ok()) return "ERROR: " + r.error().message();
  const SelectQuery* q = (*r)[0].as<SelectQuery>();
  if (!q || !q->body.as<SelectStmt>()) return "ERROR: not a select";
  const SelectStmt& s = *q->body.as<SelectStmt>();
  if (s.columns.empty() || !s.columns[0].expr) return "ERROR: no expression";
  return debug_string(**s.columns[0].expr);
}

struct ErrorCase {
  std::string_view sql;
  std::string_view message;
};

inline void expect_errors(std::initializer_list<ErrorCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(error_of(c.sql), c.message) << c.sql;
}

}  // namespace viduvurar::sql::testing
