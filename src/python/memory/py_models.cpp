/*
 * Lets the memory engine run embedding and reranking models written in Python. embedder_from_py
 * and reranker_from_py check an object once, when it is handed over, and give back either a native
 * mock or an adapter that refers to the object. When the engine calls an adapter,
 * python_model_call enters the interpreter, makes the call and turns the outcome, Python
 * exceptions included, into a Result. The shape of each answer is checked on every call, since the
 * checks at handover say nothing about what a method will return.
 */
#include "python/memory/py_models.hpp"

#include <cmath>

#include <fmt/format.h>

#include "memory/words.hpp"
#include "python/binding/args.hpp"
#include "python/binding/build.hpp"
#include "python/binding/callback.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/repr_text.hpp"
#include "python/memory/mock_models.hpp"
#include "python/memory/vectors.hpp"
#include "python/sql/cancel_token.hpp"
#include "python/vector/vector_functions.hpp"

namespace viduvurar::python {
namespace {

using memory::EmbedError;

// One call into a Python model, as the header describes: `call(token)`
// makes the call (a new reference or nullptr with the error set) and
// `convert(result)` reads its result, both with the interpreter lock held.
template <class T, class Call, class Convert>
Result<T, EmbedError> python_model_call(const CancelTokenRef& token, Call&& call, Convert&& convert) {
  // The first function does the work; the second supplies the result when the interpreter is
  // shutting down, and so uses no Python API.
  return call_back_into_python(
      [&]() -> Result<T, EmbedError> {
        // Both branches yield an owned reference, wrapped token or None, so the single Py_DECREF
        // after the call is right for either.
        PyObject* token_object = token ? wrap_cancel_token(token) : Py_NewRef(Py_None);
        if (token_object == nullptr) return Err{EmbedError::backend(pyerr_to_string())};
        PyObject* result = call(token_object);
        Py_DECREF(token_object);
        if (result == nullptr) {
          // A model reports that it stopped on request by raising InterruptedError or a subclass.
          // That exception is consumed here and must be cleared, or it would stay pending and
          // surface in some later, unrelated Python call. Other exceptions become backend errors
          // with their text.
          if (PyErr_ExceptionMatches(PyExc_InterruptedError)) {
            PyErr_Clear();
            return Err{EmbedError::cancelled()};
          }
          return Err{EmbedError::backend(pyerr_to_string())};
        }
        // The result is released right after this, so `convert` must copy what it needs into C++
        // values and keep no pointer into the object.
        Result<T, EmbedError> out = convert(result);
        Py_DECREF(result);
        return out;
      },
      []() -> Result<T, EmbedError> {
        return Err{EmbedError::backend("the Python interpreter is finalizing; the model cannot be called")};
      });
}

// Reads a required model attribute; false with the exception set.
bool model_text_attr(PyObject* obj, const char* name, std::string& out) {
  PyObject* value = py_getattr(obj, name);
  if (value == nullptr) return false;
  const bool ok = extract_text(value, out);
  Py_DECREF(value);
  return ok;
}

// Whether `obj.name` exists and can be called (a missing attribute is
// false; another lookup failure is an error).
bool callable_attr(PyObject* obj, const char* name, bool& exists, bool& callable) {
  if (!py_hasattr(obj, name, exists)) return false;
  // Set before the early return, so a caller may test `callable` alone: a missing attribute and
  // one that cannot be called both read as false.
  callable = false;
  if (!exists) return true;
  PyObject* attr = py_getattr(obj, name);
  if (attr == nullptr) return false;
  callable = PyCallable_Check(attr) != 0;
  Py_DECREF(attr);
  return true;
}

bool type_error(const char* message) {
  PyErr_SetString(PyExc_TypeError, message);
  return false;
}

// Expects text that is already trimmed, and matches it whole: "Default" is refused, "default-v2"
// is accepted.
bool is_placeholder_model_id(std::string_view trimmed) {
  const std::string lower = ascii_lowered(trimmed);
  return trimmed.empty() || lower == "unknown" || lower == "default";
}

}  // namespace

// Passes the texts as a list plus the token, and accepts only one vector per text, each `dim`
// long. For three texts and dim 4 the answer must be 3 vectors of 4 numbers; two vectors give
// "embed_with_cancel returned 2 vectors for 3 texts".
Result<memory::EmbeddingVectors, EmbedError> call_python_embedder(PyObject* obj, const char* method,
                                                                  std::span<const std::string> texts,
                                                                  const CancelTokenRef& token,
                                                                  std::uint64_t dim) {
  return python_model_call<memory::EmbeddingVectors>(
      token,
      [&](PyObject* token_object) -> PyObject* {
        // Built inside the callback because creating Python objects needs the interpreter lock.
        // The call takes its own references, so the list is released whether or not it succeeds.
        PyObject* list = py_list_from_strings(texts);
        if (list == nullptr) return nullptr;
        PyObject* result = PyObject_CallMethod(obj, method, "OO", list, token_object);
        Py_DECREF(list);
        return result;
      },
      [&](PyObject* result) -> Result<memory::EmbeddingVectors, EmbedError> {
        memory::EmbeddingVectors vectors;
        if (!extract_f32_vectors(result, vectors)) return Err{EmbedError::backend(pyerr_to_string())};
        // For zero texts only an empty answer passes, and the loop below then has nothing to
        // check.
        if (vectors.size() != texts.size()) {
          return Err{EmbedError::backend(
              fmt::format("{} returned {} vectors for {} texts", method, vectors.size(), texts.size()))};
        }
        for (const auto& v : vectors) {
          if (v.size() != dim) {
            return Err{EmbedError::backend(
                fmt::format("{} returned dim {} != declared dim {}", method, v.size(), dim))};
          }
        }
        return vectors;
      });
}

Result<memory::EmbeddingVectors, EmbedError> PyEmbedder::embed_with_cancel(std::span<const std::string> texts,
                                                                           const CancelTokenRef& token) {
  return call_python_embedder(object_.get(), "embed_with_cancel", texts, token, dim_);
}

Result<memory::EmbeddingVectors, EmbedError> PyEmbedder::embed_queries_with_cancel(
    std::span<const std::string> texts, const CancelTokenRef& token) {
  // Whether the query method exists was settled when the adapter was made. A model without it
  // embeds queries with the same method as documents.
  return call_python_embedder(object_.get(),
                              has_query_method_ ? "embed_queries_with_cancel" : "embed_with_cancel", texts,
                              token, dim_);
}

Result<std::vector<float>, EmbedError> PyReranker::rerank_with_cancel(std::string_view query,
                                                                      std::span<const std::string> passages,
                                                                      const CancelTokenRef& token) {
  PyObject* obj = object_.get();
  return python_model_call<std::vector<float>>(
      token,
      [&](PyObject* token_object) -> PyObject* {
        // Each step runs only if the one before produced its object. A failure leaves `result`
        // null with that step's exception set, which python_model_call reports, and Py_XDECREF
        // accepts the nulls.
        PyObject* q = py_text(query);
        PyObject* list = q ? py_list_from_strings(passages) : nullptr;
        PyObject* result =
            list ? PyObject_CallMethod(obj, "rerank_with_cancel", "OOO", q, list, token_object) : nullptr;
        Py_XDECREF(list);
        Py_XDECREF(q);
        return result;
      },
      [&](PyObject* result) -> Result<std::vector<float>, EmbedError> {
        std::vector<float> scores;
        if (!extract_f32_vector(result, scores)) return Err{EmbedError::backend(pyerr_to_string())};
        // Scores belong to passages by position, so a different count could not be matched up.
        if (scores.size() != passages.size()) {
          return Err{EmbedError::backend(
              fmt::format("rerank returned {} scores for {} passages", scores.size(), passages.size()))};
        }
        for (std::size_t i = 0; i < scores.size(); ++i) {
          // NaN compares false with every number, so ranking by such a score would have no defined
          // order. The message names the index to help find the passage.
          if (!std::isfinite(scores[i])) {
            return Err{EmbedError::backend(
                fmt::format("rerank returned non-finite score {} at index {}", shortest_f32(scores[i]), i))};
          }
        }
        return scores;
      });
}

// Checks run in the order dim, metric, model_id, methods, and the first failure is the one raised.
// `out` is assigned only once an object has passed.
bool embedder_from_py(PyObject* obj, std::shared_ptr<memory::Embedder>& out) {
  if (PyMockEmbedder* mock =
          mock_embedder_class.check(obj) ? &instance_value<PyMockEmbedder>(obj) : nullptr) {
    out = mock->embedder;
    return true;
  }
  // A false check can mean "not a mock" or that the check itself failed; only a pending exception
  // shows the second case.
  if (PyErr_Occurred()) return false;
  std::uint64_t dim = 0;
  {
    PyObject* value = py_getattr(obj, "dim");
    if (value == nullptr) return false;
    const bool ok = extract_embedder_dim(value, dim);
    Py_DECREF(value);
    if (!ok) return false;
  }
  memory::Metric metric = memory::Metric::Cosine;
  std::string text;
  if (!model_text_attr(obj, "metric", text) || !parse_embedder_metric(text, metric)) return false;
  if (!model_text_attr(obj, "model_id", text)) return false;
  // model_id is a view into `text`, so `text` must not change until the id is copied into a string
  // for the adapter below. Its earlier use for the metric is finished by now.
  const std::string_view model_id = memory::trim_white_space(text);
  if (is_placeholder_model_id(model_id)) {
    return raise_value_error("embedder model_id must be a nonblank string other than 'unknown' or 'default'");
  }
  bool has_query = false, query_callable = false, has_embed = false, embed_callable = false;
  if (!callable_attr(obj, "embed_queries_with_cancel", has_query, query_callable) ||
      !callable_attr(obj, "embed_with_cancel", has_embed, embed_callable)) {
    return false;
  }
  if (!embed_callable)
    return type_error("embedder must provide a callable embed_with_cancel(texts, cancel_token) method");
  // The query method is optional, but if present it must be callable; otherwise the object is
  // refused instead of falling back to embed_with_cancel.
  if (has_query && !query_callable)
    return type_error("embedder embed_queries_with_cancel attribute must be callable");
  out = std::make_shared<PyEmbedder>(std::string(model_id), PyRef::borrow(obj), dim, has_query, metric);
  return true;
}

bool reranker_from_py(PyObject* obj, std::shared_ptr<memory::Reranker>& out) {
  if (mock_reranker_class.check(obj)) {
    // PyMockReranker holds nothing to share, so a new native reranker serves as well as an
    // existing one.
    out = std::make_shared<memory::MockReranker>();
    return true;
  }
  if (PyErr_Occurred()) return false;
  std::string text;
  if (!model_text_attr(obj, "model_id", text)) return false;
  const std::string_view model_id = memory::trim_white_space(text);
  // Only a blank id is refused: "default" is accepted for a reranker, though embedder_from_py
  // rejects it.
  if (model_id.empty()) return raise_value_error("reranker model_id must be a nonblank string");
  bool exists = false, callable = false;
  if (!callable_attr(obj, "rerank_with_cancel", exists, callable)) return false;
  // A missing method and one that cannot be called end in the same TypeError, so `exists` is not
  // tested.
  if (!callable) {
    return type_error(
        "reranker must provide a callable rerank_with_cancel(query, passages, cancel_token) method");
  }
  out = std::make_shared<PyReranker>(std::string(model_id), PyRef::borrow(obj));
  return true;
}

}  // namespace viduvurar::python
