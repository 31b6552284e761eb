// The date/time arms of the binary operators: arithmetic between DATE, TIME,
// TIMESTAMP, INTERVAL and numbers (DATE + INTEGER, TIMESTAMP - TIMESTAMP,
// INTERVAL * REAL, ...).
//
// The binary-operator evaluator calls this after its NULL rule and its
// REAL and INTEGER-with-TIMESTAMP refusals, for an arithmetic operator with at
// least one temporal operand. No value means the pair is not a date/time
// arithmetic pair and falls through to the general numeric rules.
#pragma once

#include <optional>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/tree/tree.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::eval {

std::optional<Result<sql::Value, sql::SqlError>> eval_temporal_arithmetic(const sql::Value& left,
                                                                          sql::BinOp op,
                                                                          const sql::Value& right);

}  // namespace viduvurar::eval
