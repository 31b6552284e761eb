// The MCP server's tool and resource methods: the fifteen memory tools and
// the atom resource, served through TableToolMethods (mcp/tool/methods.hpp)
// and shared by every server run in the process.
#pragma once

#include "mcp/tool/methods.hpp"

namespace viduvurar::mcp {

ToolMethods& server_tool_methods();

}  // namespace viduvurar::mcp
