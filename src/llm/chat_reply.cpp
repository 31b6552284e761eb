/*
 * Turns a parsed chat reply into a CompletionResponse, recovering a tool call that the model wrote
 * as plain text where one was demanded. decode_chat_reply reads only the first choice and settles
 * the finish reason by precedence: content filter, refusal, listed tool calls, salvaged call, then
 * the reply's own finish text. Only missing choices or a missing message fail the decoding;
 * malformed calls or usage leave those parts empty. Salvaging cuts out a brace span, parses it and
 * matches it against the declared tools.
 */
#include "llm/chat_reply.hpp"

#include <fmt/format.h>

#include "llm/json_fields.hpp"
#include "llm/reply_json.hpp"

namespace viduvurar::llm {
namespace {

// The first balanced {...} span from the first "{", braces inside JSON
// strings not counted; empty when the text ends first.
std::string_view first_brace_span(std::string_view text) {
  // Scanning starts at the brace, so quotes in the prose before it cannot upset the string
  // tracking. The result is a view into text and must not outlive it.
  const std::size_t start = text.find('{');
  if (start == std::string_view::npos) return {};
  int level = 0;
  bool in_string = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string. After a trailing backslash the
      // index passes the end and the loop stops.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++level;
    } else if (c == '}') {
      if (--level == 0) return text.substr(start, i - start + 1);
    }
  }
  return {};
}

// The tool calls of the message, or an empty list when any is malformed.
std::vector<ToolCall> decode_tool_calls(const JsonValue& calls) {
  std::vector<ToolCall> out;
  for (const JsonValue& element : calls.items()) {
    const JsonValue* function = member(element, "function");
    // The arguments arrive as JSON text inside a string, so they need a second parse. One failure
    // discards the calls already decoded too, so a caller never gets a partial list; a missing id
    // or name is tolerated.
    const std::string* arguments = function ? string_member(*function, "arguments") : nullptr;
    if (!arguments) return {};
    auto parsed = read_reply_json(*arguments);
    if (!parsed.ok()) return {};
    ToolCall call;
    if (const std::string* id = string_member(element, "id")) call.id = *id;
    if (const std::string* name = string_member(*function, "name")) call.name = *name;
    call.arguments = std::move(parsed).value();
    out.push_back(std::move(call));
  }
  return out;
}

FinishReason finish_from_text(const std::string* finish) {
  // An absent reason and an unknown one both map to Error.
  if (!finish) return FinishReason::Error;
  if (*finish == "stop") return FinishReason::Stop;
  if (*finish == "length") return FinishReason::Length;
  if (*finish == "tool_calls" || *finish == "function_call") return FinishReason::ToolUse;
  if (*finish == "content_filter") return FinishReason::ContentFilter;
  return FinishReason::Error;
}

std::optional<Usage> chat_usage(const JsonValue& reply, std::string_view model, bool price_usage) {
  const JsonValue* usage = member(reply, "usage");
  // Usage is all or nothing: both counts must be readable, or none is reported.
  if (!usage || usage->kind() != JsonKind::Object) return std::nullopt;
  const auto prompt = unsigned_integer32(usage->find("prompt_tokens"));
  const auto completion = unsigned_integer32(usage->find("completion_tokens"));
  if (!prompt || !completion) return std::nullopt;
  if (const JsonValue* total = usage->find("total_tokens")) {
    const auto t = unsigned_integer(total);
    // Widening before the addition keeps large counts from wrapping. A missing total is accepted,
    // but a contradictory one, such as 10 + 5 against 16, discards the usage.
    if (!t || *t != static_cast<std::uint64_t>(*prompt) + *completion) return std::nullopt;
  }
  Usage u;
  u.input_tokens = *prompt;
  u.output_tokens = *completion;
  if (price_usage) u.cost_usd = usage_cost(model, u.input_tokens, u.output_tokens);
  return u;
}

}  // namespace

