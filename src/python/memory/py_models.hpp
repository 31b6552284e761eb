// Python objects as the memory store's models: the embedder adapter
// (PyEmbedder) and the reranker adapter (PyReranker), and the one routine
// through which each of them calls back into Python.
//
// Building (with the interpreter lock held, before any engine work):
// - an embedder: a MockEmbedder gives its native embedder; any other object
//   must offer `dim` (an int 1..65535, not a bool), `metric` (a str naming
//   cosine, l2 or inner, aliases accepted), `model_id` (a str that, trimmed
//   of Unicode white space, is neither empty nor "unknown" or "default" in
//   any ASCII case), a callable `embed_with_cancel` and, optionally, a
//   callable `embed_queries_with_cancel`. The attributes are read once; the
//   methods are looked up by name at every call.
// - a reranker: a MockReranker gives the native mock; any other object must
//   offer `model_id` (a str, not blank once trimmed) and a callable
//   `rerank_with_cancel`.
//
// Calling back (engine threads, interpreter lock released by the calling
// binding method): the routine takes the lock for the Python call and the
// conversion of its result only (not a second time when the thread holds
// it), hands the method a new list of str and a CancelToken sharing the
// operation's token (None without one), and gives the lock back before
// returning. An InterruptedError from the method is the cancelled failure;
// any other exception, or a result of the wrong shape, is the backend
// failure whose text is the exception rendered "Type: message" or the shape
// message. While the interpreter finalizes, the routine calls nothing and
// answers the backend failure; the operation then fails and rolls back.
//
// Lifetime: the adapters hold their object through a PyRef, so dropping the
// last reference to an adapter (engine code does, under its own locks)
// never takes the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "memory/embedder.hpp"
#include "python/binding/py_ref.hpp"

namespace viduvurar::python {

class PyEmbedder final : public memory::Embedder {
 public:
  PyEmbedder(std::string model_id, PyRef object, std::uint64_t dim, bool has_query_method,
             memory::Metric metric)
      : model_id_(std::move(model_id)),
        object_(std::move(object)),
        dim_(dim),
        has_query_method_(has_query_method),
        metric_(metric) {}

  std::uint64_t dim() const override { return dim_; }
  memory::Metric metric() const override { return metric_; }
  std::string model_id() const override { return model_id_; }
  Result<memory::EmbeddingVectors, memory::EmbedError> embed_with_cancel(
      std::span<const std::string> texts, const CancelTokenRef& token) override;
  Result<memory::EmbeddingVectors, memory::EmbedError> embed_queries_with_cancel(
      std::span<const std::string> texts, const CancelTokenRef& token) override;

 private:
  std::string model_id_;
  PyRef object_;
  std::uint64_t dim_;
  bool has_query_method_;
  memory::Metric metric_;
};

class PyReranker final : public memory::Reranker {
 public:
  PyReranker(std::string model_id, PyRef object)
      : model_id_(std::move(model_id)), object_(std::move(object)) {}

  std::string model_id() const override { return model_id_; }
  Result<std::vector<float>, memory::EmbedError> rerank_with_cancel(std::string_view query,
                                                                    std::span<const std::string> passages,
                                                                    const CancelTokenRef& token) override;

 private:
  std::string model_id_;
  PyRef object_;
};

// The embedder for `obj`; false with the Python exception set.
bool embedder_from_py(PyObject* obj, std::shared_ptr<memory::Embedder>& out);
// The reranker for `obj`; false with the Python exception set.
bool reranker_from_py(PyObject* obj, std::shared_ptr<memory::Reranker>& out);

// Calls `obj.<method>(texts, token)` and checks one vector of `dim` per text.
Result<memory::EmbeddingVectors, memory::EmbedError> call_python_embedder(PyObject* obj, const char* method,
                                                                          std::span<const std::string> texts,
                                                                          const CancelTokenRef& token,
                                                                          std::uint64_t dim);

}  // namespace viduvurar::python
