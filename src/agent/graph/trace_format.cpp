/*
 * Writes the outcome of a language-model call as a JSON object and rebuilds the outcome from it on
 * replay. An "error" member separates the two shapes: trace_outcome adds it only for a failure,
 * and replay_outcome tests for it before reading anything else. Reading is lenient, so malformed
 * parts are dropped or defaulted instead of failing the replay. The attempt number and the
 * pre_dispatch flag are written for the record but not read back. Finish reasons use one name
 * table in both directions.
 */
#include "agent/graph/trace_format.hpp"

#include <cmath>

#include "agent/graph/payload_read.hpp"
#include "llm/json_fields.hpp"

namespace viduvurar::agent {
namespace {

using llm::CompletionResponse;
using llm::FinishReason;
using llm::LlmError;
using sql::JsonValue;

JsonValue trace_format_str(std::string_view s) { return JsonValue::string(std::string(s)); }

// Shared by trace_outcome and trace_cost, so the nested and the top-level cost follow one rule.
// Zero passes; NaN, infinities and negative values do not.
bool usable_cost(const std::optional<double>& c) { return c && std::isfinite(*c) && *c >= 0; }

JsonValue tool_calls_json(const std::vector<llm::ToolCall>& calls) {
  JsonValue a = JsonValue::array();
  for (const llm::ToolCall& c : calls) {
    JsonValue o = JsonValue::object();
    o.set("arguments", c.arguments);
    o.set("id", trace_format_str(c.id));
    o.set("name", trace_format_str(c.name));
    a.push(std::move(o));
  }
  return a;
}

}  // namespace

std::string_view finish_reason_trace_name(FinishReason r) noexcept {
  switch (r) {
    case FinishReason::Stop: return "Stop";
    case FinishReason::Length: return "Length";
    case FinishReason::ToolUse: return "ToolUse";
    case FinishReason::Refusal: return "Refusal";
    case FinishReason::ContentFilter: return "ContentFilter";
    case FinishReason::Error: return "Error";
  }
  return "Stop";
}

JsonValue trace_outcome(const Result<CompletionResponse, LlmError>& outcome, std::uint32_t attempt) {
  JsonValue o = JsonValue::object();
  o.set("attempt", json_uint(attempt));
  if (outcome.ok()) {
    const CompletionResponse& r = outcome.value();
    o.set("content", trace_format_str(r.content));
    o.set("finish_reason", trace_format_str(finish_reason_trace_name(r.finish_reason)));
    o.set("tool_calls", tool_calls_json(r.tool_calls));
    if (r.usage) {
      JsonValue u = JsonValue::object();
      u.set("cost_usd", usable_cost(r.usage->cost_usd) ? json_f64(*r.usage->cost_usd) : JsonValue::null());
      u.set("input_tokens", json_uint(r.usage->input_tokens));
      u.set("output_tokens", json_uint(r.usage->output_tokens));
      o.set("usage", std::move(u));
    } else {
      o.set("usage", JsonValue::null());
    }
    return o;
  }
  const LlmError& e = outcome.error();
  JsonValue err = JsonValue::object();
  // replay_outcome compares this name with "http", "transport" and "unsupported_request"; a
  // renamed kind would replay as a backend error.
  err.set("kind", trace_format_str(e.kind_name()));
  err.set("message", trace_format_str(e.message()));
  if (e.kind() == LlmError::Kind::Http) {
    err.set("retry_after", e.retry_after() ? json_uint(*e.retry_after()) : JsonValue::null());
    err.set("status", json_uint(e.status()));
  }
  o.set("error", std::move(err));
  o.set("pre_dispatch", JsonValue::boolean(e.kind() == LlmError::Kind::UnsupportedRequest));
  o.set("usage", JsonValue::null());
  return o;
}

std::optional<double> trace_cost(const Result<CompletionResponse, LlmError>& outcome) {
  if (!outcome.ok()) {
    // Zero is a known cost, while none means unknown: another kind of failure may have happened
    // after the request was sent.
    if (outcome.error().kind() == LlmError::Kind::UnsupportedRequest) return 0.0;
    return std::nullopt;
  }
  const auto& usage = outcome.value().usage;
  if (usage && usable_cost(usage->cost_usd)) return usage->cost_usd;
  return std::nullopt;
}

Result<CompletionResponse, LlmError> replay_outcome(const JsonValue& outcome) {
  if (outcome.kind() != sql::JsonKind::Object) return CompletionResponse{};
  // The presence of the key decides, whatever its value, so an object holding both "error" and
  // "content" replays as a failure.
  if (const JsonValue* error = outcome.find("error")) {
    const std::string* m = llm::string_member(*error, "message");
    std::string message = m ? *m : std::string("recorded provider failure");
    const std::string* kind = llm::string_member(*error, "kind");
    if (kind && *kind == "http") {
      const auto status = llm::unsigned_integer(llm::member(*error, "status"));
      const auto retry = llm::unsigned_integer(llm::member(*error, "retry_after"));
      // The range test comes before the 16-bit cast, which would otherwise wrap: 65740 would
      // become 204, a success code, but reads as 0 here.
      return Err{LlmError::http(status && *status < 65536 ? static_cast<std::uint16_t>(*status) : 0,
                                std::move(message), retry)};
    }
    if (kind && *kind == "transport") return Err{LlmError::transport(std::move(message))};
    if (kind && *kind == "unsupported_request") return Err{LlmError::unsupported_request(std::move(message))};
    // Takes in the "backend" kind as well as a missing or unknown one.
    return Err{LlmError::backend(std::move(message))};
  }
  CompletionResponse r;
  if (const std::string* c = llm::string_member(outcome, "content")) r.content = *c;
  if (const JsonValue* calls = outcome.find("tool_calls"); calls && calls->kind() == sql::JsonKind::Array) {
    for (const JsonValue& c : calls->items()) {
      const std::string* id = llm::string_member(c, "id");
      const std::string* name = llm::string_member(c, "name");
      // A call without a string id or name is skipped alone and the others are kept; missing
      // arguments become null.
      if (!id || !name) continue;
      const JsonValue* args = c.find("arguments");
      r.tool_calls.push_back(llm::ToolCall{*id, *name, args ? *args : JsonValue::null()});
    }
  }
  if (const std::string* f = llm::string_member(outcome, "finish_reason")) {
    // Stop is left out of the list: it and unknown names match nothing, so the response keeps its
    // default reason.
    for (FinishReason reason : {FinishReason::Error, FinishReason::Length, FinishReason::ToolUse,
                                FinishReason::Refusal, FinishReason::ContentFilter}) {
      if (*f == finish_reason_trace_name(reason)) r.finish_reason = reason;
    }
  }
  if (const JsonValue* u = outcome.find("usage"); u && u->kind() == sql::JsonKind::Object) {
    const auto in = llm::unsigned_integer32(u->find("input_tokens"));
    const auto out = llm::unsigned_integer32(u->find("output_tokens"));
    // Usage is all or nothing on the token counts: if either is missing or exceeds 32 bits, the
    // cost is dropped too. An unusable cost, in contrast, leaves the counts in place.
    if (in && out) {
      llm::Usage usage{*in, *out, std::nullopt};
      if (auto cost = finite_number(u->find("cost_usd")); cost && *cost >= 0) usage.cost_usd = *cost;
      r.usage = usage;
    }
  }
  return r;
}

}  // namespace viduvurar::agent
