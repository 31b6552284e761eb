// A stand-in until the MCP server is part of the build.
#include "mcp/serve.hpp"

#include "mcp/protocol/stderr_line.hpp"

namespace viduvurar::mcp {

int serve_setup(const ServeConfig&) {
  print_stderr_line("unsupported: MCP server");
  return 1;
}

}  // namespace viduvurar::mcp
