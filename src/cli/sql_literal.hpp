// SQL text that reads back as the values and names it was made from, for
// `.dump`.
//
// Literals by type: NULL; integers in decimal; reals as their shortest
// positional digits (1.0 as 1, 1e21 as 1 and 21 zeros), NaN and the
// infinities as CAST('NaN' AS REAL), CAST('inf' AS REAL), CAST('-inf' AS
// REAL); text between single quotes, inner quotes doubled; X'..' for blobs;
// TRUE, FALSE; TIME '..', DATE '..', TIMESTAMP '..', INTERVAL '..'; '..'::json,
// '..'::jsonb, '..'::tsvector, '..'::tsquery (quotes doubled); ARRAY[.., ..];
// '[..]'::VECTOR(n) with each component's shortest 32-bit digits.
//
// Names: a plain identifier (ASCII letters, digits and "_", not starting
// with a digit) that is not a keyword of the SQL parser is written as it
// is; any other name between double quotes, inner double quotes doubled.
#pragma once

#include <string>
#include <string_view>

#include "sql/types/value.hpp"

namespace viduvurar::cli {

void append_sql_literal(std::string& out, const sql::Value& value);
std::string sql_literal(const sql::Value& value);

std::string quote_name(std::string_view name);

}  // namespace viduvurar::cli
