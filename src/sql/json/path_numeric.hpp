// The exact decimal numbers of SQL/JSON path arithmetic and comparison.
//
// A `PathNumeric` is value / 10^scale with a signed arbitrary-precision
// integer `value` and a scale (count of fraction digits) of 0..16383.
// Operations keep the scales the path language prescribes: + and - the
// larger scale, * the sum (rounded to 16383), / a scale derived from the
// operands' leading digit groups (a zero dividend counting as group 0
// holding 0), % the larger scale. Results beyond the
// limits (scale over 16383, more than 131072 integer digits) are overflow.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace viduvurar::sql {

inline constexpr std::int32_t kPathMaxScale = 16383;
inline constexpr std::int32_t kPathMaxIntegerDigits = 131072;

struct PathNumeric {
  mpz_class value;
  std::int32_t scale = 0;
};

enum class NumericFailure : std::uint8_t { DivisionByZero, Overflow };

// Reads a number text: ASCII white space around it, an optional sign, then
// either an integer with a 0b/0o/0x prefix or a decimal with optional
// fraction and exponent; single underscores may stand between digits (and
// after a radix prefix). None when the text is no number or lies outside
// the limits (exponent magnitude below 1073741824, scale at most 16383, at
// most 131072 integer digits).
std::optional<PathNumeric> parse_numeric(std::string_view text);

// Plain decimal notation with `fraction_digits` fraction digits (none when
// 0 or less); digits beyond them are dropped, not rounded.
std::string render_numeric(const PathNumeric& n, std::int32_t fraction_digits);
// Written with its own scale.
inline std::string render_path_numeric(const PathNumeric& n) { return render_numeric(n, n.scale); }

// An integer text (white space trimmed, optional sign, optional 0b/0o/0x
// prefix after a leading "0", underscores skipped before a digit). The
// magnitude saturates at the limit of its sign with `overflow` set.
struct IntegerText {
  std::uint64_t magnitude = 0;
  bool negative = false;
  bool overflow = false;
};
std::optional<IntegerText> read_integer_text(std::string_view text, std::uint64_t positive_limit,
                                             std::uint64_t negative_limit);

// The number rounded half away from zero to an integer, when it fits in
// 64 bits.
std::optional<std::int64_t> numeric_to_i64(std::string_view text);

// The nearest double of a decimal or hexadecimal floating-point text; none
// for infinities, NaN, overflow, and a nonzero mantissa underflowing to 0.
std::optional<double> numeric_to_double(std::string_view text);

// -1, 0 or 1.
int compare_path_numeric(const PathNumeric& a, const PathNumeric& b);

Result<PathNumeric, NumericFailure> path_numeric_add(const PathNumeric& a, const PathNumeric& b);
Result<PathNumeric, NumericFailure> path_numeric_sub(const PathNumeric& a, const PathNumeric& b);
Result<PathNumeric, NumericFailure> path_numeric_mul(const PathNumeric& a, const PathNumeric& b);
Result<PathNumeric, NumericFailure> path_numeric_div(const PathNumeric& a, const PathNumeric& b);
Result<PathNumeric, NumericFailure> path_numeric_mod(const PathNumeric& a, const PathNumeric& b);

// Rounded half away from zero to `scale` (negative: tens, hundreds, ...);
// the result is written with max(scale, 0) fraction digits.
PathNumeric path_numeric_round(const PathNumeric& n, std::int32_t scale);
// Smallest integer >= n, largest integer <= n (scale 0).
PathNumeric path_numeric_ceil(const PathNumeric& n);
PathNumeric path_numeric_floor(const PathNumeric& n);
// Digits before the decimal point (0 for a value below 1 in magnitude).
std::size_t path_numeric_integer_digits(const PathNumeric& n);

// The integer part (truncated toward zero) when it fits in 64 bits.
std::optional<std::int64_t> path_numeric_trunc_i64(const PathNumeric& n);

// A short plain decimal, the common case of document numbers and literals:
// an optional sign, at most 18 digits with an optional '.', nothing else (no
// white space, exponent, underscore or radix prefix). Arithmetic and
// comparison over two of them are exact in 128 bits and give what the
// `PathNumeric` operations give (value, scale and text alike); every other
// number takes `PathNumeric`.
struct SmallNumeric {
  __extension__ __int128 value = 0;  // |value| < 10^36 for results, < 10^18 when read
  std::int32_t scale = 0;              // <= 36 for results, <= 18 when read
};

std::optional<SmallNumeric> parse_small_numeric(std::string_view text);
// + and - at the larger scale, * at the sum of the scales (read operands only).
SmallNumeric small_numeric_add(const SmallNumeric& a, const SmallNumeric& b);
SmallNumeric small_numeric_sub(const SmallNumeric& a, const SmallNumeric& b);
SmallNumeric small_numeric_mul(const SmallNumeric& a, const SmallNumeric& b);
// -1, 0 or 1 (read operands only).
int compare_small_numeric(const SmallNumeric& a, const SmallNumeric& b);
// The text `render_path_numeric` writes for the same value and scale.
std::string render_small_numeric(const SmallNumeric& n);
// The same text written into `out` (room for kSmallNumericTextMax bytes);
// returns its length.
inline constexpr std::size_t kSmallNumericTextMax = 48;
std::size_t write_small_numeric(const SmallNumeric& n, char* out);

// The numbers JSONB holds, read without their decoded text: exactly what
// `parse_small_numeric` gives for that text (a decimal integer; a real in
// `append_json_float`'s form, its shortest round-trip digits with at least
// one fraction digit: 12.25 is 1225 at scale 2, 100.0 is 1000 at scale 1,
// -0.0 is 0 at scale 1). None where that text is no short plain decimal
// (19 or more digits, exponent forms below 1e-5 or from 1e16 on) and for
// the reals whose digits are not settled cheaply here (magnitudes from 2^52
// on, or more than one candidate); the caller then takes the text.
std::optional<SmallNumeric> small_numeric_of_integer(std::int64_t v);
std::optional<SmallNumeric> small_numeric_of_double(double d);

}  // namespace viduvurar::sql
