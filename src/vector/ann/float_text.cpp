/*
 * Formats floats and doubles through one template, so each type gets the digits its own precision
 * needs. The number is written in scientific form, split into sign, digits and exponent, and put
 * together again with the decimal point moved.
 */
#include "vector/ann/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace viduvurar::zoziz {
namespace {

// The shortest round-trip digits come from the scientific form; they are
// then laid out in plain decimal.
template <class F>
std::string plain(F value) {
  // These values leave early because their text has no exponent to split at.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string out;
  std::string_view mantissa = sci.substr(0, e);
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // The decimal point sits after digit number exponent + 1.
  const long point = static_cast<long>(exponent) + 1;
  // 1.25e-03 has point -2 and becomes 0.00125; 1e+19 has point 20, so 19 zeros follow its one
  // digit; 1.25e+01 has point 2 and becomes 12.5. Zero, as 0e+00, takes the middle branch and
  // prints as 0.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

std::string float_text(float value) { return plain(value); }
std::string double_text(double value) { return plain(value); }

}  // namespace viduvurar::zoziz
