// Language-model records as Python dicts, both ways.
//
// Into the engine (`parse_*`, `read_*`): a request dict becomes a
// `CompletionRequest`. Keys are matched exactly and looked up one by one,
// never iterated; a key holding None counts as absent, nested dicts
// included; no other key is read (the "model_id" the other direction
// writes is ignored). Checks run in the order of the request's fields:
//   "messages"     required; a sequence (not a str) of message dicts
//   "tools"        a sequence of tool-spec dicts            (absent: none)
//   "tool_choice"  "auto" | "any" (ASCII case folded) or a dict with "name"
//   "max_tokens"   0 ..= 2^32-1
//   "temperature"  a float conversion, narrowed to 32 bits
//   "effort"       "low" | "medium" ("med") | "high" | "max" (case folded)
//   "output_schema" any JSON through the interpreter's json module
//   "stop"         a sequence of str
//   "seed"         0 ..= 2^64-1
// A message's "role" is matched exactly: "system" and "user" read
// "content"; "assistant" "content" and "tool_calls"; "tool" "call_id"
// (required), "content" and "is_error" (a bool). Every refusal raises one
// Python exception (ValueError for a missing key or an unknown name,
// TypeError for a wrong type, OverflowError out of range, DataError for
// JSON that is not strict) and builds nothing.
//
// Out of the engine (`*_to_py`): new dicts whose keys are inserted in a
// fixed order, so that a request dict made here parses back into an equal
// request:
//   request   messages, tools, tool_choice, max_tokens, temperature, effort,
//             output_schema, stop, seed, model_id
//   message   role, content [, tool_calls] | role, call_id, content, is_error
//   tool call id, name, arguments;  tool spec name, description, input_schema
//   response  content, tool_calls, usage (None | input_tokens,
//             output_tokens, cost_usd), finish_reason
//   error     [status, retry_after,] kind, message, pre_dispatch, retryable
//
// All of it needs the interpreter lock.
#pragma once

#include <Python.h>

#include <vector>

#include "llm/completion.hpp"

namespace viduvurar::python {

// Into the engine: true, or false with the exception set.
bool parse_llm_request(PyObject* request, llm::CompletionRequest& out);
bool parse_message_list(PyObject* items, std::vector<llm::ChatMessage>& out);
bool parse_message_dict(PyObject* item, llm::ChatMessage& out);
bool parse_tool_spec_list(PyObject* items, std::vector<llm::ToolSpec>& out);
bool parse_tool_spec_dict(PyObject* item, llm::ToolSpec& out);
bool parse_tool_choice(PyObject* value, llm::ToolChoice& out);
bool parse_effort(std::string_view text, llm::Effort& out);
// "content" and "tool_calls" of a dict already accepted as one.
bool read_content(PyObject* dict, std::string& out);
bool read_tool_calls(PyObject* dict, std::vector<llm::ToolCall>& out);
// ValueError "{what} must be a dict" for anything but a dict (or a subclass).
bool require_dict(PyObject* value, const char* what);

// Out of the engine: a new object, or nullptr with the exception set.
PyObject* llm_request_to_py(const llm::CompletionRequest& request, std::string_view model_id);
PyObject* llm_response_to_py(const llm::CompletionResponse& response);
PyObject* llm_error_to_py_dict(const llm::LlmError& error);
PyObject* message_to_py(const llm::ChatMessage& message);
PyObject* tool_call_to_py(const llm::ToolCall& call);
PyObject* tool_calls_to_py(const std::vector<llm::ToolCall>& calls);
PyObject* tool_spec_to_py(const llm::ToolSpec& spec);

}  // namespace viduvurar::python
