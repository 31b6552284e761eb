/*
 * Turns a CompletionRequest into a Messages API body, posts it and turns the JSON reply into a
 * CompletionResponse. ClaudeClient::complete runs the whole path: build_messages_body, then
 * post_json, then decode_messages_reply, which takes the finish reason from stop_reason and the
 * token counts from messages_usage. Building and decoding are free functions that read no client
 * state, so they depend only on their arguments. The client supplies the model name, key, agent
 * and address, which are settled before the first call.
 */
#include "llm/claude_client.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "llm/canonical.hpp"
#include "llm/decimal.hpp"
#include "llm/json_fields.hpp"

namespace viduvurar::llm {
namespace {

// Used for assistant text, which shares an array with tool_use blocks; user texts and tool outputs
// go out as plain JSON strings instead.
JsonValue text_block(const std::string& text) {
  JsonValue b = JsonValue::object();
  b.set("text", json_text(text));
  b.set("type", json_text("text"));
  return b;
}

// An absent or unknown stop reason becomes Error without failing the decode, so the caller still
// receives the text and tool calls that arrived.
FinishReason stop_reason(const JsonValue& reply) {
  const std::string* r = string_member(reply, "stop_reason");
  if (!r) return FinishReason::Error;
  if (*r == "end_turn" || *r == "stop_sequence") return FinishReason::Stop;
  if (*r == "tool_use") return FinishReason::ToolUse;
  // Both limits map to Length, so the check for an empty reply in decode_messages_reply covers
  // either one.
  if (*r == "max_tokens" || *r == "model_context_window_exceeded") return FinishReason::Length;
  if (*r == "refusal") return FinishReason::Refusal;
  return FinishReason::Error;
}

// Usage is all or nothing: if a required count is absent, or a count that is present cannot be
// read as 32 bits, none is reported rather than a partial figure.
std::optional<Usage> messages_usage(const JsonValue& reply, std::string_view model) {
  const JsonValue* usage = member(reply, "usage");
  if (!usage || usage->kind() != JsonKind::Object) return std::nullopt;
  const auto input = unsigned_integer32(usage->find("input_tokens"));
  const auto output = unsigned_integer32(usage->find("output_tokens"));
  if (!input || !output) return std::nullopt;
  // Cached tokens are reported apart from input_tokens, so they are added back: 100 input, 2000
  // cache read and 50 cache creation give 2150. The sum is 64 bits wide, so three 32-bit counts
  // cannot wrap before the range check below.
  std::uint64_t total = *input;
  for (std::string_view extra : {"cache_read_input_tokens", "cache_creation_input_tokens"}) {
    const JsonValue* v = usage->find(extra);
    if (!v) continue;
    const auto n = unsigned_integer32(v);
    if (!n) return std::nullopt;
    total += *n;
  }
  if (total > 0xFFFFFFFFu) return std::nullopt;
  Usage u;
  u.input_tokens = static_cast<std::uint32_t>(total);
  u.output_tokens = *output;
  // The cost applies the model's one input rate to the whole sum, cached tokens included.
  u.cost_usd = usage_cost(model, u.input_tokens, u.output_tokens);
  return u;
}

}  // namespace

bool accepts_temperature(std::string_view model) noexcept {
  if (model.starts_with("claude-fable-")) return false;
  if (!model.starts_with("claude-opus-4-")) return true;
  // 14 is the length of "claude-opus-4-". The piece runs to the next "-" or to the end of the
  // name: "claude-opus-4-7" gives "7" and is refused a temperature, while "claude-opus-4-6-x"
  // gives "6" and keeps it.
  std::string_view piece = model.substr(14);
  piece = piece.substr(0, piece.find('-'));
  // A piece that does not parse as a 32-bit number (empty, a word) keeps
  // the temperature.
  const std::optional<std::uint64_t> v = parse_plus_u64(piece);
  return !v || *v > 0xFFFFFFFFu || *v <= 6;
}

JsonValue build_messages_body(const CompletionRequest& request, std::string_view model) {
  JsonValue body = JsonValue::object();
  body.set("model", json_text(model));
  // The fallback of 4096 is also published as "default_max_tokens" in wire_profile; change both
  // together, or the profile misdescribes the body.
  body.set("max_tokens", json_u64(request.max_tokens.value_or(4096)));

  std::string system;
  JsonValue messages = JsonValue::array();
  for (const ChatMessage& m : request.messages) {
    // The case numbers are the variant's indices: 0 system, 1 user, 2 assistant, and the default
    // is tool. Reordering ChatMessage::Body would make std::get throw here.
    switch (m.body.index()) {
      case 0: {
        // The separator depends on the text gathered so far: "a", "", "b" gives "a\n\nb", while an
        // empty first message puts no newline before the next.
        if (!system.empty()) system.push_back('\n');
        system += std::get<SystemMessage>(m.body).content;
        break;
      }
      case 1: messages.push(role_message("user", json_text(std::get<UserMessage>(m.body).content))); break;
      case 2: {
        const auto& a = std::get<AssistantMessage>(m.body);
        JsonValue blocks = JsonValue::array();
        if (!a.content.empty()) blocks.push(text_block(a.content));
        for (const ToolCall& c : a.tool_calls) {
          JsonValue b = JsonValue::object();
          b.set("id", json_text(c.id));
          b.set("input", c.arguments);
          b.set("name", json_text(c.name));
          b.set("type", json_text("tool_use"));
          blocks.push(std::move(b));
        }
        messages.push(role_message("assistant", std::move(blocks)));
        break;
      }
      default: {
        // The Messages API has no tool role, so a result travels as a user message, and
        // tool_use_id ties it to the id of the tool_use block it answers.
        const auto& t = std::get<ToolMessage>(m.body);
        JsonValue result = JsonValue::object();
        result.set("content", json_text(t.content));
        result.set("is_error", JsonValue::boolean(t.is_error));
        result.set("tool_use_id", json_text(t.call_id));
        result.set("type", json_text("tool_result"));
        JsonValue blocks = JsonValue::array();
        blocks.push(std::move(result));
        messages.push(role_message("user", std::move(blocks)));
        break;
      }
    }
  }
  body.set("messages", std::move(messages));
  // System text is a top-level field in this API, so it is gathered from anywhere in the
  // conversation and set once after the loop.
  if (!system.empty()) body.set("system", json_text(system));

  if (!request.tools.empty()) {
    JsonValue tools = JsonValue::array();
    for (const ToolSpec& t : request.tools) {
      JsonValue spec = JsonValue::object();
      spec.set("description", json_text(t.description));
      spec.set("input_schema", t.input_schema);
      spec.set("name", json_text(t.name));
      tools.push(std::move(spec));
    }
    body.set("tools", std::move(tools));
    // Auto is the service's own default and is left out. The choice is handled inside the tools
    // branch, so a request without tools never sends one.
    if (request.tool_choice.kind != ToolChoice::Kind::Auto) {
      JsonValue choice = JsonValue::object();
      if (request.tool_choice.kind == ToolChoice::Kind::Any) {
        choice.set("type", json_text("any"));
      } else {
        choice.set("name", json_text(request.tool_choice.name));
        choice.set("type", json_text("tool"));
      }
      body.set("tool_choice", std::move(choice));
    }
  }
  // A temperature the model does not take is dropped without an error.
  if (request.temperature && accepts_temperature(model))
    body.set("temperature", JsonValue::number(json_float32_text(*request.temperature)));
  // Effort and schema share one object, built when either is present, so that setting one does not
  // displace the other.
  if (request.effort || request.output_schema) {
    JsonValue config = JsonValue::object();
    if (request.effort) config.set("effort", json_text(effort_name(*request.effort)));
    if (request.output_schema) {
      JsonValue format = JsonValue::object();
      format.set("schema", *request.output_schema);
      format.set("type", json_text("json_schema"));
      config.set("format", std::move(format));
    }
    body.set("output_config", std::move(config));
  }
  if (!request.stop.empty()) {
    JsonValue stop = JsonValue::array();
    for (const std::string& s : request.stop) stop.push(json_text(s));
    body.set("stop_sequences", std::move(stop));
  }
  return body;
}

Result<CompletionResponse, LlmError> decode_messages_reply(const JsonValue& reply, std::string_view model) {
  const JsonValue* content = member(reply, "content");
  if (!content || content->kind() != JsonKind::Array) return Err{LlmError::backend("anthropic: missing content array")};
  CompletionResponse out;
  // Block types that are not decoded, kept only to explain an empty reply in the error below.
  std::vector<std::string> skipped;
  for (const JsonValue& block : content->items()) {
    const std::string* type = string_member(block, "type");
    if (!type) {
      skipped.emplace_back("untyped");
    } else if (*type == "text") {
      // Text blocks are joined without a separator: "Hel" and "lo" give "Hello".
      if (const std::string* text = string_member(block, "text")) out.content += *text;
    } else if (*type == "tool_use") {
      // A missing id, name or input leaves that field at its default; the call itself is still
      // kept.
      ToolCall call;
      if (const std::string* id = string_member(block, "id")) call.id = *id;
      if (const std::string* name = string_member(block, "name")) call.name = *name;
      if (const JsonValue* input = block.find("input")) call.arguments = *input;
      out.tool_calls.push_back(std::move(call));
    } else {
      skipped.push_back(*type);
    }
  }
  out.finish_reason = stop_reason(reply);
  // A limit reached before any text or tool call leaves nothing to use, so it becomes an error; a
  // reply holding only a "thinking" block reports "skipped blocks: [thinking]". Partial output is
  // still returned, marked Length.
  if (out.finish_reason == FinishReason::Length && out.content.empty() && out.tool_calls.empty())
    return Err{LlmError::backend(fmt::format(
        "anthropic: hit an output limit with no text or tool_use (skipped blocks: [{}]); raise max_tokens or cap "
        "reasoning via output_config effort",
        fmt::join(skipped, ", ")))};
  out.usage = messages_usage(reply, model);
  return out;
}

ClaudeClient::ClaudeClient(std::string model, SecretBytes api_key)
    : model_(std::move(model)), api_key_(std::move(api_key)), agent_(build_http_agent(120)),
      address_(kMessagesApiAddress) {}

ClaudeClient ClaudeClient::at_address(std::string model, SecretBytes api_key, std::string address) {
  ClaudeClient c(std::move(model), std::move(api_key));
  c.address_ = std::move(address);
  return c;
}

// Consumes the client, so it must be called on a temporary or a moved object; the agent is
// replaced whole and the other members stay.
ClaudeClient ClaudeClient::with_timeout(std::uint64_t t_secs) && {
  agent_ = build_http_agent(t_secs);
  return std::move(*this);
}

// Names the constant address rather than address_, so at_address does not alter the profile. The
// version given here must match the header sent by complete.
WireProfile ClaudeClient::wire_profile() const {
  return client_identity("claude", kMessagesApiAddress,
                         {{"wire", "anthropic-messages-v2"},
                          {"anthropic-version", "2023-06-01"},
                          {"default_max_tokens", "4096"},
                          {"structured_outputs", "json-schema-output-config-v1"}});
}

Result<CompletionResponse, LlmError> ClaudeClient::complete(const CompletionRequest& request) const {
  const JsonValue body = build_messages_body(request, model_);
  const std::vector<HttpHeader> headers = {
      {"x-api-key", api_key_.view()},
      {"anthropic-version", "2023-06-01"},
      {"content-type", "application/json"},
  };
  // A failed exchange returns here with post_json's error, so only a reply it delivered reaches
  // the decoder.
  const JsonValue reply = VIDU_TRY(post_json(agent_, address_, headers, body));
  return decode_messages_reply(reply, model_);
}

}  // namespace viduvurar::llm
