/*
 * Turns a search context into one chat prompt and the model's reply into candidate artifacts.
 * Proposing and repairing differ only in the prompt they write; both then go through ask, which
 * builds the request, runs the completion and decodes the answer. The plain_json option has to be
 * honoured in step by the prompt wording, the tool list and the output schema, since each tells
 * the model which reply form to use. Decoding does not look at that option, so a reply in the
 * other form is still understood.
 */
#include "agent/propose/llm_proposer.hpp"

#include <fmt/format.h>

#include "llm/reply_json.hpp"
#include "sql/json/render.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::agent {
namespace {

using sql::JsonKind;
using sql::JsonValue;

JsonValue type_object() {
  JsonValue o = JsonValue::object();
  o.set("type", JsonValue::string("object"));
  return o;
}

// The first balanced span that opens with "[" or "{", brackets counted (not
// matched by kind), JSON strings skipped; empty when none closes.
std::string_view first_bracketed_span(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // The character after a backslash is passed over whatever it is, so an escaped quote does
      // not end the string.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      // Quotes count outside brackets too, so a bracket inside quoted prose does not open a span.
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (depth == 0) start = i;
        ++depth;
        break;
      case ']':
      case '}':
        // In x [1,{"a":"]"}] y the span starts at 2, the bracket at 11 is inside a string, the
        // brace at 13 lowers depth from 2 to 1, and the bracket at 14 closes it: substr(2, 13).
        if (depth == 1) return text.substr(start, i - start + 1);
        // A closer met at depth 0 is ignored, which keeps depth from going negative when prose
        // holds a stray one.
        if (depth > 1) --depth;
        break;
      default: break;
    }
  }
  return {};
}

// Repaired candidates pass through here as well, so they carry the same "proposed" label as fresh
// ones.
std::vector<Candidate> wrap(std::vector<JsonValue> values) {
  std::vector<Candidate> out;
  out.reserve(values.size());
  for (JsonValue& v : values) out.push_back(Candidate{std::move(v), "proposed"});
  return out;
}

}  // namespace

std::vector<JsonValue> decode_candidates(const llm::CompletionResponse& response) {
  std::vector<JsonValue> out;
  // Tool calls win outright: once there is one, the text of the reply is not read.
  if (!response.tool_calls.empty()) {
    out.reserve(response.tool_calls.size());
    for (const llm::ToolCall& c : response.tool_calls) out.push_back(c.arguments);
    return out;
  }
  const std::string_view span = first_bracketed_span(sql::trim_unicode_white_space(response.content));
  if (span.empty()) return out;
  auto parsed = llm::read_reply_json(span);
  // A balanced span need not be JSON: [1} passes the bracket count and is refused here. No later
  // span is tried, so the result is then empty.
  if (!parsed.ok()) return out;
  JsonValue value = std::move(parsed).value();
  if (value.kind() == JsonKind::Array) return std::move(value.items());
  // The size test comes first so that members()[0] exists. {"candidates":[{"a":1},{"a":2}]} gives
  // two candidates, but {"candidates":[],"note":"x"} has two members and becomes one candidate as
  // a whole.
  if (value.kind() == JsonKind::Object && value.members().size() == 1 &&
      value.members()[0].key == "candidates") {
    JsonValue inner = std::move(value.members()[0].value);
    if (inner.kind() == JsonKind::Array) return std::move(inner.items());
    out.push_back(std::move(inner));
    return out;
  }
  // Only an object gets this far, because the span opens with a bracket and arrays have already
  // returned.
  out.push_back(std::move(value));
  return out;
}

LlmProposer::LlmProposer(Options options) : options_(std::move(options)) {
  // Filling in the default here is what lets the other methods dereference artifact_schema without
  // a check.
  if (!options_.artifact_schema) options_.artifact_schema = type_object();
}

// The name "propose" is also spelled out in the tool-mode prompts, so the two must change
// together.
llm::ToolSpec LlmProposer::propose_tool_spec() const {
  return {
      "propose",
      "Propose one candidate solution artifact for the external checker to score. Call once per candidate.",
      *options_.artifact_schema};
}

