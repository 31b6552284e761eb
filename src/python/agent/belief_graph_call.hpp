// How a BeliefGraph method runs (shared by the files of the class): the
// receiver's shared borrow, new references to the engine graph and its
// store, the engine work with the interpreter lock released, the graph's
// error raised as its one exception, the result built with the lock held.
// Also the argument conversions the methods share.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "agent/graph/error.hpp"
#include "common/result.hpp"
#include "python/agent/belief_graph_class.hpp"
#include "python/binding/args.hpp"
#include "python/binding/call.hpp"

namespace viduvurar::python {

inline PendingError graph_pending(const agent::GraphError& e) { return raise_kind(e.error_kind(), e.display()); }

// Result<T, GraphError> as Result<T, PendingError>.
template <class T>
Result<T, PendingError> graph_result(Result<T, agent::GraphError>&& r) {
  if (!r.ok()) return Err{graph_pending(r.error())};
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

struct GraphRefs {
  std::shared_ptr<agent::BeliefGraph> graph;
  std::shared_ptr<agent::MemoryGraphStore> store;
};

// `work(BeliefGraph&, MemoryGraphStore&)` returns Result<R, GraphError>;
// `build(R&&)` (or `build()` for a void result) makes the Python result.
template <class Work, class Build>
PyObject* graph_call(PyObject* self, Work&& work, Build&& build) noexcept {
  return engine_call<PyBeliefGraph>(
      self, Borrow::Shared, Gil::Release,
      [](PyBeliefGraph& g) -> Result<GraphRefs, PendingError> { return GraphRefs{g.graph, g.store}; },
      [&](GraphRefs& refs) { return graph_result(work(*refs.graph, *refs.store)); },
      [&](GraphRefs&, auto&&... result) { return build(std::forward<decltype(result)>(result)...); });
}

// Atom ids: signed 64-bit in Python, the same bits unsigned in the engine.
inline bool extract_atom_id(PyObject* obj, std::uint64_t& out) {
  std::int64_t v = 0;
  if (!extract_i64(obj, v)) return false;
  out = static_cast<std::uint64_t>(v);
  return true;
}
inline PyObject* atom_id_to_py(std::uint64_t id) { return PyLong_FromLongLong(static_cast<std::int64_t>(id)); }

// A copy of the record of an instance of `cls`; else the wrong-type error
// with the note naming the argument.
template <class T, class R>
bool extract_record_arg(PyClass<T>& cls, const char* name, PyObject* obj, R T::* field, R& out) {
  T* value = cls.unwrap(obj);
  if (value == nullptr) return add_arg_note(name);
  out = value->*field;
  return true;
}

inline PyObject* none_result() { Py_RETURN_NONE; }

// The methods of the second file of the class (belief_graph_records.cpp):
// the self-model chain, the audit chain, eviction, language-model traces
// and discovery artifacts.
PyObject* bg_set_self_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bg_supersede_self_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bg_current_self_model_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bg_current_self_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bg_verify_self_model_chain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bg_record_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bg_has_provenance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bg_verify_chain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bg_export_audit_trail(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bg_evict_guarded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bg_evict_traces(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bg_record_llm_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bg_load_llm_traces(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bg_llm_model_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bg_add_candidate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bg_add_verified_artifact(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bg_top_scored(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* bg_export_verified_artifact(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Their parameter tables, which also give the docstrings' signature lines.
extern const Param kSelfModelArgParams[1];
extern const Param kRecordCheckParams[2];
extern const Param kHasProvenanceParams[2];
extern const Param kEvictGuardedParams[2];
extern const Param kEvictTracesParams[1];
extern const Param kRecordLlmCallParams[5];
extern const Param kAddCandidateParams[2];
extern const Param kAddVerifiedParams[5];
extern const Param kTopScoredParams[2];
extern const Param kExportVerifiedParams[1];

}  // namespace viduvurar::python