ToolCall salvaged_call(std::string_view name, JsonValue arguments) {
  // The id derives from the name alone, so it is repeatable, and two salvaged calls to one tool
  // would share it.
  return ToolCall{fmt::format("recovered_{}", name), std::string(name), std::move(arguments)};
}

std::optional<ToolCall> salvage_tool_call(std::string_view text, const std::vector<std::string_view>& tool_names) {
  const std::string_view span = first_brace_span(text);
  if (span.empty()) return std::nullopt;
  auto parsed = read_reply_json(span);
  if (!parsed.ok() || parsed->kind() != JsonKind::Object) return std::nullopt;
  const JsonValue& object = *parsed;
  // An object with a string "name" is read as a call envelope. Its arguments come from
  // "parameters", else "arguments", else an empty object.
  if (const std::string* name = string_member(object, "name")) {
    for (std::string_view declared : tool_names) {
      if (declared != *name) continue;
      const JsonValue* args = object.find("parameters");
      if (!args) args = object.find("arguments");
      return salvaged_call(declared, args ? *args : JsonValue::object());
    }
    // An undeclared name ends the attempt, even with a single tool, so such an object is not taken
    // as bare arguments.
    return std::nullopt;
  }
  // Without a name, the whole object can only be arguments if one tool is declared; with several,
  // the target would be ambiguous.
  if (tool_names.size() == 1 && !object.find("tool_calls")) return salvaged_call(tool_names[0], object);
  return std::nullopt;
}

Result<CompletionResponse, LlmError> decode_chat_reply(const JsonValue& reply, const CompletionRequest& request,
                                                       std::string_view model, bool price_usage) {
  const JsonValue* choices = member(reply, "choices");
  if (!choices || choices->kind() != JsonKind::Array || choices->items().empty())
    return Err{LlmError::backend("openai: missing choices")};
  const JsonValue& choice = choices->items()[0];
  const JsonValue* message = member(choice, "message");
  if (!message) return Err{LlmError::backend("openai: missing message")};

  CompletionResponse out;
  const std::string* content = string_member(*message, "content");
  const std::string* refusal = string_member(*message, "refusal");
  // An empty refusal counts as none, so it does not turn an ordinary reply into a refusal.
  if (refusal && refusal->empty()) refusal = nullptr;
  const std::string* finish = string_member(choice, "finish_reason");

  // Tested first, so a filtered reply keeps this reason even with a refusal present, and its tool
  // calls are not read.
  if (finish && *finish == "content_filter") {
    out.finish_reason = FinishReason::ContentFilter;
    if (content && !content->empty()) out.content = *content;
    else if (refusal) out.content = *refusal;
  } else if (refusal) {
    out.finish_reason = FinishReason::Refusal;
    out.content = *refusal;
  } else {
    if (content) out.content = *content;
    const JsonValue* calls = member(*message, "tool_calls");
    if (calls && calls->kind() == JsonKind::Array && !calls->items().empty()) {
      out.tool_calls = decode_tool_calls(*calls);
      // Set even when decoding returned an empty list, so ToolUse does not guarantee that a call
      // is present.
      out.finish_reason = FinishReason::ToolUse;
    } else {
      std::optional<ToolCall> salvaged;
      // Under Auto, JSON in the content may be the answer itself, so it is left as text.
      if (request.tool_choice.kind != ToolChoice::Kind::Auto) {
        std::vector<std::string_view> names;
        names.reserve(request.tools.size());
        for (const ToolSpec& t : request.tools) names.push_back(t.name);
        salvaged = salvage_tool_call(out.content, names);
      }
      if (salvaged) {
        // The content stays in place beside the recovered call, and the reply's own finish text is
        // ignored.
        out.tool_calls.push_back(std::move(*salvaged));
        out.finish_reason = FinishReason::ToolUse;
      } else {
        out.finish_reason = finish_from_text(finish);
      }
    }
  }
  out.usage = chat_usage(reply, model, price_usage);
  return out;
}

}  // namespace viduvurar::llm
