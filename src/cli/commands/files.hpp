// `.read FILE`, `.output [FILE]` and `.width [N...]`.
//
// `.read` runs a file of statements and dot-commands: empty lines and lines
// beginning with "--" are skipped unless statement text is pending (then
// they belong to it); a dot-command line runs as a command even inside
// pending text; statements gather and run when complete (the shell's one
// completeness rule), their results going to the `.output` file when one
// is set, else to the caller's writer. At most 32 files are read at once,
// and a file already being read is refused.
//
// `.output FILE` opens FILE for the results: created with the permission
// bits 0600 (results hold decrypted rows), close-on-exec, and refused when
// it is one of the open database's own files (found by device and inode,
// before anything is truncated).
#pragma once

#include <span>
#include <string>

#include "cli/commands/dispatch.hpp"

namespace viduvurar::cli {

DotCommandOutcome read_command(std::span<const std::string> args, DotContext& context);
bool output_command(std::span<const std::string> args, ShellSettings& settings, const storage::Database& database,
                    TextWriter& writer);
bool width_command(std::span<const std::string> args, ShellSettings& settings, TextWriter& writer);

// An unsigned decimal that fits 64 bits, with an optional leading "+".
std::optional<std::uint64_t> parse_width(std::string_view text) noexcept;

}  // namespace viduvurar::cli
