// The module functions `cli_main` and `mcp_main`: the SQL shell and the MCP
// server run inside the host process, with the interpreter lock released for
// the whole run, and answer an exit code.
#pragma once

#include "python/binding/object.hpp"

namespace viduvurar::python {

extern const MethodSpec cli_main_spec;
extern const MethodSpec mcp_main_spec;

}  // namespace viduvurar::python
