// How one value shows in a result: its text in the box, table, csv and line
// modes (`cell_text`), a csv field (`csv_field`), and its JSON value in the
// json mode (`append_cell_json`). None of them fails: a binary form that
// does not decode shows a fixed fallback.
//
// Reals show as the shortest decimal digits that read back as the same
// 64-bit value, positionally, without exponent and without a fraction when
// whole (2.0 as 2, 1e-7 as 0.0000001, -0.0 as -0, NaN, inf, -inf). In JSON a
// finite real is a number in the JSON writer's float form (1.0, 1e+16), a
// NaN or infinity null.
#pragma once

#include <string>
#include <string_view>

#include "sql/json/document.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::cli {

void append_cell_text(std::string& out, const sql::Value& value, std::string_view null_text);
std::string cell_text(const sql::Value& value, std::string_view null_text);

// The shortest positional digits of a real (see above).
void append_real_positional(std::string& out, double v);

// The text between double quotes, inner double quotes doubled, when it holds
// a comma, a double quote, a line feed or a carriage return; else unchanged.
void append_csv_field(std::string& out, std::string_view text);
// Whether a csv field of this text is quoted.
bool csv_needs_quotes(std::string_view text);
std::string csv_field(std::string_view text);

// The JSON value of a cell.
sql::JsonValue cell_json(const sql::Value& value);
// The same written in the pretty form at an indentation of `indent` spaces
// (the indentation of the line it starts on).
void append_cell_json(std::string& out, const sql::Value& value, std::size_t indent);

// Two upper-case hexadecimal digits per byte.
void append_hex_upper(std::string& out, std::string_view bytes);

}  // namespace viduvurar::cli
