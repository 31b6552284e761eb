// AnnRowSink: where an ANN top-k hands the rows of its answer instead of
// projecting them, for an internal caller that reads the stored values
// itself (the memory store's recall pool).
//
// The top-k hands its rows over only when the statement's select list holds
// the ORDER BY distance (the rows then carry it); otherwise, and on every
// other route, the statement is answered and projected as usual and the
// sink is never called. A sink that was handed rows receives them once, and
// the statement's own answer then has its columns but no rows.
//
// Each row holds the table's columns by position (those the statement reads
// decoded, the others NULL), then the ORDER BY distance (REAL, or NULL where
// the evaluator gives NULL). The rows come in the answer's order, past
// OFFSET and cut to LIMIT, every residual condition already applied and
// every distance evaluated: what the projection would have read.
#pragma once

#include <vector>

#include "sql/schema/table_schema.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec {

class AnnRowSink {
 public:
  virtual ~AnnRowSink() = default;
  virtual void take(const sql::TableSchema& table, std::vector<std::vector<sql::Value>> rows) = 0;
};

}  // namespace viduvurar::exec
