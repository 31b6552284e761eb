// Shared helpers of the JSON tests: running an operation with and without an
// (untripped) cancellation token, and byte strings written in hex.
#pragma once

#include <string>
#include <string_view>

#include "sql/hex.hpp"
#include "sql/interrupt.hpp"

namespace viduvurar::sql::testing {

inline std::string bytes_of_hex(std::string_view h) {
  const auto v = unhex(h);
  return std::string(v.begin(), v.end());
}

inline std::string hex_of(std::string_view b) {
  return hex(std::vector<std::uint8_t>(b.begin(), b.end()));
}

// Calls f(ctx) once with no context and once with a context holding a live token.
template <class F>
void with_and_without_token(F f) {
  f(static_cast<InterruptContext*>(nullptr));
  CancelToken token;
  InterruptContext ctx{&token};
  f(&ctx);
}

}  // namespace viduvurar::sql::testing
