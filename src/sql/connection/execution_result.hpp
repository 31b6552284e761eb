// The outcome of one statement that did not fail: a count of changed rows,
// the rows of a query, or nothing. A failed statement yields an SqlError
// instead. `QueryResult` rows hold one value per column, in column order.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "sql/types/value.hpp"

namespace viduvurar::connection {

struct QueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<sql::Value>> rows;
};

struct RowsAffected {
  std::uint64_t count = 0;
};

struct EmptyResult {};

struct ExecutionResult {
  std::variant<RowsAffected, QueryResult, EmptyResult> outcome = EmptyResult{};

  static ExecutionResult empty() { return ExecutionResult{}; }
  static ExecutionResult rows_affected(std::uint64_t n) { return ExecutionResult{RowsAffected{n}}; }
  static ExecutionResult query(QueryResult q) { return ExecutionResult{std::move(q)}; }

  bool is_empty() const noexcept { return std::holds_alternative<EmptyResult>(outcome); }
  const RowsAffected* affected() const noexcept { return std::get_if<RowsAffected>(&outcome); }
  const QueryResult* rows() const noexcept { return std::get_if<QueryResult>(&outcome); }
};

}  // namespace viduvurar::connection
