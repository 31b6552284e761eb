// Reading table definition records (the values of "_schema"): versions 1 to
// 14, the layout of table_record_writer.hpp, which writes version 14.
// Stored expressions are kept as SQL text and parsed again here.
//
// Section presence by version (a field a version lacks takes its default):
//   1 name, columns, primary key      2 indexes (column parts, Binary)
//   3 defaults/checks, table checks, foreign keys   4 dropped positions
//   5 generated columns               6 partial-index predicates, FK actions
//   7 column and key-part collations, strict byte when one is left
//   9 index kinds   11 FK deferral   12 expression key parts
//   14 strict byte always, ANN filter columns
// (10 and 13 are laid out as 9 and 12.)
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/expr.hpp"

namespace viduvurar::catalog {

// Parses one stored expression text: the engine's dialect first, then the
// generic one; both failing gives Parse "sql parser error: {}" with the first
// attempt's message, or "recursion limit exceeded".
Result<sql::Expr, sql::SqlError> parse_stored_expr(std::string_view text);

// A whole definition or an InvalidValue error; never a partial definition.
Result<sql::TableSchema, sql::SqlError> decode_table_schema(std::string_view record);

}  // namespace viduvurar::catalog
