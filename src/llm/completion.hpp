// The provider-neutral vocabulary of one chat completion, the error every
// language-model call reports, and the `LlmClient` interface that every
// client (networked providers, the mock, the agent runtime's replay client,
// the Python adapter) implements.
//
// Invariants:
// - Records own their texts, lists and JSON values. Texts are UTF-8. JSON
//   values are `sql::JsonValue`s: numbers hold their decimal text (a number
//   read from a reply keeps the text it had there), object members are sorted
//   by key in byte order. The canonical request text relies on both.
// - The numbered orders of `ChatMessage`'s variants, `Effort`,
//   `FinishReason` and `LlmError`'s kinds are fixed: bindings report them by
//   number and name.
// - A client makes exactly one attempt per `complete`; nothing here retries.
//   `is_retryable` only tells a caller whether trying again may help.
// - `LlmError`'s display text always begins "llm ". No error, record or
//   profile of this layer ever holds an API key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error_kind.hpp"
#include "common/result.hpp"
#include "llm/wire_profile.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::llm {

using sql::JsonValue;

// A tool call made by the model.
struct ToolCall {
  std::string id;    // the call identifier the model gave
  std::string name;  // the tool's name
  JsonValue arguments;
};

// A tool the model may call.
struct ToolSpec {
  std::string name;
  std::string description;
  JsonValue input_schema;  // a JSON Schema object
};

// The four message variants, in their fixed order (the index is the variant
// number of `ChatMessage::Body`).
struct SystemMessage {
  std::string content;
};
struct UserMessage {
  std::string content;
};
struct AssistantMessage {
  std::string content;
  std::vector<ToolCall> tool_calls;
};
struct ToolMessage {
  std::string call_id;  // the `id` of the ToolCall it answers
  std::string content;  // the tool's output
  bool is_error = false;
};

struct ChatMessage {
  using Body = std::variant<SystemMessage, UserMessage, AssistantMessage, ToolMessage>;
  Body body;

  static ChatMessage system(std::string content) { return {SystemMessage{std::move(content)}}; }
  static ChatMessage user(std::string content) { return {UserMessage{std::move(content)}}; }
  static ChatMessage assistant(std::string content, std::vector<ToolCall> calls = {}) {
    return {AssistantMessage{std::move(content), std::move(calls)}};
  }
  static ChatMessage tool(std::string call_id, std::string content, bool is_error = false) {
    return {ToolMessage{std::move(call_id), std::move(content), is_error}};
  }
  // "system", "user", "assistant" or "tool".
  std::string_view role() const noexcept;
};

// Whether and which tool the model must use.
struct ToolChoice {
  enum class Kind : std::uint8_t { Auto = 0, Any, Tool };
  Kind kind = Kind::Auto;
  std::string name;  // the one tool the model must call (Kind::Tool only)

  static ToolChoice automatic() { return {}; }
  static ToolChoice any() { return {Kind::Any, {}}; }
  static ToolChoice tool(std::string name) { return {Kind::Tool, std::move(name)}; }
};

enum class Effort : std::uint8_t { Low = 0, Medium, High, Max };
// "low", "medium", "high", "max".
std::string_view effort_name(Effort e) noexcept;

struct CompletionRequest {
  std::vector<ChatMessage> messages;  // oldest first
  std::vector<ToolSpec> tools;
  ToolChoice tool_choice;
  std::optional<std::uint32_t> max_tokens;
  std::optional<float> temperature;
  std::optional<Effort> effort;
  std::optional<JsonValue> output_schema;  // a JSON Schema the answer text must follow
  std::vector<std::string> stop;           // stop sequences, in order
  std::optional<std::uint64_t> seed;

  // The same request with its tools replaced.
  CompletionRequest with_tools(std::vector<ToolSpec> new_tools) && {
    tools = std::move(new_tools);
    return std::move(*this);
  }
};

enum class FinishReason : std::uint8_t { Stop = 0, Length, ToolUse, Refusal, ContentFilter, Error };
// "stop", "length", "tool_use", "refusal", "content_filter", "error".
std::string_view finish_reason_name(FinishReason r) noexcept;

