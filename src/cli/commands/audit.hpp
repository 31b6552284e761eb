// `.audit`: lists every entry of the audit log once the log on disk has
// checked out as authentic and complete; `.audit verify` checks the chain of
// every generation and reports per generation.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "cli/commands/dispatch.hpp"

namespace viduvurar::cli {

DotCommandOutcome audit_command(std::span<const std::string> args, storage::Database& database, TextWriter& writer);

// The label of a file in listings: the last component of its path (invalid
// UTF-8 replaced), or the whole path when it has none.
std::string path_file_name(const std::filesystem::path& path);

}  // namespace viduvurar::cli