void LlmProposer::configure_proposal_request(llm::CompletionRequest& request) const {
  if (options_.plain_json) {
    JsonValue candidates = JsonValue::object();
    candidates.set("items", *options_.artifact_schema);
    candidates.set("type", JsonValue::string("array"));
    JsonValue props = JsonValue::object();
    props.set("candidates", std::move(candidates));
    JsonValue required = JsonValue::array();
    required.push(JsonValue::string("candidates"));
    JsonValue schema = JsonValue::object();
    // Forbidding other members and requiring "candidates" describes exactly the single-member
    // object that decode_candidates unwraps.
    schema.set("additionalProperties", JsonValue::boolean(false));
    schema.set("properties", std::move(props));
    schema.set("required", std::move(required));
    schema.set("type", JsonValue::string("object"));
    request.output_schema = std::move(schema);
    request.effort = llm::Effort::Low;
  }
  // These two settings apply in both modes; the schema and effort above are left untouched in tool
  // mode.
  request.temperature = options_.temperature;
  request.max_tokens = options_.max_tokens;
}

Result<std::vector<Candidate>, ProposalError> LlmProposer::ask(const ProposalContext& context,
                                                               std::string prompt,
                                                               Completer& completer) const {
  llm::CompletionRequest request;
  request.messages.push_back(llm::ChatMessage::system(context.prompt.text));
  request.messages.push_back(llm::ChatMessage::user(std::move(prompt)));
  if (!options_.plain_json) {
    request.tools.push_back(propose_tool_spec());
    request.tool_choice = llm::ToolChoice::any();
  }
  configure_proposal_request(request);
  // A failed completion leaves through this line as an error, while a reply with nothing usable
  // goes on and gives an empty list.
  const llm::CompletionResponse response = VIDU_TRY(completer.complete(request));
  return wrap(decode_candidates(response));
}

Result<std::vector<Candidate>, ProposalError> LlmProposer::propose(const ProposalContext& context,
                                                                   Completer& completer) {
  // Builds a JSON array by hand from the whole archive, with a comma before each artifact but the
  // first. An empty archive gives [], so the prompt stays well formed on the first round.
  std::string artifacts = "[";
  for (std::size_t i = 0; i < context.archive.size(); ++i) {
    if (i) artifacts += ",";
    artifacts += sql::compact_json(context.archive[i].artifact);
  }
  artifacts += "]";
  std::string prompt =
      options_.plain_json
          ? fmt::format(
                "Goal: {}\nBest-known artifacts (mutate or improve on these): {}\nImmediately output "
                "candidate "
                "objects in the required JSON schema (an object with a \"candidates\" array). Use minimal "
                "reasoning: propose quick heuristic mutations. Do NOT attempt to verify or optimize your "
                "candidates - an external checker validates every one of them.",
                context.goal.prompt, artifacts)
          : fmt::format(
                "Goal: {}\nBest-known artifacts (mutate or improve on these): {}\nCall the propose tool once "
                "per candidate artifact.",
                context.goal.prompt, artifacts);
  return ask(context, std::move(prompt), completer);
}

// Sends the goal, the rejected artifact and the reason, but not the archive. Tool mode asks for
// one corrected candidate, yet however many come back are returned.
Result<std::vector<Candidate>, ProposalError> LlmProposer::repair(const ProposalContext& context,
                                                                  const RejectedCandidate& rejected,
                                                                  Completer& completer) {
  std::string prompt =
      options_.plain_json
          ? fmt::format(
                "Goal: {}\nThis candidate was REJECTED by the checker:\n{}\nRejection reason: {}\nFix the "
                "specific error and immediately output corrected candidate objects in the required JSON "
                "schema. Do NOT re-verify your fix - the external checker re-validates every candidate.",
                context.goal.prompt, sql::compact_json(rejected.artifact), rejected.reason)
          : fmt::format(
                "Goal: {}\nThis candidate was REJECTED by the checker:\n{}\nRejection reason: {}\nFix the "
                "specific error and call the propose tool once with a corrected candidate.",
                context.goal.prompt, sql::compact_json(rejected.artifact), rejected.reason);
  return ask(context, std::move(prompt), completer);
}

}  // namespace viduvurar::agent
