/*
 * Turns engine completion requests into calls on a Python object and its answers back into engine
 * values. PyLlm::complete builds the request dict, calls the object and hands the result to
 * parse_model_result, which uses the usage and finish-reason parsers when the result is a dict.
 * The returned error carries only text, so the exception itself is offered on the side to the
 * capture open on the same thread, whose opener can raise it again. Captures form a stack through
 * a thread-local pointer, so they must be closed in reverse order of opening, on the thread that
 * opened them.
 */
#include "python/agent/py_llm.hpp"

#include <cmath>

#include <fmt/format.h>

#include "python/agent/callback_guard.hpp"
#include "python/agent/llm_dicts.hpp"
#include "python/binding/args.hpp"
#include "python/binding/build.hpp"
#include "python/binding/errors.hpp"

namespace viduvurar::python {
namespace {

// Top of this thread's stack of open captures; the others are reached through outer_. A capture
// opened on one thread is not seen by a model call that runs on another.
thread_local ModelFailureCapture* t_capture = nullptr;

// Folds only A to Z, byte by byte, so the result does not depend on the locale and the bytes of
// non-ASCII UTF-8 text pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A token count of the usage dict: an int (not a bool) within 0..2^32-1.
bool usage_count(PyObject* dict, const char* key, std::uint32_t& out) {
  PyObject* v = PyDict_GetItemString(dict, key);  // borrowed; never raises
  // In Python bool is a subclass of int, so without the second check True would be read as a count
  // of 1.
  if (v == nullptr || !PyLong_Check(v) || PyBool_Check(v)) return false;
  const unsigned long long n = PyLong_AsUnsignedLongLong(v);
  // The error marker is also a legal value (2^64-1), so only PyErr_Occurred tells them apart. A
  // negative int, or one of 2^64 or more, raises OverflowError; it is cleared because callers
  // treat false as "unusable", not as a pending exception.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  // 4294967295 passes and 4294967296 does not; the cast below would turn the latter into 0.
  if (n > 0xFFFFFFFFull) return false;
  out = static_cast<std::uint32_t>(n);
  return true;
}

std::optional<double> usage_cost(PyObject* dict) {
  PyObject* v = PyDict_GetItemString(dict, "cost_usd");
  if (v == nullptr || v == Py_None || PyBool_Check(v)) return std::nullopt;
  // Ints and objects with __float__ convert too, so 2 is read as 2.0; a str raises TypeError,
  // which is cleared below.
  const double d = PyFloat_AsDouble(v);
  // A genuine -1.0 sets no exception, gets past this test and is then refused as negative.
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!std::isfinite(d) || d < 0.0) return std::nullopt;
  return d == 0.0 ? 0.0 : d;  // negative zero counts as zero
}

}  // namespace

// Pushes this capture and remembers the one it hides, which the destructor puts back. With B
// opened inside A, offers go to B until B is destroyed, then to A again.
ModelFailureCapture::ModelFailureCapture() noexcept : outer_(t_capture) { t_capture = this; }
ModelFailureCapture::~ModelFailureCapture() { t_capture = outer_; }
ModelFailureCapture* ModelFailureCapture::current() noexcept { return t_capture; }

// Later offers are dropped together with their text, so text_ and exception_ describe the same
// failure. An empty exception is ignored as well, which keeps has_failure() false.
void ModelFailureCapture::offer(std::string text, PyRef exception) noexcept {
  if (exception_ || !exception) return;
  text_ = std::move(text);
  exception_ = std::move(exception);
}

PyObject* ModelFailureCapture::raise_kept() {
  raise(raise_kind(ErrorKind::Llm, llm::LlmError::backend(text_).display()));
  // A cause can only be attached to an exception object, so the error just raised is taken out of
  // the interpreter, given its cause and made pending again.
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return nullptr;
  // PyException_SetCause takes over the reference it is given, so it gets a new one and the
  // capture keeps its own.
  PyException_SetCause(exc, Py_NewRef(exception_.get()));
  PyErr_SetRaisedException(exc);
  return nullptr;
}

std::optional<llm::Usage> parse_usage_dict(PyObject* value) {
  if (value == nullptr || !PyDict_Check(value)) return std::nullopt;
  llm::Usage usage;
  usage.cost_usd = usage_cost(value);
  // Both counts are required: a dict with only "input_tokens" gives no usage at all, even when its
  // cost is valid.
  if (!usage_count(value, "input_tokens", usage.input_tokens) ||
      !usage_count(value, "output_tokens", usage.output_tokens)) {
    return std::nullopt;
  }
  return usage;
}

