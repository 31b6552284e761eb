// The compiled plan of a statement the statement cache keeps (compiled_plan.hpp).
//
// compile_statement_plan never fails: a statement it cannot or need not
// compile gets no plan and runs on the general path. It reads only the
// in-memory catalog. INSERT, SELECT, UPDATE and DELETE are compiled.
#pragma once

#include <memory>

#include "sql/catalog/catalog.hpp"
#include "sql/exec/compiled_plan.hpp"
#include "sql/tree/statement.hpp"

namespace viduvurar::exec {

std::shared_ptr<const CompiledPlan> compile_statement_plan(const catalog::Catalog& catalog,
                                                           const sql::Statement& statement);

}  // namespace viduvurar::exec
