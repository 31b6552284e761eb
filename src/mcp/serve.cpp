// A stand-in until the MCP server is part of the build.
#include "mcp/serve.hpp"

namespace viduvurar::mcp {

int serve_setup(const ServeConfig&) {
  report_error("unsupported: MCP server");
  return 1;
}

}  // namespace viduvurar::mcp
