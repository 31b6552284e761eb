// A command-line front to the language-model clients, through which the
// Python tests reach them (against a provider server of their own):
//
//   llm_tool complete <provider> <model> [<address>]
//       reads one request as JSON from standard input, builds the client with
//       provider_factory (or provider_factory_at when an address is given),
//       calls `complete` once and prints the response or the error as JSON
//   llm_tool profile <provider> <model> [<address>]
//       prints the client's model_id, wire profile and strict-schema answer
//   llm_tool hash <prefix>
//       reads one request and prints its canonical text and request hash
//   llm_tool post <url> [<time-out seconds>]
//       posts the JSON read from standard input with post_json (no headers
//       of its own) and prints {"value": ...} or the error
//
// Request JSON: {"messages": [{"role": "system"|"user", "content"} |
// {"role": "assistant", "content", "tool_calls": [{"id", "name",
// "arguments"}]} | {"role": "tool", "call_id", "content", "is_error"}],
// "tools": [{"name", "description", "input_schema"}], "tool_choice": "auto" |
// "any" | {"name"}, "max_tokens", "temperature" (a number, or "inf", "-inf",
// "nan"), "effort", "output_schema", "stop", "seed"}; all members optional.
//
// Output: {"response": {...}} or {"error": {"kind", "display", "status",
// "body", "retry_after", "retryable"}} or {"factory_error": text}. Exit 0 when
// something was printed, 2 on a malformed command line or request.
#include <fmt/format.h>

#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>

#include "llm/canonical.hpp"
#include "llm/factory.hpp"
#include "llm/http.hpp"
#include "llm/json_fields.hpp"
#include "llm/reply_json.hpp"
#include "sql/json/render.hpp"

