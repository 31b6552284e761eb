// Vector top-k planning: a single-table SELECT ordered by the distance of a
// VECTOR column to a query vector (<->, <#>, <=>) with a LIMIT becomes a
// VectorTopKPlan for the exact vector top-k and the approximate
// nearest-neighbour top-k.
//
// plan_vector_topk takes: one ORDER BY item, ascending, whose expression is
// a vector distance with a bare column on the left naming (ASCII
// case-insensitively) a VECTOR column of the table; a LIMIT; no GROUP BY,
// HAVING, JOIN or DISTINCT; no aggregate or window function in the select
// list. The query operand and the WHERE clause are not restricted. LIMIT and
// OFFSET are evaluated as constants: their errors are the statement's
// errors; LIMIT 0 or less is no plan; a negative OFFSET counts as 0.
// Anything else is no plan, never an error.
//
// run_vector_topk is the exact vector top-k: one pass over the table (a
// read snapshot or the write transaction's own view), the WHERE and the
// distance evaluated per row, a heap of at most LIMIT + OFFSET rows, so
// memory is bounded by the kept rows whatever the table size. When the
// query operand is a literal or a parameter (cast or not), it is evaluated
// once and each stored vector is read in place (on a read snapshot in the
// leaf it lies in, walked a leaf at a time), several rows' distances at a
// time, with the evaluator's arithmetic (sql/eval/vector_distance.hpp); a row
// is decoded only when the heap takes it. Once the heap is full, a row whose
// single-precision lower bound (sql/eval/vector_distance_bound.hpp) is at
// least the worst kept distance is turned away without its distance: it
// could not have entered, so the rows kept are the same. Rows order by distance as the
// general ORDER BY sorts REAL values (NULL first, or last with NULLS LAST;
// every NaN after +inf and equal to any other; -0.0 equal to 0.0), equal
// distances in scan (key) order, so a LIMIT gives a prefix of the same
// query's rows without it; a distance that is not a number ends the
// statement with "ORDER BY vector distance produced a non-numeric {}".
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/exec/run_view.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

struct VectorTopKPlan {
  sql::Expr order;                  // the distance expression
  std::optional<sql::Expr> where;   // a copy of the WHERE clause
  std::uint64_t k = 1;              // LIMIT, at least 1
  std::uint64_t offset = 0;
  bool nulls_first = true;
  std::uint16_t column = 0;         // the VECTOR column on the distance's left
};

// The ORDER BY of a block of the shape above: its distance expression and
// the position of the VECTOR column on its left (the first column whose name
// matches ASCII case-insensitively); none for any other block.
struct VectorDistanceOrder {
  const sql::ex::BinaryOp* distance = nullptr;
  std::uint16_t column = 0;
};
std::optional<VectorDistanceOrder> vector_distance_order(const sql::SelectStmt& select,
                                                         const sql::TableSchema& table);

// LIMIT and OFFSET evaluated as constants (their errors returned); none for
// LIMIT 0 or less; a negative OFFSET counts as 0.
struct VectorTopKLimits {
  std::uint64_t limit = 1;
  std::uint64_t offset = 0;
};
Result<std::optional<VectorTopKLimits>, sql::SqlError> vector_topk_limits(const sql::SelectStmt& select,
                                                                          std::span<const sql::Value> params);

Result<std::optional<VectorTopKPlan>, sql::SqlError> plan_vector_topk(const sql::SelectStmt& select,
                                                                      const sql::TableSchema& table,
                                                                      std::span<const sql::Value> params);

// The statement's result (always given; the optional leaves room for an
// approximate path that declines).
StageResult run_vector_topk(const VectorTopKPlan& plan, const sql::TableSchema& table, const sql::SelectStmt& select,
                            RunView view);

}  // namespace viduvurar::exec
