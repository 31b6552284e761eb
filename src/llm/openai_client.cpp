/*
 * Speaks the Chat Completions format: a CompletionRequest becomes a JSON body, is posted with a
 * bearer key, and the reply is decoded into a CompletionResponse. complete drives this, and
 * build_chat_body does the translation from the request and the client's settings, refusing
 * options the client does not support before anything is sent. The same settings feed
 * chat_wire_defaults, which describes the client in its wire profile, so a change to how bodies
 * are built may need a matching change there.
 */
#include "llm/openai_client.hpp"

#include <fmt/format.h>

#include <cstring>

#include "llm/canonical.hpp"
#include "llm/chat_reply.hpp"
#include "llm/json_fields.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::llm {
namespace {

// Names the accepted effort levels; it appears both in the refusal of Effort::Max and in the wire
// defaults.
constexpr std::string_view kEffortProfile = "reasoning-effort-low-medium-high-v1";

JsonValue function_call(const ToolCall& c) {
  // The format carries arguments as a string holding JSON, not as a nested object, so they are
  // written to text first and that text becomes a string value.
  std::string arguments;
  sql::write_json_value(c.arguments, arguments);
  JsonValue function = JsonValue::object();
  function.set("arguments", JsonValue::string(std::move(arguments)));
  function.set("name", json_text(c.name));
  JsonValue call = JsonValue::object();
  call.set("function", std::move(function));
  call.set("id", json_text(c.id));
  call.set("type", json_text("function"));
  return call;
}

LlmError effort_refusal(const ChatBodyOptions& o, Effort e, std::string_view profile) {
  return LlmError::unsupported_request(fmt::format("{}: request effort={} is not supported by model {} under profile {}",
                                                   o.provider, effort_name(e), o.model, profile));
}

}  // namespace

// Optional members are left out when the request does not set them, which leaves the choice to the
// service. A refusal drops the partly built body.
Result<JsonValue, LlmError> build_chat_body(const CompletionRequest& request, const ChatBodyOptions& o) {
  JsonValue body = JsonValue::object();
  body.set("model", json_text(o.model));
  JsonValue messages = JsonValue::array();
  for (const ChatMessage& m : request.messages) {
    // The case numbers follow the order of the alternatives in the message variant. If that order
    // changes, these must change too, or std::get throws; the default case expects a ToolMessage.
    switch (m.body.index()) {
      case 0: messages.push(role_message("system", json_text(std::get<SystemMessage>(m.body).content))); break;
      case 1: messages.push(role_message("user", json_text(std::get<UserMessage>(m.body).content))); break;
      case 2: {
        const auto& a = std::get<AssistantMessage>(m.body);
        // An assistant turn without text, such as one that only calls tools, gets null as its
        // content instead of an empty string.
        JsonValue msg = role_message("assistant", a.content.empty() ? JsonValue::null() : json_text(a.content));
        if (!a.tool_calls.empty()) {
          JsonValue calls = JsonValue::array();
          for (const ToolCall& c : a.tool_calls) calls.push(function_call(c));
          msg.set("tool_calls", std::move(calls));
        }
        messages.push(std::move(msg));
        break;
      }
      default: {
        const auto& t = std::get<ToolMessage>(m.body);
        JsonValue msg = role_message("tool", json_text(t.content));
        msg.set("tool_call_id", json_text(t.call_id));
        messages.push(std::move(msg));
        break;
      }
    }
  }
  body.set("messages", std::move(messages));
  if (!request.tools.empty()) {
    JsonValue tools = JsonValue::array();
    for (const ToolSpec& t : request.tools) {
      JsonValue function = JsonValue::object();
      function.set("description", json_text(t.description));
      function.set("name", json_text(t.name));
      function.set("parameters", t.input_schema);
      JsonValue spec = JsonValue::object();
      spec.set("function", std::move(function));
      spec.set("type", json_text("function"));
      tools.push(std::move(spec));
    }
    body.set("tools", std::move(tools));
    // For other kinds no tool_choice is written. Without tools this block is skipped, so a choice
    // is then ignored.
    if (request.tool_choice.kind == ToolChoice::Kind::Any) {
      body.set("tool_choice", json_text("required"));
    } else if (request.tool_choice.kind == ToolChoice::Kind::Tool) {
      JsonValue function = JsonValue::object();
      function.set("name", json_text(request.tool_choice.name));
      JsonValue choice = JsonValue::object();
      choice.set("function", std::move(function));
      choice.set("type", json_text("function"));
      body.set("tool_choice", std::move(choice));
    }
  }
  if (request.max_tokens) body.set(std::string(o.token_field), json_u64(*request.max_tokens));
  if (request.temperature) body.set("temperature", JsonValue::number(json_float32_text(*request.temperature)));
  if (request.seed) body.set("seed", json_u64(*request.seed));
  if (!request.stop.empty()) {
    JsonValue stop = JsonValue::array();
    for (const std::string& s : request.stop) stop.push(json_text(s));
    body.set("stop", std::move(stop));
  }

  // The checks run in a fixed order: no effort profile, then Max, then a clash with the fixed
  // effort. Max on a client with both a profile and a fixed effort therefore gets the profile
  // refusal. The fixed effort is sent only when the request names none, and it does not depend on
  // the profile flag.
  if (request.effort) {
    const Effort e = *request.effort;
    if (!o.reasoning_effort_profile) return Err{effort_refusal(o, e, "unsupported")};
    if (e == Effort::Max) return Err{effort_refusal(o, e, kEffortProfile)};
    if (o.fixed_reasoning_effort)
      return Err{LlmError::unsupported_request(
          fmt::format("{}: request effort cannot override the client's fixed reasoning_effort", o.provider))};
    body.set("reasoning_effort", json_text(effort_name(e)));
  } else if (o.fixed_reasoning_effort) {
    body.set("reasoning_effort", json_text(*o.fixed_reasoning_effort));
  }
  if (request.output_schema) {
    // Refused instead of left out, since the caller would otherwise get unconstrained text while
    // counting on the schema.
    if (!o.strict_schema)
      return Err{LlmError::unsupported_request(
          fmt::format("{}: strict output_schema is not supported by this client", o.provider))};
    JsonValue schema = JsonValue::object();
    schema.set("name", json_text("reduvez_structured_output"));
    schema.set("schema", *request.output_schema);
    schema.set("strict", JsonValue::boolean(true));
    JsonValue format = JsonValue::object();
    format.set("json_schema", std::move(schema));
    format.set("type", json_text("json_schema"));
    body.set("response_format", std::move(format));
  }
  return body;
}

