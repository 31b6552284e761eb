// The single-line structural debug text of the engine's trees. The planner
// orders commutative operands by it and two trigger messages show a
// statement in it, so it is part of the behaviour.
#pragma once

#include <string>

#include "sql/tree/tree.hpp"

namespace viduvurar::sql {

void fmt_statement_debug(std::string& out, const Statement& s);
void append_debug(std::string& out, const Expr& e);
void append_debug(std::string& out, const SelectStmt& s);
void append_debug(std::string& out, const SelectQuery& q);
void append_debug(std::string& out, const ExprKey& k);

std::string debug_string(const Statement& s);
std::string debug_string(const Expr& e);
std::string debug_string(const SelectStmt& s);
std::string debug_string(const SelectQuery& q);
std::string debug_string(const ExprKey& k);
std::string debug_string(BinOp op);

}  // namespace viduvurar::sql
