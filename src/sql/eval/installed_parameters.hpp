// The parameters installed in the statement context for the statement the
// calling thread runs: what the queries of CREATE and REFRESH MATERIALIZED
// VIEW, which the DDL road is not handed the run's parameters for, pass on
// to the SELECT executors.
//
// Invariants: the span borrows the installer's values (see
// statement_context.hpp) and is valid while that installation lasts; empty
// outside a statement and inside a trigger body.
#pragma once

#include <span>

#include "sql/eval/statement_context.hpp"

namespace viduvurar::eval {

inline std::span<const sql::Value> installed_parameters() noexcept {
  return StatementContext::current().parameters();
}

}  // namespace viduvurar::eval