namespace {

using namespace viduvurar::llm;

[[noreturn]] void bad(const std::string& why) {
  std::cerr << "llm_tool: " << why << '\n';
  std::exit(2);
}

std::string text_of(const JsonValue& v, std::string_view key) {
  const std::string* s = string_member(v, key);
  return s ? *s : std::string();
}

std::optional<std::uint64_t> u64_of(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  if (!m) return std::nullopt;
  const auto n = unsigned_integer(m);
  if (!n) bad(std::string(key) + " is not an unsigned integer");
  return n;
}

CompletionRequest read_request(const JsonValue& doc) {
  CompletionRequest r;
  if (const JsonValue* msgs = member(doc, "messages")) {
    for (const JsonValue& m : msgs->items()) {
      const std::string role = text_of(m, "role");
      if (role == "system") {
        r.messages.push_back(ChatMessage::system(text_of(m, "content")));
      } else if (role == "user") {
        r.messages.push_back(ChatMessage::user(text_of(m, "content")));
      } else if (role == "assistant") {
        std::vector<ToolCall> calls;
        if (const JsonValue* tc = member(m, "tool_calls"))
          for (const JsonValue& c : tc->items()) {
            const JsonValue* args = member(c, "arguments");
            calls.push_back(ToolCall{text_of(c, "id"), text_of(c, "name"), args ? *args : JsonValue()});
          }
        r.messages.push_back(ChatMessage::assistant(text_of(m, "content"), std::move(calls)));
      } else if (role == "tool") {
        const JsonValue* e = member(m, "is_error");
        r.messages.push_back(ChatMessage::tool(text_of(m, "call_id"), text_of(m, "content"), e && e->as_bool()));
      } else {
        bad("unknown role " + role);
      }
    }
  }
  if (const JsonValue* tools = member(doc, "tools"))
    for (const JsonValue& t : tools->items()) {
      const JsonValue* schema = member(t, "input_schema");
      r.tools.push_back(ToolSpec{text_of(t, "name"), text_of(t, "description"), schema ? *schema : JsonValue()});
    }
  if (const JsonValue* choice = member(doc, "tool_choice")) {
    if (choice->kind() == JsonKind::Object) r.tool_choice = ToolChoice::tool(text_of(*choice, "name"));
    else if (choice->text() == "any") r.tool_choice = ToolChoice::any();
  }
  if (const auto n = u64_of(doc, "max_tokens")) r.max_tokens = static_cast<std::uint32_t>(*n);
  if (const auto n = u64_of(doc, "seed")) r.seed = *n;
  if (const JsonValue* t = member(doc, "temperature")) r.temperature = std::strtof(t->text().c_str(), nullptr);
  if (const std::string* e = string_member(doc, "effort")) {
    static const std::pair<const char*, Effort> kEfforts[] = {
        {"low", Effort::Low}, {"medium", Effort::Medium}, {"high", Effort::High}, {"max", Effort::Max}};
    bool found = false;
    for (const auto& [name, effort] : kEfforts)
      if (*e == name) {
        r.effort = effort;
        found = true;
      }
    if (!found) bad("unknown effort " + *e);
  }
  if (const JsonValue* s = member(doc, "output_schema")) r.output_schema = *s;
  if (const JsonValue* stop = member(doc, "stop"))
    for (const JsonValue& s : stop->items()) r.stop.push_back(s.text());
  return r;
}

JsonValue response_json(const CompletionResponse& r) {
  JsonValue out = JsonValue::object();
  out.set("content", json_text(r.content));
  JsonValue calls = JsonValue::array();
  for (const ToolCall& c : r.tool_calls) {
    JsonValue call = JsonValue::object();
    call.set("id", json_text(c.id));
    call.set("name", json_text(c.name));
    call.set("arguments", c.arguments);
    calls.push(std::move(call));
  }
  out.set("tool_calls", std::move(calls));
  if (r.usage) {
    JsonValue usage = JsonValue::object();
    usage.set("input_tokens", json_u64(r.usage->input_tokens));
    usage.set("output_tokens", json_u64(r.usage->output_tokens));
    usage.set("cost_usd", r.usage->cost_usd ? JsonValue::number(fmt::format("{}", *r.usage->cost_usd)) : JsonValue());
    out.set("usage", std::move(usage));
  } else {
    out.set("usage", JsonValue());
  }
  out.set("finish_reason", json_text(finish_reason_name(r.finish_reason)));
  return out;
}

JsonValue error_json(const LlmError& e) {
  JsonValue out = JsonValue::object();
  out.set("kind", json_text(e.kind_name()));
  out.set("display", json_text(e.display()));
  out.set("retryable", JsonValue::boolean(is_retryable(e)));
  if (e.kind() == LlmError::Kind::Http) {
    out.set("status", json_u64(e.status()));
    out.set("body", json_text(e.body()));
    out.set("retry_after", e.retry_after() ? json_u64(*e.retry_after()) : JsonValue());
  } else {
    out.set("message", json_text(e.message()));
  }
  return out;
}

void print(const std::string& key, JsonValue value) {
  JsonValue out = JsonValue::object();
  out.set(key, std::move(value));
  std::string text;
  viduvurar::sql::write_json_value(out, text);
  std::cout << text << '\n';
}

JsonValue read_stdin_request() {
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto doc = read_reply_json(input);
  if (!doc.ok()) bad("request: " + doc.error());
  return std::move(doc).value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) bad("usage: llm_tool complete|profile <provider> <model> [<address>] | hash <prefix>");
  const std::string command = argv[1];
  if (command == "hash") {
    const CompletionRequest request = read_request(read_stdin_request());
    JsonValue out = JsonValue::object();
    out.set("canonical", json_text(canonical_request_json(request)));
    out.set("hash", json_text(request_hash(argv[2], request)));
    print("hash", std::move(out));
    return 0;
  }
  if (command == "post") {
    const std::uint64_t t = argc > 3 ? parse_timeout_secs(std::string_view(argv[3])) : 120;
    auto value = post_json(build_http_agent(t), argv[2], {}, read_stdin_request());
    if (value.ok()) print("value", std::move(value).value());
    else print("error", error_json(value.error()));
    return 0;
  }
  if ((command != "complete" && command != "profile") || argc < 4 || argc > 5) bad("malformed command line");
  auto client = argc == 5 ? provider_factory_at(argv[2], argv[3], argv[4]) : provider_factory(argv[2], argv[3]);
  if (!client.ok()) {
    print("factory_error", json_text(client.error()));
    return 0;
  }
  const LlmClient& c = **client;
  if (command == "profile") {
    const WireProfile p = c.wire_profile();
    JsonValue out = JsonValue::object();
    out.set("model_id", json_text(c.model_id()));
    out.set("provider", json_text(p.provider));
    out.set("endpoint_digest", json_text(p.endpoint_digest));
    out.set("wire_digest", json_text(p.wire_digest));
    out.set("strict_schema", JsonValue::boolean(c.supports_strict_schema()));
    print("profile", std::move(out));
    return 0;
  }
  const CompletionRequest request = read_request(read_stdin_request());
  auto result = c.complete(request);
  if (result.ok()) print("response", response_json(*result));
  else print("error", error_json(result.error()));
  return 0;
}
