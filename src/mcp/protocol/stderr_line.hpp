// The MCP server's diagnostics: one line "vudirozoz-adi: <text>" on standard
// error, written with a single write(2) to file descriptor 2 so that lines
// of different threads never interleave. Standard output carries protocol
// lines only and is never touched here.
#pragma once

#include <string_view>

namespace viduvurar::mcp {

inline constexpr std::string_view kStderrPrefix = "vudirozoz-adi: ";

// Writes "vudirozoz-adi: " + text + "\n"; a failed or short write is ignored
// (there is nowhere left to report it).
void print_stderr_line(std::string_view text) noexcept;

}  // namespace viduvurar::mcp
