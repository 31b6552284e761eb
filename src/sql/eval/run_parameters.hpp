// The parameters of an evaluation that provably has none.
//
// kNoParameters is what a stored expression passes (a DEFAULT, CHECK,
// generated column, index expression or trigger WHEN, which belong to the
// table, not to a run): a $n it meets is a parameter count mismatch,
// whatever the statement that wrote the row was given. It names the intent
// at the call; it is the empty span, as any evaluation without parameters.
#pragma once

#include <span>

#include "sql/eval/evaluator.hpp"
#include "sql/eval/row_context.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::eval {

inline constexpr std::span<const sql::Value> kNoParameters{};

}  // namespace viduvurar::eval
