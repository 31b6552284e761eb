// What executing a query yields inside the exec layer: a QueryResult (the
// output column names and the rows, one value per column), and, for a query
// body that may also be data-modifying, a BodyResult that holds either a
// QueryResult or the count of rows a statement without RETURNING changed.
// The connection turns both into its own ExecutionResult.
#pragma once

#include <cstdint>
#include <optional>

#include "sql/exec/projection.hpp"

namespace viduvurar::exec {

// `names` are the output column names, `rows` the result rows.
using QueryResult = Projection;

struct BodyResult {
  std::optional<QueryResult> result;  // set for a result set
  std::uint64_t affected = 0;         // rows changed by a body without result set

  static BodyResult of(QueryResult q) { return BodyResult{std::move(q), 0}; }
  static BodyResult count(std::uint64_t n) { return BodyResult{std::nullopt, n}; }
};

}  // namespace viduvurar::exec
