// Floating-point numbers in the index's messages: plain decimal with the
// fewest digits that read back to the same value, never an exponent ("NaN",
// "inf", "-inf" for the others). A float prints in its float form (1e19f is
// "10000000000000000000"), a double in its double form.
#pragma once

#include <string>

namespace viduvurar::zoziz {

std::string float_text(float value);
std::string double_text(double value);

}  // namespace viduvurar::zoziz
