// The syntax tree produced by the SQL parser: statements, queries, expressions
// and type names as written, before translation into the engine's trees.
//
// Every node is a plain value: copies are deep, == compares whole trees, and
// destruction is the defaulted one. Depth is bounded by the parser (nesting
// limit, flat operator chains, a cap on postfix wrapping), so the recursive
// defaulted operations never run deeper than a few thousand frames.
//
// The nodes are declared in three headers, expressions, queries and
// statements, each including the one before it; users include this one.
#pragma once

#include "sql/parser/syntax_expr.hpp"
#include "sql/parser/syntax_query.hpp"
#include "sql/parser/syntax_statement.hpp"
