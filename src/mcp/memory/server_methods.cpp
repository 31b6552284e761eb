/*
 * Assembles the memory tools and the atom resource, and serves both through a single method table.
 * The table receives the two builders as callables rather than finished lists.
 */
#include "mcp/memory/server_methods.hpp"

#include "mcp/memory/atom_resource.hpp"
#include "mcp/memory/tools.hpp"

namespace viduvurar::mcp {

ToolList memory_tools() {
  ToolList tools;
  tools.push_back(make_mem_recall());
  tools.push_back(make_mem_fetch());
  tools.push_back(make_mem_get());
  tools.push_back(make_mem_edges());
  tools.push_back(make_mem_profile());
  tools.push_back(make_mem_summarize());
  tools.push_back(make_mem_verify());
  tools.push_back(make_mem_remember());
  tools.push_back(make_mem_remember_batch());
  tools.push_back(make_mem_update());
  tools.push_back(make_mem_link());
  tools.push_back(make_mem_unlink());
  tools.push_back(make_mem_evolve());
  tools.push_back(make_mem_evict());
  tools.push_back(make_mem_forget());
  return tools;
}

ToolMethods& server_tool_methods() {
  // A function-local static is constructed on the first call, once even if threads race, and later
  // callers get a reference to the same object.
  static TableToolMethods methods(memory_tools, [] {
    ResourceList resources;
    resources.push_back(make_atom_resource());
    return resources;
  });
  return methods;
}

}  // namespace viduvurar::mcp
