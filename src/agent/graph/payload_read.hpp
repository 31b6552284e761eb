// The belief graph's payload readers: the shared decoding rules of every
// stored payload, and the number texts the graph writes.
//
// A reader looks a key up only when the payload is a JSON object; any other
// payload reads as if every key were absent. Required members fail with
// GraphError::Malformed naming the atom kind; optional members fall back to
// their defaults. Numbers are judged by their decimal text, never by a
// machine value: "2.5", "1e3" and "-1" are not unsigned integers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/graph/error.hpp"
#include "common/result.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::agent {

using sql::JsonKind;
using sql::JsonValue;

// The member when `payload` is an object holding it.
inline const JsonValue* payload_member(const JsonValue& payload, std::string_view key) {
  return payload.kind() == JsonKind::Object ? payload.find(key) : nullptr;
}

// A JSON string member, else Malformed "missing string '{key}'".
Result<std::string, GraphError> required_string(const JsonValue& payload, std::string_view atom_kind,
                                                std::string_view key);

// A JSON number holding an integer in the signed 64-bit range ("-"? digits),
// else Malformed "missing integer '{key}'".
Result<std::int64_t, GraphError> required_integer(const JsonValue& payload, std::string_view atom_kind,
                                                  std::string_view key);

// A non-negative integer ("+"? digits) of at most `max`; anything else,
// absence, or a larger value reads as 0.
std::uint64_t optional_unsigned(const JsonValue& payload, std::string_view key, std::uint64_t max);

// A signed 64-bit integer, or none.
std::optional<std::int64_t> optional_integer(const JsonValue& payload, std::string_view key);

// A JSON string, or none.
std::optional<std::string> optional_string(const JsonValue& payload, std::string_view key);

// A JSON boolean; anything else, or absence, is false.
bool optional_bool(const JsonValue& payload, std::string_view key);

// The string elements of an array, in order (others skipped). With
// `string_may_hold_array`, a JSON string whose text parses as an array is
// read as that array. Anything else, or absence, is the empty list.
std::vector<std::string> string_list(const JsonValue* value, bool string_may_hold_array);

// The value of a JSON number's text as a double, rounded to nearest: a
// magnitude beyond the double range is an infinity, one below it a zero.
double number_text_value(std::string_view text);

// A number member's value when finite, else none.
std::optional<double> finite_number(const JsonValue* value);

// The double rounded to the nearest float; beyond the float range (past the
// halfway point above the largest float) an infinity. Written out because a
// plain conversion of an out-of-range value is undefined.
float round_to_float(double d) noexcept;

// Number texts the graph writes: decimal integers; the shortest text that
// reads back as the same float or double ("null" when not finite).
JsonValue json_int(std::int64_t v);
JsonValue json_uint(std::uint64_t v);
JsonValue json_f32(float v);
JsonValue json_f64(double v);

// Text of a signed/unsigned number as the reader keeps it: "-"? digits.
std::optional<std::uint64_t> parse_unsigned_text(std::string_view text, bool allow_plus);
std::optional<std::int64_t> parse_signed_text(std::string_view text);

}  // namespace viduvurar::agent
