// The error of the stdio server: an operating-system error of the input
// side, a framing failure, or a thread that ended by an escaped failure.
// Serve setup shows it behind "serve: ".
#pragma once

#include <string>

namespace viduvurar::mcp {

struct IoError {
  std::string message;

  // The operating system's text for an errno value.
  static IoError from_errno(int error);
  const std::string& text() const noexcept { return message; }
};

}  // namespace viduvurar::mcp
