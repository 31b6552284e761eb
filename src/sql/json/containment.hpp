// JSON containment: whether one document contains another, over parsed
// documents and directly over JSONB bytes.
//
// Rules (both forms): an array contains an array when every element of the
// contained array finds an element of the same kind that contains it (order
// and multiplicity ignored; an empty array is contained by every array); a
// top-level array contains a scalar equal to one of its elements; an array
// never contains an object; an object contains an object when every member
// of the contained one has a same-kind, containing member under the same key;
// every other pairing is equality. Parsed numbers and strings are equal only
// when their texts are byte-identical; JSONB scalars only when their full
// encodings are (an integer item never equals a float item).
//
// Both walks use explicit stacks (documents of any depth) and allocate only
// that stack. The JSONB walk fails with the header-reading errors as soon as
// it meets a malformed item; it answers true or false otherwise, never
// "undecided". With a context each comparison and every element or member
// visited makes a counted poll, and long strings and encodings are compared
// in 8,192-byte pieces with a flag read before each.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::sql {

Result<bool, SqlError> json_value_contains(const JsonValue& container, const JsonValue& contained,
                                           InterruptContext* ctx);
bool json_value_contains(const JsonValue& container, const JsonValue& contained);

Result<bool, SqlError> jsonb_bytes_contains(std::string_view container, std::string_view contained,
                                            InterruptContext* ctx = nullptr);

// Byte equality in 8,192-byte pieces with a flag read before each when the
// context holds a token.
Result<bool, SqlError> bytes_equal_interruptible(std::string_view a, std::string_view b,
                                                 const InterruptContext* ctx);

}  // namespace viduvurar::sql
