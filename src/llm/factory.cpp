/*
 * Builds a ready client handle from a provider name, a model name and the process environment.
 * Both public factories call build, which reads the timeout, picks the provider's branch, gathers
 * its key and settings, and wraps the finished client in a shared pointer. Configuration failures
 * come back as texts, and no request is sent here.
 */
#include "llm/factory.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>

#include "llm/claude_client.hpp"
#include "llm/decimal.hpp"
#include "llm/mock_client.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::llm {
namespace {

// The variable's bytes when it is set and valid UTF-8.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // The view points into the environment's own storage, so callers copy or parse it before the
  // environment can change.
  const std::string_view text(v, std::strlen(v));
  if (!sql::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// A variable set to an empty text counts as set; the fallback applies only when it is unset or not
// valid UTF-8.
std::string env_or(const char* name, std::string_view fallback) {
  const auto v = env_text(name);
  return std::string(v ? *v : fallback);
}

std::string_view trim_ascii_space(std::string_view s) {
  // A fixed list of ASCII characters, so the result does not depend on the locale as isspace
  // would.
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The script holds a single reply, the text "mock" with finish reason Stop, and needs no key or
// settings.
LlmClientHandle mock_client() {
  CompletionResponse r;
  r.content = "mock";
  r.finish_reason = FinishReason::Stop;
  std::deque<CompletionResponse> script;
  script.push_back(std::move(r));
  return std::make_shared<MockClient>("mock", std::move(script));
}

// The address is used by the claude and gemini branches only; openai and ollama take their base
// URL from the environment, and mock has none.
Result<LlmClientHandle, std::string> build(std::string_view provider, std::string_view model,
                                           std::optional<std::string_view> address) {
  const std::uint64_t t = parse_timeout_secs(env_text("REDUVEZ_AI_LLM_TIMEOUT_SECS"));
  if (provider == "mock") return mock_client();
  if (provider == "claude") {
    // A missing key returns the error from require_env at once, before any client is built.
    SecretBytes key = VIDU_TRY(require_env("ANTHROPIC_API_KEY", "claude"));
    ClaudeClient client = address ? ClaudeClient::at_address(std::string(model), std::move(key), std::string(*address))
                                  : ClaudeClient(std::string(model), std::move(key));
    return LlmClientHandle(std::make_shared<ClaudeClient>(std::move(client).with_timeout(t)));
  }
  if (provider == "openai") {
    OpenAiSettings s;
    s.api_key = VIDU_TRY(require_env("OPENAI_API_KEY", "openai"));
    s.provider = "openai";
    s.model = std::string(model);
    s.base_url = env_or("OPENAI_BASE_URL", kOpenAiDefaultBaseUrl);
    s.token_field = "max_completion_tokens";
    // True only for the exact names openai_model_tier knows: "gpt-5-mini" turns it on, "gpt-4o"
    // does not.
    s.reasoning_effort_profile = openai_model_tier(model) != OpenAiModelTier::Other;
    s.strict_schema = true;
    s.price_usage = true;
    return LlmClientHandle(std::make_shared<OpenAiClient>(OpenAiClient(std::move(s)).with_timeout(t)));
  }
  if (provider == "ollama") {
    OpenAiSettings s;
    s.provider = "ollama";
    s.model = std::string(model);
    s.base_url = env_or("OLLAMA_BASE_URL", kOllamaDefaultBaseUrl);
    // This branch asks for no key variable; a fixed text fills the key field instead.
    s.api_key = SecretBytes::from("ollama");
    s.token_field = "max_tokens";
    return LlmClientHandle(std::make_shared<OllamaClient>(OpenAiClient(std::move(s)).with_timeout(t)));
  }
  if (provider == "gemini") {
    OpenAiSettings s;
    s.api_key = VIDU_TRY(require_env("GEMINI_API_KEY", "gemini"));
    if (const auto effort = env_text("REDUVEZ_GEMINI_REASONING_EFFORT")) {
      const std::string_view trimmed = trim_ascii_space(*effort);
      // A blank setting counts as unset, so " low " gives "low" while a value of spaces alone
      // leaves the effort unset.
      if (!trimmed.empty()) s.fixed_reasoning_effort = std::string(trimmed);
    }
    s.provider = "gemini";
    s.model = std::string(model);
    // Unlike the two branches above, the base URL comes from the caller's address or the built-in
    // constant, not from a variable.
    s.base_url = std::string(address ? *address : kGeminiBaseUrl);
    s.token_field = "max_tokens";
    s.price_usage = true;
    return LlmClientHandle(std::make_shared<OpenAiClient>(OpenAiClient(std::move(s)).with_timeout(t)));
  }
  return Err{fmt::format("unknown llm provider '{}' (valid: mock, claude, openai, ollama, gemini)", provider)};
}

}  // namespace

// An unset, malformed or overflowing text falls back to 120 seconds without an error: "30" and
// "+30" give 30, "30s" gives 120.
std::uint64_t parse_timeout_secs(std::optional<std::string_view> text) noexcept {
  return (text ? parse_plus_u64(*text) : std::nullopt).value_or(120);
}

// The error names the provider and the variable, never the value. A value that is not valid UTF-8
// is reported as if it were not set.
Result<SecretBytes, std::string> require_env(const char* name, std::string_view provider) {
  const auto v = env_text(name);
  if (!v) return Err{fmt::format("llm provider '{}' requires {} to be set", provider, name)};
  return SecretBytes(v->data(), v->size());
}

Result<LlmClientHandle, std::string> provider_factory(std::string_view provider, std::string_view model) {
  return build(provider, model, std::nullopt);
}

Result<LlmClientHandle, std::string> provider_factory_at(std::string_view provider, std::string_view model,
                                                         std::string_view address) {
  return build(provider, model, address);
}

}  // namespace viduvurar::llm
