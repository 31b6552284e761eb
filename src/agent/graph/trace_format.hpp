// The stored form of one language-model call (an "llm_trace" atom) and its
// reading back on replay.
//
// An llm_trace atom: text = the request hash (64 lower-case hex digits:
// BLAKE3 of the model id, one zero byte and the canonical request); importance
// 0.0, confidence 1.0, immutable; payload, keys in byte order:
//
//   {"cost_usd":num|null,
//    "model_id":str,
//    "prompt":{"hash":str,"node":str,"source":"override"|"shipped_default","version":int},  (optional)
//    "recorded_at_micros":int,
//    "response":<outcome>}
//
// Outcome of a call that returned a response:
//   {"attempt":int,"content":str,
//    "finish_reason":"Stop"|"Length"|"ToolUse"|"Refusal"|"ContentFilter"|"Error",
//    "tool_calls":[{"arguments":<json>,"id":str,"name":str}..],
//    "usage":{"cost_usd":num|null,"input_tokens":int,"output_tokens":int}|null}
// Outcome of a failed call:
//   {"attempt":int,
//    "error":{"kind":"unsupported_request"|"backend"|"http"|"transport","message":str
//             [,"retry_after":int|null,"status":int]   (http only)},
//    "pre_dispatch":bool,   (true exactly for unsupported_request)
//    "usage":null}
//
// Costs are written only when present, finite and not negative (else null);
// the top-level cost of an unsupported request is 0.0 (nothing was sent),
// of any other failure null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "llm/completion.hpp"
#include "llm/wire_profile.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::agent {

// One completed language-model call, as the run loop and the guarded
// completer build it; consumed by the trace recording.
struct LlmCallRecord {
  llm::CompletionRequest request;
  Result<llm::CompletionResponse, llm::LlmError> outcome;
  std::string model_id;
  llm::WireProfile client;
  std::uint32_t attempt = 1;
};

// "Stop", "Length", "ToolUse", "Refusal", "ContentFilter", "Error".
std::string_view finish_reason_trace_name(llm::FinishReason r) noexcept;

// The outcome object of a call, with its attempt number.
sql::JsonValue trace_outcome(const Result<llm::CompletionResponse, llm::LlmError>& outcome,
                             std::uint32_t attempt);

// The trace's top-level cost (see the header comment).
std::optional<double> trace_cost(const Result<llm::CompletionResponse, llm::LlmError>& outcome);

// A recorded outcome replayed: a non-object is an empty stop response; an
// object with "error" the recorded failure (kind from "kind": "http" with
// "status" below 65536 else 0 and "retry_after" if unsigned, "transport",
// "unsupported_request", anything else backend; message "message" if a
// string, else "recorded provider failure"); otherwise the response read
// leniently ("content", the well-formed "tool_calls", "finish_reason" with
// stop for unknown names, "usage" when both token counts are unsigned 32-bit,
// its cost when finite and not negative).
Result<llm::CompletionResponse, llm::LlmError> replay_outcome(const sql::JsonValue& outcome);

}  // namespace viduvurar::agent
