// The SQL shell's entry: parses the command line, obtains the passphrase
// (--passphrase, else the terminal prompt when standard input is a
// terminal), creates or opens the database, checks the output mode, and
// runs one statement given on the command line, the interactive loop, or
// the piped loop. Returns the exit code: 0 on success, 1 for a failure the
// shell reports, 2 for a command-line error. Runs on the calling thread and
// never calls back into the host. Every copy of the passphrase it holds
// (the arguments included) is overwritten with zeros before it is released.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace viduvurar::cli {

std::uint32_t shell_main(std::vector<std::string> args);

}  // namespace viduvurar::cli
