/*
 * Words a ToolError as text with one format per kind; an unknown tool's text omits message_, which
 * its factory leaves empty.
 */
#include "agent/tools/tool.hpp"

#include <fmt/format.h>

namespace viduvurar::agent {

std::string ToolError::display() const {
  switch (kind_) {
    case Kind::UnknownTool: return fmt::format("unknown tool: {}", tool_);
    case Kind::BadArguments: return fmt::format("bad arguments for {}: {}", tool_, message_);
    case Kind::Failed: return fmt::format("tool {} failed: {}", tool_, message_);
  }
  return {};
}

}  // namespace viduvurar::agent
