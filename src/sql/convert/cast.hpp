// Conversions of a Value to a DataType.
//
//  - cast_value: SQL CAST(x AS type), the full cast matrix.
//  - eval_cast: CAST as the evaluator runs it, with an optional interrupt
//    context; long JSON conversions poll its token.
//  - coerce_value: the narrower implicit conversion (comparisons, key bounds,
//    storing into a typed column); it yields a value or nothing, no message.
//  - coerce_value_ref: the strict conversion of STRICT tables (lossless only).
//  - coerce_checked: coerce_value or coerce_value_ref, with TypeMismatch when
//    no conversion applies.
//
// Conversions that need a service not yet available (the JSON parser, the
// time-zone database) fail with `Unsupported` instead of pretending the
// value does not convert.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

Result<Value, SqlError> cast_value(const Value& v, DataType target);
Result<Value, SqlError> eval_cast(const Value& v, DataType target, InterruptContext* ctx);
// CAST(CAST(v AS inner) AS target) as the evaluator runs it: exactly what
// the two eval_cast calls give. TEXT or JSON through JSONB to TEXT or JSON
// (how JSON text is minified) is written in one pass without the JSONB
// value when no token is installed and the text has nothing unusual
// (canonical_text.hpp); everything else takes the two casts.
Result<Value, SqlError> eval_cast_twice(const Value& v, DataType inner, DataType target, InterruptContext* ctx);
std::optional<Value> coerce_value(Value v, DataType target);
std::optional<Value> coerce_value_ref(const Value& v, DataType target);
Result<Value, SqlError> coerce_checked(Value v, DataType target, bool strict);

// The same as coerce_value / coerce_value_ref, except that a conversion whose
// service is unavailable reports its `Unsupported` error.
Result<std::optional<Value>, SqlError> try_coerce_value(Value v, DataType target);
Result<std::optional<Value>, SqlError> try_coerce_value_ref(const Value& v, DataType target);

// A VECTOR of exactly `dim` elements from "[1, 2, 3]" (brackets optional).
Result<Value, SqlError> parse_vector_literal(std::string_view text, std::size_t dim);

// Number and word syntax of conversions from TEXT (callers trim first where the rule says so).
// Integer: [+-]digits within 64 bits.
std::optional<std::int64_t> parse_integer_syntax(std::string_view text) noexcept;
// Float: [+-] then digits with an optional '.', fraction and exponent (at least
// one digit; "5." and ".5" included), or inf / infinity / nan in any case;
// rounded to the nearest double (or float).
std::optional<double> parse_float_syntax(std::string_view text) noexcept;
std::optional<float> parse_float32_syntax(std::string_view text) noexcept;
// Truncation toward zero; NaN gives 0; out-of-range values saturate.
std::int64_t float_to_integer(double d) noexcept;
// 1/on/yes/true and 0/no/off/false, ASCII case-insensitive.
std::optional<bool> parse_boolean_word(std::string_view text) noexcept;

}  // namespace viduvurar::sql
