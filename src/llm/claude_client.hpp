// ClaudeClient: the LlmClient of the Anthropic Messages API. One request
// becomes one Messages API body, posted once (post_json) to the one fixed
// service address, and the reply becomes a CompletionResponse. Immutable
// after construction; concurrent calls share only the agent's settings.
//
// Body (keys sorted by the JSON value type; "seed" is never sent):
//   "model", "max_tokens" (the request's, or 4096), "messages",
//   "system"         the system messages' texts joined by "\n" (each system
//                    message after the first adds a "\n", empty ones too);
//                    absent when the joined text is empty
//   "tools"          [{"description","input_schema","name"}], when any
//   "tool_choice"    {"type":"any"} | {"name":..,"type":"tool"}: tools present, choice not Auto
//   "temperature"    when set and the model accepts one (see accepts_temperature)
//   "output_config"  {"effort":..} and/or {"format":{"schema":..,"type":"json_schema"}}
//   "stop_sequences" when the stop list is non-empty
// Messages: user {"content":text,"role":"user"}; assistant {"content":[text
// block if non-empty, tool_use blocks],"role":"assistant"}; each tool result
// its own {"content":[{"content","is_error","tool_use_id","type":"tool_result"}],"role":"user"}.
//
// The API key is held in a SecretBytes and goes only into the "x-api-key"
// header; it never enters an error or the wire profile.
#pragma once

#include <string>
#include <string_view>

#include "common/secret.hpp"
#include "llm/completion.hpp"
#include "llm/http.hpp"

namespace viduvurar::llm {

// The Messages API address: the service's HTTPS address and "/v1/messages",
// also the endpoint of every ClaudeClient's wire profile.
inline constexpr std::string_view kMessagesApiAddress = "https://api.anthropic.com/v1/messages";

class ClaudeClient final : public LlmClient {
 public:
  ClaudeClient(std::string model, SecretBytes api_key);
  // Tests only: the same client posting to another address (its profile
  // still names the service's address).
  static ClaudeClient at_address(std::string model, SecretBytes api_key, std::string address);

  ClaudeClient with_timeout(std::uint64_t t_secs) &&;

  Result<CompletionResponse, LlmError> complete(const CompletionRequest& request) const override;
  std::string_view model_id() const noexcept override { return model_; }
  WireProfile wire_profile() const override;
  bool supports_strict_schema() const noexcept override { return true; }

 private:
  std::string model_;
  SecretBytes api_key_;
  HttpAgent agent_;
  std::string address_;
};

// The Messages API body of a request.
JsonValue build_messages_body(const CompletionRequest& request, std::string_view model);
// Whether the model takes a sampling temperature: not "claude-fable-*", not
// "claude-opus-4-N..." with N > 6; every other name does.
bool accepts_temperature(std::string_view model) noexcept;
// The reply as a CompletionResponse, priced for `model`.
Result<CompletionResponse, LlmError> decode_messages_reply(const JsonValue& reply, std::string_view model);

}  // namespace viduvurar::llm
