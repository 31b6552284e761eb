// The fifteen memory tools of the MCP server, in registration order (the
// order of "tools/list"):
//
//   mem_recall, mem_fetch, mem_get, mem_edges, mem_profile, mem_summarize,
//   mem_verify, mem_remember, mem_remember_batch, mem_update, mem_link,
//   mem_unlink, mem_evolve, mem_evict, mem_forget
//
// Each is a stateless adapter between one "tools/call" and one memory-store
// operation on the served region (the ToolContext's; no tool takes a region
// argument): it decodes its arguments strictly (decode.hpp), runs its own
// checks, and only then calls the store, whose errors it converts
// (tool_error.hpp). Every store operation filters by the served region in
// the statement that reads or writes, so an id of another region names
// nothing here.
#pragma once

#include <memory>

#include "mcp/tool/methods.hpp"
#include "mcp/tool/tool.hpp"

namespace viduvurar::mcp {

std::unique_ptr<McpTool> make_mem_recall();
std::unique_ptr<McpTool> make_mem_fetch();
std::unique_ptr<McpTool> make_mem_get();
std::unique_ptr<McpTool> make_mem_edges();
std::unique_ptr<McpTool> make_mem_profile();
std::unique_ptr<McpTool> make_mem_summarize();
std::unique_ptr<McpTool> make_mem_verify();
std::unique_ptr<McpTool> make_mem_remember();
std::unique_ptr<McpTool> make_mem_remember_batch();
std::unique_ptr<McpTool> make_mem_update();
std::unique_ptr<McpTool> make_mem_link();
std::unique_ptr<McpTool> make_mem_unlink();
std::unique_ptr<McpTool> make_mem_evolve();
std::unique_ptr<McpTool> make_mem_evict();
std::unique_ptr<McpTool> make_mem_forget();

// The fifteen, in registration order.
ToolList memory_tools();

}  // namespace viduvurar::mcp
