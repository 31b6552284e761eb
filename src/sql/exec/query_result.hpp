// What executing a query yields inside the exec layer: a QueryResult (the
// output column names and the rows, one value per column), and, for a query
// body that may also be data-modifying, a BodyResult that holds either a
// QueryResult or the count of rows a statement without RETURNING changed.
// The connection turns both into its own ExecutionResult.
//
// StageResult is what a path of the SELECT dispatch that may decline a block
// answers: a result or an error, which are the statement's, or none when the
// path does not take the block (nothing read or changed that the next path
// would see) and the dispatch goes on to its next path.
#pragma once

#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/projection.hpp"

namespace viduvurar::exec {

// `names` are the output column names, `rows` the result rows.
using QueryResult = Projection;

using StageResult = Result<std::optional<QueryResult>, sql::SqlError>;

struct BodyResult {
  std::optional<QueryResult> result;  // set for a result set
  std::uint64_t affected = 0;         // rows changed by a body without result set

  static BodyResult of(QueryResult q) { return BodyResult{std::move(q), 0}; }
  static BodyResult count(std::uint64_t n) { return BodyResult{std::nullopt, n}; }
};

}  // namespace viduvurar::exec
