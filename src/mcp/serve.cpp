// Serve setup: the checks of the configuration, the passphrase from the
// environment, the database, the memory engine and the region, then the
// stdio server until standard input ends.
#include "mcp/serve.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/secret.hpp"
#include "mcp/protocol/stderr_line.hpp"
#include "mcp/server/stdio.hpp"
#include "memory/engine.hpp"
#include "memory/mock_models.hpp"
#include "sql/types/text_util.hpp"
#include "storage/db/builder.hpp"
#include "storage/db/open.hpp"

namespace viduvurar::mcp {
namespace {

using Text = std::string;

bool blank(std::string_view text) { return sql::trim_unicode_white_space(text).empty(); }

std::string_view metric_display(memory::Metric m) {
  switch (m) {
    case memory::Metric::Cosine: return "Cosine";
    case memory::Metric::L2: return "L2";
    case memory::Metric::Inner: return "InnerProduct";
  }
  return "Cosine";
}

// The passphrase from REDUVEZ_KEY, copied straight from the environment
// into a zeroing buffer.
Result<SecretBytes, Text> read_passphrase() {
  const char* value = std::getenv("REDUVEZ_KEY");
  if (value == nullptr) return Err{Text("set REDUVEZ_KEY to the database passphrase")};
  const std::size_t length = std::strlen(value);
  if (!sql::is_valid_utf8(std::string_view(value, length))) return Err{Text("set REDUVEZ_KEY to the database passphrase")};
  if (length == 0) return Err{Text("REDUVEZ_KEY must not be empty")};
  return SecretBytes(value, length);
}

Result<void, Text> check_model_options(const ServeConfig& config) {
  const std::pair<const std::optional<std::string>&, std::string_view> paths[] = {
      {config.model_dir, "--model-dir"}, {config.models_dir, "--models-dir"}, {config.reranker_dir, "--reranker-dir"}};
  for (const auto& [value, option] : paths)
    if (value && blank(*value)) return Err{fmt::format("{} needs a non-empty path", option)};
  if (config.reranker && blank(*config.reranker)) return Err{Text("--reranker needs a non-empty name")};
  if (config.model_dir || config.reranker || config.reranker_dir)
    return Err{Text("--model-dir, --reranker and --reranker-dir need a build with semantic embeddings and reranking")};
  if (config.models_dir) return Err{Text("--models-dir needs a build with model download support")};
  return {};
}

Result<void, Text> check_embedder(std::string_view name) {
  if (name == "mock") return {};
  return Err{fmt::format(
      "embedder '{}' is not available: semantic embedders need a build with embedding support; only the mock "
      "embedder is available",
      name)};
}

storage::DatabaseBuilder mcp_database_builder(const ServeConfig& config, const SecretBytes& passphrase) {
  storage::DatabaseBuilder builder{std::filesystem::path(config.db)};
  builder.passphrase(passphrase.span());
  builder.argon2_profile(storage::Argon2ProfileId::Iot);
  builder.region_keys(config.region_encrypted);
  return builder;
}

Result<std::shared_ptr<memory::Embedder>, Text> inspect_region(memory::MemoryEngine& engine, std::string_view region) {
  auto identity = engine.region(region);
  if (!identity) return Err{fmt::format("inspect region '{}': {}", region, identity.error().message())};
  std::uint64_t dim = 256;
  memory::Metric metric = memory::Metric::Cosine;
  if (*identity) {
    dim = (*identity)->dim;
    metric = (*identity)->metric;
  }
  print_stderr_line(fmt::format(
      "WARNING mock embedder (dim={}, metric={}) - keyword-only recall, not semantic. For semantic recall run "
      "`vudirozoz-adi pull e5-large`, then restart with --embedder e5-large (or pass --model-dir to a local model).",
      dim, metric_display(metric)));
  return std::shared_ptr<memory::Embedder>(std::make_shared<memory::MockEmbedder>(dim, metric));
}

Result<void, Text> setup_and_serve(const ServeConfig& config) {
  if (blank(config.db)) return Err{Text("--db needs a non-empty path")};
  if (blank(config.region)) return Err{Text("--region needs a non-empty name")};
  if (config.tool_rate_limit == 0) return Err{Text("--tool-rate-limit must be a positive integer")};
  const std::string_view embedder = sql::trim_unicode_white_space(config.embedder);
  if (embedder.empty()) return Err{Text("--embedder needs a non-empty name")};
  VIDU_TRY(check_model_options(config));
  VIDU_TRY(check_embedder(embedder));

  std::shared_ptr<storage::Database> database;
  {
    SecretBytes passphrase = VIDU_TRY(read_passphrase());
    // Any failure of the status query counts as absent: create, which is
    // exclusive, never overwrites what it could not see.
    struct stat st;
    const bool exists = ::stat(config.db.c_str(), &st) == 0;
    auto opened = exists ? storage::open_database(mcp_database_builder(config, passphrase))
                         : storage::create_database(mcp_database_builder(config, passphrase));
    passphrase.clear();
    if (!opened) return Err{fmt::format("open database {}: {}", config.db, opened.error().message())};
    database = std::move(opened).value();
  }

  auto engine = memory::MemoryEngine::open(std::move(database));
  if (!engine) return Err{fmt::format("open memory engine: {}", engine.error().message())};
  std::shared_ptr<memory::MemoryEngine> shared = std::move(engine).value();

  std::shared_ptr<memory::Embedder> mock = VIDU_TRY(inspect_region(*shared, config.region));
  auto attached = config.region_encrypted ? shared->create_encrypted_region(config.region, mock)
                                          : shared->create_region(config.region, mock);
  if (!attached)
    return Err{fmt::format("attach {}region '{}': {}", config.region_encrypted ? "encrypted " : "", config.region,
                           attached.error().message())};

  print_stderr_line(fmt::format("serving region '{}' ({}, embedder={}) from {} (MCP stdio)", config.region,
                                config.region_encrypted ? "encrypted" : "plaintext", embedder, config.db));
  const ServeOptions options{kDefaultFrameLimit, config.tool_rate_limit, config.allow_protected_memory_erasure};
  auto served = serve_stdio(ServerContext{std::move(shared), config.region}, options);
  if (!served) return Err{fmt::format("serve: {}", served.error().text())};
  return {};
}

}  // namespace

int serve_setup(const ServeConfig& config) {
  auto r = setup_and_serve(config);
  if (r) return 0;
  print_stderr_line(r.error());
  return 1;
}

}  // namespace viduvurar::mcp