struct Usage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<double> cost_usd;  // absent when the model has no price
};

struct CompletionResponse {
  std::string content;
  std::vector<ToolCall> tool_calls;
  std::optional<Usage> usage;  // absent when the backend reported none
  FinishReason finish_reason = FinishReason::Stop;
};

// The failure of one language-model call.
class LlmError {
 public:
  enum class Kind : std::uint8_t { UnsupportedRequest = 0, Backend, Http, Transport };

  // The client refuses the request before sending it.
  static LlmError unsupported_request(std::string message) { return {Kind::UnsupportedRequest, std::move(message)}; }
  // The backend answered something unusable, or an in-process backend failed.
  static LlmError backend(std::string message) { return {Kind::Backend, std::move(message)}; }
  // The service answered with a status outside 200 to 299.
  static LlmError http(std::uint16_t status, std::string body, std::optional<std::uint64_t> retry_after) {
    LlmError e{Kind::Http, std::move(body)};
    e.status_ = status;
    e.retry_after_ = retry_after;
    return e;
  }
  // The exchange itself failed.
  static LlmError transport(std::string message) { return {Kind::Transport, std::move(message)}; }

  Kind kind() const noexcept { return kind_; }
  // "unsupported_request", "backend", "http", "transport".
  std::string_view kind_name() const noexcept;
  // The message of the text-carrying kinds; the body of `Http`.
  const std::string& message() const noexcept { return text_; }
  const std::string& body() const noexcept { return text_; }
  std::uint16_t status() const noexcept { return status_; }
  std::optional<std::uint64_t> retry_after() const noexcept { return retry_after_; }

  // "llm request unsupported: {}", "llm backend error: {}",
  // "llm http {status}: {body}", "llm transport error: {}".
  std::string display() const;
  ErrorKind error_kind() const noexcept { return ErrorKind::Llm; }

  bool operator==(const LlmError&) const = default;

 private:
  LlmError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::uint16_t status_ = 0;
  std::optional<std::uint64_t> retry_after_;
};

// Transport errors, and Http with status 429 or 500 to 599.
bool is_retryable(const LlmError& e) noexcept;

// The default token estimate: 0 for no messages, else max(bytes / 4, number
// of messages), counting the UTF-8 bytes of contents, and of an assistant's
// tool-call names and compact argument texts.
std::uint64_t estimate_tokens(const std::vector<ChatMessage>& messages);

struct ModelPrice {
  double input;   // US dollars per million input tokens
  double output;  // US dollars per million output tokens
  bool operator==(const ModelPrice&) const = default;
};
std::optional<ModelPrice> model_price(std::string_view model) noexcept;
// The cost of a usage under the model's price, or none when it has none.
std::optional<double> usage_cost(std::string_view model, std::uint32_t input_tokens,
                                 std::uint32_t output_tokens) noexcept;

enum class OpenAiModelTier : std::uint8_t { Gpt5, Gpt5Mini, Other };
// Whole-name, case-sensitive: "gpt-5" and "gpt-5-2025-08-07" are Gpt5,
// "gpt-5-mini" and "gpt-5-mini-2025-08-07" Gpt5Mini, all else Other.
OpenAiModelTier openai_model_tier(std::string_view model) noexcept;

// The interface of every language-model client. A handle may be used from
// several threads at once: every operation takes the client by shared
// access, and an implementation with mutable state guards it itself.
class LlmClient {
 public:
  virtual ~LlmClient() = default;

  // One completion: one attempt, no retry.
  virtual Result<CompletionResponse, LlmError> complete(const CompletionRequest& request) const = 0;
  // The model identifier the client serves.
  virtual std::string_view model_id() const noexcept = 0;
  // Default: the in-process identity.
  virtual WireProfile wire_profile() const;
  // Whether `output_schema` is enforced strictly. Default: false.
  virtual bool supports_strict_schema() const noexcept { return false; }
  // Default: `estimate_tokens`.
  virtual std::uint64_t count_tokens(const std::vector<ChatMessage>& messages) const {
    return estimate_tokens(messages);
  }
};

using LlmClientHandle = std::shared_ptr<const LlmClient>;

}  // namespace viduvurar::llm
