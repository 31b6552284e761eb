// The canonical SQL text of the syntax tree: keywords in upper case, single
// spaces, identifiers as written (quoted when they were quoted). The output
// parses back to an equal tree; the catalog stores it and parses it again.
#pragma once

#include <string>

#include "sql/parser/syntax_tree.hpp"

namespace viduvurar::sql::parser {

std::string to_sql(const Statement& s);
std::string to_sql(const Query& q);
std::string to_sql(const Expr& e);
std::string to_sql(const TypeName& t);
std::string to_sql(const Literal& l);
std::string to_sql(const ObjectName& n);
std::string to_sql(const Ident& i);
std::string to_sql(const AlterOp& op);
std::string to_sql(const FunctionArg& a);

void write_sql(std::string& out, const Statement& s);
void write_sql(std::string& out, const Query& q);
void write_sql(std::string& out, const Expr& e);

}  // namespace viduvurar::sql::parser
