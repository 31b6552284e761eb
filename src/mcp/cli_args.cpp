/*
 * Turns the server's command-line arguments into a ServeConfig and starts serving with it. One
 * loop reads the options and stops at the first error; what is required is checked only after the
 * loop, so a bad argument is reported before a missing one. mcp_main prints a parse error and
 * returns 1, or passes the finished configuration on to serve_setup.
 */
#include "mcp/cli_args.hpp"

#include <fmt/format.h>

#include "mcp/protocol/stderr_line.hpp"
#include "mcp/serve.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::mcp {

namespace {

// Accepts decimal digits after at most one "+": "+120" gives 120, while "+", "-5", "0" and "000"
// give nullopt.
std::optional<std::uint32_t> parse_rate_limit(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v at or below 4294967295 before the next step, so the
    // multiplication by ten cannot overflow 64 bits.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

Result<ServeConfig, std::string> parse_mcp_args(std::span<const std::string> args) {
  // Only the first position counts: "pull" after another option falls through to the
  // unknown-argument error.
  if (!args.empty() && args[0] == "pull") {
    return Err{std::string("the pull subcommand downloads models, which needs a build with model download support")};
  }
  ServeConfig config;
  // Kept optional and apart from config so that an option never given can be told from one given
  // an empty value.
  std::optional<std::string> db;
  std::optional<std::string> embedder;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const bool has_value = i + 1 < args.size();
    if (arg == "--db") {
      if (!has_value) return Err{std::string("--db needs a path")};
      // The increment consumes the value, so the loop does not read it again as an option name.
      db = args[++i];
    } else if (arg == "--region") {
      if (!has_value) return Err{std::string("--region needs a name")};
      config.region = args[++i];
    } else if (arg == "--region-mode") {
      // A missing value shares the error below with a wrong one and is shown there as "(nothing)".
      const std::string value = has_value ? args[++i] : std::string("(nothing)");
      if (has_value && value == "encrypted") {
        config.region_encrypted = true;
      } else if (has_value && value == "plaintext") {
        config.region_encrypted = false;
      } else {
        return Err{fmt::format("--region-mode must be encrypted|plaintext, got {}", value)};
      }
    } else if (arg == "--embedder") {
      if (!has_value) return Err{std::string("--embedder needs a name")};
      embedder = args[++i];
    } else if (arg == "--tool-rate-limit") {
      if (!has_value) return Err{std::string("--tool-rate-limit needs calls per minute")};
      const auto limit = parse_rate_limit(args[++i]);
      if (!limit) return Err{std::string("--tool-rate-limit must be a positive integer")};
      config.tool_rate_limit = *limit;
    } else if (arg == "--allow-protected-memory-erasure") {
      config.allow_protected_memory_erasure = true;
    } else if (arg == "--model-dir" || arg == "--reranker" || arg == "--reranker-dir") {
      return Err{fmt::format("{} needs a build with local semantic embeddings and reranking, which this build does not "
                             "include",
                             arg)};
    } else if (arg == "--models-dir") {
      return Err{fmt::format("{} needs a build with model download support, which this build does not include", arg)};
    } else {
      return Err{fmt::format("unknown argument: {}", arg)};
    }
  }
  if (!db) return Err{std::string("--db <path> is required")};
  if (!embedder) {
    return Err{std::string(
        "--embedder <name> is required; choose a semantic model or pass --embedder mock explicitly for keyword-only "
        "recall")};
  }
  // The result is a view into embedder, so that string must stay unchanged until the copy into
  // config below.
  const std::string_view trimmed = sql::trim_unicode_white_space(*embedder);
  if (trimmed.empty()) return Err{std::string("--embedder needs a non-empty name")};
  config.db = std::move(*db);
  config.embedder = std::string(trimmed);
  return config;
}

int mcp_main(std::span<const std::string> args) {
  auto config = parse_mcp_args(args);
  if (!config.ok()) {
    print_stderr_line(config.error());
    return 1;
  }
  return serve_setup(*config);
}

}  // namespace viduvurar::mcp
