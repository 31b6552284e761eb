#include "mcp/protocol/stderr_line.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace viduvurar::mcp {

void print_stderr_line(std::string_view text) noexcept {
  try {
    std::string line;
    line.reserve(kStderrPrefix.size() + text.size() + 1);
    line.append(kStderrPrefix).append(text).push_back('\n');
    ssize_t n;
    do {
      n = ::write(2, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
  } catch (...) {
    // Out of memory for the line: nothing to report it with.
  }
}

}  // namespace viduvurar::mcp
