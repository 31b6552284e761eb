// The pieces of the printed forms (`__repr__`) of the module's result
// classes, apart from the interpreter (a GoogleTest suite checks them
// directly):
// - a text in double quotes, with \" \\ \t \r \n \0 escaped, and every other
//   character that does not print (controls, format characters, line and
//   paragraph separators, private-use and unassigned code points, and bytes
//   that are not UTF-8) as \u{hex} (lower-case hexadecimal, no leading
//   zeros; a stray byte shows as the code point of its value);
// - booleans as true / false;
// - an optional value as None or Some(value);
// - a 32-bit float in its shortest form that reads back as the same float:
//   at least one digit after the point ("1.0"), exponent form ("1e-5",
//   "1.5e16") when the magnitude is below 1e-4 (but not zero) or at least
//   1e16; NaN, inf, -inf;
// - a 32-bit float with a fixed number of decimals: the exact value of the
//   float, rounded half to even ("0.5000"); NaN, inf, -inf unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace viduvurar::python {

std::string quoted_text(std::string_view text);
const char* bool_text(bool b) noexcept;
std::string shortest_f32(float value);
std::string fixed_f32(float value, int decimals);

template <class T, class F>
std::string optional_text(const std::optional<T>& value, F&& render) {
  if (!value) return "None";
  return "Some(" + render(*value) + ")";
}

}  // namespace viduvurar::python
