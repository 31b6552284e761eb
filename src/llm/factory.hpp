// provider_factory: the one place where a language-model client is made
// from a provider name, a model name and the environment.
//
//   REDUVEZ_AI_LLM_TIMEOUT_SECS      every provider   time-out t (default 120)
//   ANTHROPIC_API_KEY                "claude"         required
//   OPENAI_API_KEY, OPENAI_BASE_URL  "openai"         key required; URL default the public /v1
//   OLLAMA_BASE_URL                  "ollama"         default http://localhost:11434/v1; key "ollama"
//   GEMINI_API_KEY                   "gemini"         required; endpoint fixed
//   REDUVEZ_GEMINI_REASONING_EFFORT  "gemini"         trimmed; fixes the effort when non-empty
//
// A variable that is set and valid UTF-8 is used unchanged (an empty key or
// URL counts as set). Keys go from the environment straight into
// SecretBytes. Nothing is contacted while a client is built: a wrong key or
// an unreachable address shows at the first `complete`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "llm/completion.hpp"
#include "llm/openai_client.hpp"

namespace viduvurar::llm {

// Gemini's Chat Completions-compatible endpoint (not configurable), also
// the endpoint of its clients' wire profiles.
inline constexpr std::string_view kGeminiBaseUrl = "https://generativelanguage.googleapis.com/v1beta/openai";
inline constexpr std::string_view kOpenAiDefaultBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kOllamaDefaultBaseUrl = "http://localhost:11434/v1";

// OllamaClient: forwards everything but `count_tokens` (the default
// estimate) to the OpenAiClient it holds.
class OllamaClient final : public LlmClient {
 public:
  explicit OllamaClient(OpenAiClient inner) : inner_(std::move(inner)) {}

  Result<CompletionResponse, LlmError> complete(const CompletionRequest& request) const override {
    return inner_.complete(request);
  }
  std::string_view model_id() const noexcept override { return inner_.model_id(); }
  WireProfile wire_profile() const override { return inner_.wire_profile(); }
  bool supports_strict_schema() const noexcept override { return inner_.supports_strict_schema(); }

  const OpenAiClient& inner() const noexcept { return inner_; }

 private:
  OpenAiClient inner_;
};

// A client for "mock", "claude", "openai", "ollama" or "gemini" (exact,
// case-sensitive), or the message why not.
Result<LlmClientHandle, std::string> provider_factory(std::string_view provider, std::string_view model);

// Tests only: the same, with the fixed address of "claude" (the whole
// Messages API address) or "gemini" (its base URL) replaced by `address`.
Result<LlmClientHandle, std::string> provider_factory_at(std::string_view provider, std::string_view model,
                                                         std::string_view address);

// The variable's value (as a secret), or "llm provider '{provider}' requires {name} to be
// set" when it is unset or not valid UTF-8.
Result<SecretBytes, std::string> require_env(const char* name, std::string_view provider);

// REDUVEZ_AI_LLM_TIMEOUT_SECS's text as seconds: "+"? digits fitting u64,
// else 120 (unset: 120 too).
std::uint64_t parse_timeout_secs(std::optional<std::string_view> text) noexcept;

}  // namespace viduvurar::llm