// The pairs reflect choices made in build_chat_body. Keep the two in step, or clients that send
// different bodies could list the same defaults.
WireDefaults chat_wire_defaults(const OpenAiSettings& s) {
  WireDefaults d;
  d.emplace_back("wire", s.reasoning_effort_profile ? "openai-chat-completions-v3" : "openai-chat-completions-v2");
  d.emplace_back("max_tokens_field", s.token_field);
  d.emplace_back("reasoning_effort", s.fixed_reasoning_effort.value_or("<none>"));
  if (s.reasoning_effort_profile) d.emplace_back("request_effort", std::string(kEffortProfile));
  d.emplace_back("structured_outputs", s.strict_schema ? "strict-json-schema-v1" : "unsupported");
  return d;
}

OpenAiClient::OpenAiClient(OpenAiSettings settings) : s_(std::move(settings)), agent_(build_http_agent(120)) {}

// Callable only on an rvalue: the client is moved into the result, and the object it was called on
// is left moved-from.
OpenAiClient OpenAiClient::with_timeout(std::uint64_t t_secs) && {
  agent_ = build_http_agent(t_secs);
  return std::move(*this);
}

// Trailing slashes are dropped, so a base ending in "/v1" or "/v1/" gives the same
// "/v1/chat/completions".
std::string OpenAiClient::address() const {
  std::string_view base = s_.base_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/chat/completions", base);
}

WireProfile OpenAiClient::wire_profile() const {
  return client_identity(s_.provider, s_.base_url, chat_wire_defaults(s_));
}

Result<CompletionResponse, LlmError> OpenAiClient::complete(const CompletionRequest& request) const {
  std::optional<std::string_view> fixed;
  if (s_.fixed_reasoning_effort) fixed = *s_.fixed_reasoning_effort;
  // A refused request returns here, before the key is copied or a connection is made.
  const JsonValue body = VIDU_TRY(build_chat_body(
      request, ChatBodyOptions{s_.provider, s_.model, s_.token_field, fixed, s_.reasoning_effort_profile,
                               s_.strict_schema}));
  // "Bearer <key>" is built in wiped memory.
  SecretBytes bearer(7 + s_.api_key.size());
  std::memcpy(bearer.data(), "Bearer ", 7);
  // An empty key may have a null data pointer, which memcpy must not be given even for zero bytes.
  if (!s_.api_key.empty()) std::memcpy(bearer.data() + 7, s_.api_key.data(), s_.api_key.size());
  // The first value is a view into bearer, which must therefore outlive the post_json call. Naming
  // content-type here keeps post_json from adding its own.
  const std::vector<HttpHeader> headers = {
      {"authorization", bearer.view()},
      {"content-type", "application/json"},
  };
  const JsonValue reply = VIDU_TRY(post_json(agent_, address(), headers, body));
  return decode_chat_reply(reply, request, s_.model, s_.price_usage);
}

}  // namespace viduvurar::llm