bool parse_finish_reason(std::string_view text, llm::FinishReason& out) {
  using llm::FinishReason;
  // The error message below quotes this folded form, so "Done" is reported as 'done'.
  const std::string lowered = ascii_lower(text);
  if (lowered == "stop") {
    out = FinishReason::Stop;
  } else if (lowered == "length") {
    out = FinishReason::Length;
  } else if (lowered == "tool_use" || lowered == "tooluse") {
    out = FinishReason::ToolUse;
  } else if (lowered == "refusal") {
    out = FinishReason::Refusal;
  } else if (lowered == "content_filter" || lowered == "contentfilter") {
    out = FinishReason::ContentFilter;
  } else if (lowered == "error") {
    out = FinishReason::Error;
  } else {
    const std::string message =
        fmt::format("unknown finish_reason '{}' (stop|length|tool_use|refusal|content_filter|error)", lowered);
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return false;
  }
  return true;
}

// Fills a local response and moves it into `out` only on success, so a failure halfway leaves
// `out` as it was.
bool parse_model_result(PyObject* result, llm::CompletionResponse& out) {
  llm::CompletionResponse response;
  if (PyUnicode_Check(result)) {
    if (!extract_text(result, response.content)) return false;
    out = std::move(response);
    return true;
  }
  if (!require_dict(result, "complete() result (str or dict)")) return false;
  if (!read_content(result, response.content) || !read_tool_calls(result, response.tool_calls)) return false;
  PyObject* usage = nullptr;
  if (!py_dict_get(result, "usage", usage)) return false;
  if (usage != nullptr) response.usage = parse_usage_dict(usage);
  PyObject* finish = nullptr;
  if (!py_dict_get(result, "finish_reason", finish)) return false;
  // An explicit reason wins over the tool calls: "stop" beside one tool call stays Stop. Unlike
  // the usage, a reason that cannot be read fails the whole result.
  if (finish != nullptr) {
    std::string_view name;
    if (!extract_text_view(finish, name) || !parse_finish_reason(name, response.finish_reason)) return false;
  } else {
    response.finish_reason = response.tool_calls.empty() ? llm::FinishReason::Stop : llm::FinishReason::ToolUse;
  }
  out = std::move(response);
  return true;
}

Result<llm::CompletionResponse, llm::LlmError> PyLlm::complete(const llm::CompletionRequest& request) const {
  using Out = Result<llm::CompletionResponse, llm::LlmError>;
  return guarded_callback(
      [&]() -> Out {
        // Each step runs only if the one before it succeeded, and the failing step leaves its
        // exception pending, so the single take_python_failure below serves them all.
        PyObject* dict = llm_request_to_py(request, model_id_);
        PyObject* result = dict ? py_call_method1(object_.get(), "complete", dict) : nullptr;
        llm::CompletionResponse response;
        const bool ok = result != nullptr && parse_model_result(result, response);
        Py_XDECREF(result);
        if (ok) return response;
        PythonFailure failure = take_python_failure();
        // The text is copied into the offer because the returned error still needs it; the
        // exception is moved, as nothing here uses it again.
        if (ModelFailureCapture* capture = ModelFailureCapture::current())
          capture->offer(failure.text, std::move(failure.exception));
        return Err{llm::LlmError::backend(std::move(failure.text))};
      },
      []() -> Out {
        return Err{llm::LlmError::backend("the Python interpreter is finalizing; the model cannot be called")};
      });
}

std::uint64_t PyLlm::count_tokens(const std::vector<llm::ChatMessage>& messages) const {
  const std::uint64_t counted = guarded_callback(
      [&]() -> std::uint64_t {
        PyObject* method = PyObject_GetAttrString(object_.get(), "count_tokens");
        // A failed lookup and an attribute set to None both choose the estimate. PyErr_Clear
        // matters for the first case and does nothing for the second.
        if (method == nullptr || method == Py_None) {
          Py_XDECREF(method);
          PyErr_Clear();
          return llm::estimate_tokens(messages);
        }
        PyObject* list = PyList_New(0);
        bool ok = list != nullptr;
        for (const auto& m : messages) {
          if (!ok) break;
          PyObject* item = message_to_py(m);
          ok = item != nullptr && PyList_Append(list, item) == 0;
          // PyList_Append takes a reference of its own, so this one is dropped whether or not the
          // append worked; item may be null here.
          Py_XDECREF(item);
        }
        PyObject* result = ok ? PyObject_CallOneArg(method, list) : nullptr;
        Py_XDECREF(list);
        Py_DECREF(method);
        std::uint64_t n = 0;
        ok = result != nullptr && extract_u64(result, n);
        Py_XDECREF(result);
        if (ok) return n;
        // A message that could not be converted, a call that raised and a result that is no valid
        // count all end here. The exception is discarded and not offered to a capture.
        PyErr_Clear();
        return llm::estimate_tokens(messages);
      },
      [&]() -> std::uint64_t { return llm::estimate_tokens(messages); });
  return counted;
}

}  // namespace viduvurar::python
