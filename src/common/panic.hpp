// Broken internal invariants. They are not errors of the caller's input: the
// engine reports them by throwing InternalFailure, which the Python boundary
// turns into its panic exception (a BaseException), never into a crash.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace viduvurar {

class InternalFailure : public std::logic_error {
 public:
  explicit InternalFailure(const std::string& what) : std::logic_error(what) {}
};

[[noreturn]] void panic(std::string_view message);

}  // namespace viduvurar

// Always-on invariant check (independent of NDEBUG).
#define VIDU_ASSERT(cond, message) \
  do {                             \
    if (!(cond)) [[unlikely]]      \
      ::viduvurar::panic(message); \
  } while (0)
