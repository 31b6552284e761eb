// The MCP server's setup and serving, entered with the parsed command line.
//
// serve_setup validates the configuration, reads the passphrase from
// REDUVEZ_KEY, opens or creates the database, opens the memory engine,
// attaches or creates the region, prints its banner on standard error and
// serves JSON-RPC over standard input and output until standard input ends.
// It returns the exit code: 0 after a clean end, 1 after any failure, which
// it reports itself on standard error as one line "vudirozoz-adi: {}".
// Nothing but protocol messages goes to standard output. Runs on the calling
// thread without the interpreter lock.
#pragma once

#include "mcp/cli_args.hpp"

namespace viduvurar::mcp {

int serve_setup(const ServeConfig& config);

}  // namespace viduvurar::mcp
