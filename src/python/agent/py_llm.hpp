// PyLlm: a caller's Python object as the engine's language-model client.
//
// The object offers a `model_id` str (read once, when the adapter is made),
// a `complete(request)` method returning a str or a response dict, and
// optionally `count_tokens(messages)`; both methods are looked up by name at
// every call. Each call takes the interpreter lock for its own Python work
// only (callback_guard.hpp).
//
// A response dict is read as: "content" (str, default empty), "tool_calls"
// (a sequence of tool-call dicts), "usage" (read leniently: any unusable
// token count drops the usage, an unusable cost only the cost) and
// "finish_reason" (ASCII case folded; "tooluse" and "contentfilter" are
// accepted too; default tool_use when a tool call was read, else stop).
// Every Python failure of `complete` is the backend error "{type}: {str}";
// `count_tokens` never fails, falling back to `estimate_tokens`.
//
// A run that wants to re-raise the caller's exception opens a
// `ModelFailureCapture` on its thread: the first exception the adapter
// takes out of the interpreter on that thread while the capture lives is
// kept there (the innermost capture of the thread).
//
// While the interpreter finalizes, `complete` answers a backend error and
// `count_tokens` the estimate, without taking the lock.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "llm/completion.hpp"
#include "python/binding/py_ref.hpp"

namespace viduvurar::python {

class PyLlm final : public llm::LlmClient {
 public:
  PyLlm(std::string model_id, PyRef object) : model_id_(std::move(model_id)), object_(std::move(object)) {}

  Result<llm::CompletionResponse, llm::LlmError> complete(const llm::CompletionRequest& request) const override;
  std::string_view model_id() const noexcept override { return model_id_; }
  bool supports_strict_schema() const noexcept override { return false; }
  std::uint64_t count_tokens(const std::vector<llm::ChatMessage>& messages) const override;

 private:
  std::string model_id_;
  PyRef object_;
};

// Keeps the first Python model exception of this thread while it lives.
// Open and close it with the interpreter lock held.
class ModelFailureCapture {
 public:
  ModelFailureCapture() noexcept;
  ~ModelFailureCapture();
  ModelFailureCapture(const ModelFailureCapture&) = delete;
  ModelFailureCapture& operator=(const ModelFailureCapture&) = delete;

  // The capture open on this thread, if any.
  static ModelFailureCapture* current() noexcept;
  // Keeps `exception` unless one is kept already.
  void offer(std::string text, PyRef exception) noexcept;

  bool has_failure() const noexcept { return static_cast<bool>(exception_); }
  // Raises LlmError "llm backend error: {text}" with the kept exception as
  // its __cause__; returns nullptr. Only when has_failure().
  PyObject* raise_kept();

 private:
  ModelFailureCapture* outer_;
  std::string text_;
  PyRef exception_;
};

// The response a `complete` result describes; false with the exception set.
bool parse_model_result(PyObject* result, llm::CompletionResponse& out);
// The finish reason of a name; false with ValueError set.
bool parse_finish_reason(std::string_view text, llm::FinishReason& out);
// The usage of a usage dict, read leniently; never fails.
std::optional<llm::Usage> parse_usage_dict(PyObject* value);

}  // namespace viduvurar::python
