// OpenAiClient: the LlmClient for services that speak the Chat Completions
// protocol (OpenAI, Gemini's compatible endpoint, Ollama through
// OllamaClient). The settings fix what a request may ask for; a request the
// client cannot serve is refused before any traffic. Immutable after
// construction; concurrent calls share only the agent's settings.
//
// Body (keys sorted by the JSON value type):
//   "model", "messages" (one for one, system messages in place),
//   "tools"            [{"function":{"description","name","parameters"},"type":"function"}], when any
//   "tool_choice"      "required" | {"function":{"name":..},"type":"function"}: tools present, choice not Auto
//   <token_field>      the request's max_tokens, when set (no default)
//   "temperature"      when set (shortest 32-bit text, null when not finite)
//   "seed", "stop"     when set / non-empty
//   "reasoning_effort" the request's effort, or the client's fixed one
//   "response_format"  {"json_schema":{"name":"reduvez_structured_output","schema":..,"strict":true},"type":"json_schema"}
// Assistant messages carry "content" null when empty and their calls'
// arguments as compact JSON text; tool messages do not send is_error.
//
// Refusals, first one wins: an effort without the effort profile; effort
// max; a request effort against a fixed effort; an output schema without
// strict-schema support. Every refusal text starts with `provider`.
//
// The key is held in a SecretBytes and sent only as "authorization: Bearer
// <key>"; it never enters an error or the wire profile.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "llm/completion.hpp"
#include "llm/http.hpp"

namespace viduvurar::llm {

struct OpenAiSettings {
  std::string provider;  // "openai", "gemini", "ollama"
  std::string model;
  std::string base_url;  // trailing "/"s are cut before "/chat/completions"
  SecretBytes api_key;
  std::optional<std::string> fixed_reasoning_effort;
  std::string token_field = "max_tokens";  // or "max_completion_tokens"
  bool reasoning_effort_profile = false;   // accepts a request effort low/medium/high
  bool strict_schema = false;              // accepts an output schema
  bool price_usage = false;                // prices the reply's usage
};

// What the body builder needs of the settings.
struct ChatBodyOptions {
  std::string_view provider;
  std::string_view model;
  std::string_view token_field;
  std::optional<std::string_view> fixed_reasoning_effort;
  bool reasoning_effort_profile;
  bool strict_schema;
};

class OpenAiClient final : public LlmClient {
 public:
  explicit OpenAiClient(OpenAiSettings settings);

  OpenAiClient with_timeout(std::uint64_t t_secs) &&;

  Result<CompletionResponse, LlmError> complete(const CompletionRequest& request) const override;
  std::string_view model_id() const noexcept override { return s_.model; }
  WireProfile wire_profile() const override;
  bool supports_strict_schema() const noexcept override { return s_.strict_schema; }

  const OpenAiSettings& settings() const noexcept { return s_; }
  const HttpAgent& agent() const noexcept { return agent_; }
  // base_url without its trailing "/"s, then "/chat/completions".
  std::string address() const;

 private:
  OpenAiSettings s_;
  HttpAgent agent_;
};

// The wire defaults of a client with these settings.
WireDefaults chat_wire_defaults(const OpenAiSettings& s);

// The Chat Completions body, or the UnsupportedRequest refusal.
Result<JsonValue, LlmError> build_chat_body(const CompletionRequest& request, const ChatBodyOptions& options);

}  // namespace viduvurar::llm
