// The plan of a statement the statement cache keeps (compiled_plan.hpp),
// built once per text and catalog generation, at the text's first execution.
//
// compile_statement_plan never fails: a statement it cannot or need not
// compile gets no plan and runs on the general path. It reads only the
// in-memory catalog. INSERT, SELECT, UPDATE and DELETE are compiled; every
// SELECT gets a plan, so each execution of its text runs the same executor.
// statement_plan_builds counts the calls since the process started (tests
// read it to see that a text is planned once).
#pragma once

#include <cstdint>
#include <memory>

#include "sql/catalog/catalog.hpp"
#include "sql/exec/compiled_plan.hpp"
#include "sql/tree/statement.hpp"

namespace viduvurar::exec {

std::shared_ptr<const CompiledPlan> compile_statement_plan(const catalog::Catalog& catalog,
                                                           const sql::Statement& statement);

std::uint64_t statement_plan_builds() noexcept;

}  // namespace viduvurar::exec
