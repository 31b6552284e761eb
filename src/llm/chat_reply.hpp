// Decoding a Chat Completions reply into a CompletionResponse, and salvaging
// a tool call that the model wrote into its text.
//
// Read from the reply: "choices"[0]."message" ("content", "refusal",
// "tool_calls"[i]."id", ."function"."name", ."function"."arguments" as JSON
// text), "choices"[0]."finish_reason", "usage" (prompt, completion and
// optional total tokens). Everything else is ignored. Error texts start
// "openai: " whatever the provider.
//
// Branches, first match wins: finish "content_filter" (text = content, else
// the refusal); a non-empty refusal (text = refusal, Refusal); else tool
// calls: a non-empty "tool_calls" array gives ToolUse, with every call
// dropped when any one is malformed; without one, a ToolChoice of Any or Tool
// salvages at most one call from the text; else the finish text maps.
//
// Salvage: the first "{" of the text and its matching "}" (a scan that
// skips braces inside JSON strings) must be one JSON object. With a string
// "name" it must name a declared tool (arguments: "parameters", else
// "arguments", else {}); without one, exactly one tool must be declared and
// the object must have no "tool_calls": the whole object is the arguments.
// The call's id is "recovered_" and the tool name.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "llm/completion.hpp"

namespace viduvurar::llm {

Result<CompletionResponse, LlmError> decode_chat_reply(const JsonValue& reply, const CompletionRequest& request,
                                                       std::string_view model, bool price_usage);

std::optional<ToolCall> salvage_tool_call(std::string_view text, const std::vector<std::string_view>& tool_names);

ToolCall salvaged_call(std::string_view name, JsonValue arguments);

}  // namespace viduvurar::llm
