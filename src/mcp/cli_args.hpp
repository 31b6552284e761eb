// The MCP server's command line, as `mcp_main` receives it (no program
// name): options read left to right, names matched exactly (a name joined
// to a value by "=" is not an option), an option's value taken from the
// next argument whatever it looks like, a later occurrence replacing an
// earlier one; the first error ends parsing.
//
//   --db PATH                       required
//   --region NAME                   default "default"
//   --region-mode encrypted|plaintext  default encrypted
//   --embedder NAME                 required; trimmed; must not be empty
//   --tool-rate-limit N             calls per minute, 1..4294967295, default 120
//   --allow-protected-memory-erasure
//
// Refused: the "pull" subcommand (first argument), --model-dir, --reranker,
// --reranker-dir and --models-dir (they need capabilities this build does
// not have), and anything else ("unknown argument: {}").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"

namespace viduvurar::mcp {

struct ServeConfig {
  std::string db;
  std::string region = "default";
  std::string embedder;  // trimmed, not empty
  // Model and reranker options: never set by this command line.
  std::optional<std::string> model_dir;
  std::optional<std::string> models_dir;
  std::optional<std::string> reranker;
  std::optional<std::string> reranker_dir;
  std::uint32_t tool_rate_limit = 120;
  bool region_encrypted = true;
  bool allow_protected_memory_erasure = false;
};

// The configuration, or the error text (printed as "vudirozoz-adi: {}").
Result<ServeConfig, std::string> parse_mcp_args(std::span<const std::string> args);

// `mcp_main`'s work after the arguments were read: parse, then serve_setup.
// Errors of parsing go to standard error as "vudirozoz-adi: {}" with exit
// code 1; serving reports its own.
int mcp_main(std::span<const std::string> args);

}  // namespace viduvurar::mcp
