// Volatile function calls: the names whose value changes between calls or
// statements, and the search for the first such call in a statement.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/tree/tree.hpp"

namespace viduvurar::sql {

// Whether a call is volatile by its name (already ASCII upper case; exact
// comparison) and argument count.
bool is_volatile_function_name(std::string_view upper_name, size_t nargs);

// The whole-call test: the name list, plus DATE, TIME and DATETIME called
// without arguments or with a first argument that is the text literal of
// exactly the three bytes 'now' in any letter case.
bool is_volatile_call(std::string_view upper_name, const std::vector<Expr>& args);

// The first volatile call met, as its name is stored in the call. A slot that
// already holds a name is left unchanged.
void find_volatile_call(const Expr& e, std::optional<std::string>& found);
void find_volatile_call_in_body(const SelectBody& body, std::optional<std::string>& found);
void find_volatile_call_in_statement(const Statement& s, std::optional<std::string>& found);

}  // namespace viduvurar::sql
