// Numbers of the memory tools, judged on a JSON number's decimal text (the
// JsonValue model keeps it; see sql/json/document.hpp), never through a
// double:
//
//   whole_number     the exact value when the text names a whole number of
//                    magnitude at most 9007199254740991 (5, 5.0, 0.5e1, -0);
//                    none for fractions (9007199254740990.5, 1e-400) and
//                    larger magnitudes (9007199254740992, 1e16)
//   integer_literal  digits with an optional minus sign that fit a signed
//                    or an unsigned 64-bit integer (how a received number is
//                    named in some decoding errors)
//   f32_from_text    the nearest 32-bit float, correctly rounded; beyond the
//                    float range the signed infinity, below half the least
//                    subnormal the signed zero
//
// Writing: a 32-bit float with the shortest digits that read back as the
// same float, laid out as the SQL JSON writer lays out a double (1 -> "1.0",
// 0.5 -> "0.5", 3.4028235e+38); a 64-bit float the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sql/json/document.hpp"

namespace viduvurar::mcp {

inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1

std::optional<std::int64_t> whole_number(std::string_view text) noexcept;
bool integer_literal(std::string_view text) noexcept;
float f32_from_text(std::string_view text) noexcept;
double f64_from_text(std::string_view text) noexcept;

std::string f32_text(float value);   // finite values only
std::string f64_text(double value);  // finite values only

// A JSON number for the float, or null when it is not finite.
sql::JsonValue f32_json(float value);

}  // namespace viduvurar::mcp
