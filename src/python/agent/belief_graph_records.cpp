// The BeliefGraph methods over the graph's lasting record: the self-model
// chain, the audit chain, guarded eviction, language-model traces and
// discovery artifacts.
#include <variant>

#include "memory/frame.hpp"
#include "python/agent/audit_classes.hpp"
#include "python/agent/belief_graph_call.hpp"
#include "python/agent/graph_nodes.hpp"
#include "python/agent/trace_eviction.hpp"
#include "python/agent/verified_export.hpp"
#include "python/binding/build.hpp"
#include "python/memory/options.hpp"
#include "python/sql/json_bridge.hpp"

namespace viduvurar::python {

// ---- self-model chain ---------------------------------------------------------------

const Param kSelfModelArgParams[1] = {{.name = "self_model", .required = true}};

namespace {

// Shared body of the two self-model writers. The record is turned into a C++ model while the
// interpreter lock is held; `write` then runs as the graph work with the lock released, so it must
// not touch Python objects. The lambda can capture `model` by reference because graph_call hands
// back the finished result before this frame ends. The new atom's id is the return value.
template <class Write>
PyObject* write_self_model(const char* display_name, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames, Write write) {
  // Built on each call because the name shown in argument errors comes from the caller, unlike the
  // static signatures of the methods below.
  const Signature sig{display_name, kSelfModelArgParams};
  PyObject* a[1];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  agent::SelfModel model;
  if (!extract_record_arg(self_model_class, "self_model", a[0], &PySelfModel::self_model, model)) return nullptr;
  return graph_call(
      self, [&](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return write(g, model); }, atom_id_to_py);
}

}  // namespace

PyObject* bg_set_self_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return write_self_model("BeliefGraph.set_self_model", self, args, nargs, kwnames,
                          [](agent::BeliefGraph& g, const agent::SelfModel& m) { return g.set_self_model(m); });
}

PyObject* bg_supersede_self_model(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return write_self_model("BeliefGraph.supersede_self_model", self, args, nargs, kwnames,
                          [](agent::BeliefGraph& g, const agent::SelfModel& m) { return g.supersede_self_model(m); });
}

PyObject* bg_current_self_model_id(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("BeliefGraph.current_self_model_id", nargs, kwnames)) return nullptr;
  // An empty optional is a normal answer here and becomes None, so a region with no current
  // self-model raises nothing. The id is returned on its own, without building the model object.
  return graph_call(
      self, [](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.current_self_model_id(); },
      [](std::optional<std::uint64_t>&& id) -> PyObject* {
        if (!id) Py_RETURN_NONE;
        return atom_id_to_py(*id);
      });
}

PyObject* bg_current_self_model(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("BeliefGraph.current_self_model", nargs, kwnames)) return nullptr;
  // Takes the same path as the id lookup, but the whole model is moved into a new Python object,
  // which therefore shares no state with the graph.
  return graph_call(
      self, [](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.current_self_model(); },
      [](std::optional<agent::SelfModel>&& model) -> PyObject* {
        if (!model) Py_RETURN_NONE;
        return self_model_to_py(std::move(*model));
      });
}

PyObject* bg_verify_self_model_chain(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("BeliefGraph.verify_self_model_chain", nargs, kwnames)) return nullptr;
  // Success carries no value, so the caller gets None and a broken chain shows up only as an
  // exception. The audit chain's verify_chain differs: it returns a report.
  return graph_call(
      self, [](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.verify_self_model_chain(); },
      none_result);
}

// ---- audit chain ----------------------------------------------------------------------

const Param kRecordCheckParams[2] = {{.name = "check", .required = true}, {.name = "action_atom", .required = true}};

// Appends one check to the audit chain, tied to the action atom, and returns the id of the new
// atom. Both arguments are plain C++ values before graph_call starts, since the append can call a
// Python embedder that needs the interpreter lock.
PyObject* bg_record_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"BeliefGraph.record_check", kRecordCheckParams};
  PyObject* a[2];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  agent::CoInstantiationCheck check;
  std::uint64_t action = 0;
  // The conversions run left to right and stop at the first failure, so when both arguments are
  // wrong the error names `check`.
  if (!extract_record_arg(check_class, "check", a[0], &PyCheck::check, check) ||
      !convert_arg("action_atom", a[1], action, extract_atom_id)) {
    return nullptr;
  }
  // `check` is moved out of this frame inside the work, so the lambda is good for one run only and
  // `check` must not be read afterwards.
  return graph_call(
      self,
      [&](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.append_audit_check(std::move(check), action); },
      atom_id_to_py);
}

const Param kHasProvenanceParams[2] = {{.name = "action_atom", .required = true},
                                       {.name = "goal_ref", .required = true}};

PyObject* bg_has_provenance(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"BeliefGraph.has_provenance", kHasProvenanceParams};
  PyObject* a[2];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t action = 0, goal = 0;
  if (!convert_arg("action_atom", a[0], action, extract_atom_id) ||
      !convert_arg("goal_ref", a[1], goal, extract_atom_id)) {
    return nullptr;
  }
  // Both ids are captured by reference and read without the lock, which is fine as they are local
  // integers. Py_NewRef is needed because the caller receives an owned reference, even to True or
  // False.
  return graph_call(
      self, [&](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.has_provenance(action, goal); },
      [](bool found) { return Py_NewRef(found ? Py_True : Py_False); });
}

PyObject* bg_verify_chain(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("BeliefGraph.verify_chain", nargs, kwnames)) return nullptr;
  // The report is wrapped and returned whatever it says about the chain, so callers have to read
  // it; an exception means that the graph call itself failed.
  return graph_call(
      self, [](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.verify_chain(); },
      [](agent::ChainReport&& report) { return chain_report_class.wrap(PyChainReport{std::move(report)}); });
}

PyObject* bg_export_audit_trail(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("BeliefGraph.export_audit_trail", nargs, kwnames)) return nullptr;
  return graph_call(
      self, [](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.export_audit_trail(); },
      [](std::vector<agent::CoInstantiationCheck>&& checks) { return checks_to_py(std::move(checks)); });
}

// ---- eviction --------------------------------------------------------------------------

namespace {

memory::EvictionPolicy engine_policy(EvictionPolicyRecord&& record) {
  return std::visit(
      [](auto&& p) -> memory::EvictionPolicy {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, eviction::Stale>) {
          return memory::EvictStale{p.older_than_micros};
        } else if constexpr (std::is_same_v<P, eviction::Lru>) {
          return memory::EvictLru{p.keep_fraction};
        } else if constexpr (std::is_same_v<P, eviction::Expired>) {
          return memory::EvictExpired{};
        } else if constexpr (std::is_same_v<P, eviction::LowImportance>) {
          return memory::EvictLowImportance{p.importance_threshold, p.confidence_threshold};
        } else if constexpr (std::is_same_v<P, eviction::PurgeRegion>) {
          return memory::EvictPurgeRegion{};
        } else {
          // This branch takes whatever alternative is left. A new policy type without a
          // `predicate` member fails to compile here, which points to the branch it needs above.
          return memory::EvictPredicate{std::move(p.predicate)};
        }
      },
      std::move(record.policy));
}

}  // namespace

const Param kEvictGuardedParams[2] = {{.name = "policy", .required = true},
                                      {.name = "force", .default_text = "False"}};

// Evicts atoms of the graph's region under any engine policy and returns how many were removed. An
// unforced region purge must first pass the graph's protection check; the other policies go
// straight to the engine.
PyObject* bg_evict_guarded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"BeliefGraph.evict_guarded", kEvictGuardedParams};
  PyObject* a[2];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  EvictionPolicyRecord record;
  bool force = false;
  // An omitted `force` leaves a null slot and keeps the default false. An explicit None is not
  // treated as omitted: it goes to extract_bool like any other value.
  if (!extract_eviction_policy_arg(a[0], record) ||
      (a[1] != nullptr && !convert_arg("force", a[1], force, extract_bool))) {
    return nullptr;
  }
  memory::EvictionPolicy policy = engine_policy(std::move(record));
  // True only for a purge without force. A purge with force=True gives false, and so does an Lru
  // policy with either value of `force`, so neither asks the graph.
  const bool guard = !force && std::holds_alternative<memory::EvictPurgeRegion>(policy);
  return graph_call(
      self,
      [&](agent::BeliefGraph& g, agent::MemoryGraphStore& store) -> Result<std::uint64_t, agent::GraphError> {
        // Has to come before the eviction: a refusal returns from the lambda at this point, and
        // nothing has been removed yet.
        if (guard) VIDU_TRY(g.refuse_purge_if_protected());
        // The eviction is called on the engine, not on the graph, so a failure is a memory error
        // and must be converted to a GraphError before graph_call can map it to an exception.
        auto removed = store.engine()->evict(store.region(), policy);
        if (!removed.ok()) return Err{agent::graph_error_of(removed.error())};
        return *removed;
      },
      [](std::uint64_t removed) { return PyLong_FromUnsignedLongLong(removed); });
}

const Param kEvictTracesParams[1] = {{.name = "policy", .required = true}};

// Evicts by a trace rule instead of an engine policy, and has no `force` argument. The graph
// parameter goes unused because evict_traces works on the store alone.
PyObject* bg_evict_traces(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"BeliefGraph.evict_traces", kEvictTracesParams};
  PyObject* a[1];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  TraceEvictionPolicyRecord policy;
  // Only the `rule` member is filled from the Python object, so the work reads this local record
  // and not the caller's object.
  if (!extract_record_arg(trace_eviction_policy_class, "policy", a[0], &TraceEvictionPolicyRecord::rule,
                          policy.rule)) {
    return nullptr;
  }
  return graph_call(
      self, [&](agent::BeliefGraph&, agent::MemoryGraphStore& store) { return evict_traces(store, policy); },
      [](std::uint64_t removed) { return PyLong_FromUnsignedLongLong(removed); });
}

// ---- language-model traces ----------------------------------------------------------------

const Param kRecordLlmCallParams[5] = {
    {.name = "request_hash", .required = true}, {.name = "model_id", .required = true},
    {.name = "response", .required = true},     {.name = "cost_usd"},
    {.name = "prompt"},
};

// Stores one model call and returns its atom id. The response and the optional prompt become C++
// JSON values while the lock is held, so the work can use them without it. Errors do not follow
// argument order: a bad `cost_usd` is reported before an unusable `response`, since the JSON
// conversions run last.
PyObject* bg_record_llm_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"BeliefGraph.record_llm_call", kRecordLlmCallParams};
  PyObject* a[5];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string hash, model_id;
  std::optional<double> cost;
  sql::JsonValue response;
  std::optional<sql::JsonValue> prompt;
  if (!convert_arg("request_hash", a[0], hash, extract_text) ||
      !convert_arg("model_id", a[1], model_id, extract_text) ||
      !convert_optional_arg("cost_usd", a[3], cost, extract_f64)) {
    return nullptr;
  }
  // The json module's own errors, without an argument note.
  if (!py_json_to_value(a[2], response)) return nullptr;
  // Omitted and None both mean that no prompt is recorded. `response` has no such test, so a None
  // there goes through the JSON conversion as a value.
  if (a[4] != nullptr && a[4] != Py_None) {
    sql::JsonValue p;
    if (!py_json_to_value(a[4], p)) return nullptr;
    prompt = std::move(p);
  }
  return graph_call(
      self,
      [&](agent::BeliefGraph& g, agent::MemoryGraphStore&) {
        // The graph takes the prompt as a pointer, null when there is none. It points into the
        // local optional, which outlives the call.
        return g.record_llm_call(hash, model_id, response, cost, prompt ? &*prompt : nullptr);
      },
      atom_id_to_py);
}

PyObject* bg_load_llm_traces(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("BeliefGraph.load_llm_traces", nargs, kwnames)) return nullptr;
  return graph_call(
      self, [](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.load_llm_traces(); },
      [](std::vector<std::pair<std::string, sql::JsonValue>>&& traces) {
        std::vector<PyObject*> items;
        // Reserving up front means the push_back calls below never reallocate while a fresh
        // reference is waiting to be stored.
        items.reserve(traces.size());
        for (const auto& [hash, response] : traces) {
          PyObject* h = py_text(hash);
          // When the hash text fails, the response is not converted at all, so the first exception
          // stays the pending one.
          PyObject* r = h == nullptr ? nullptr : py_json_from_value(response);
          if (r == nullptr) {
            // Covers both failures: `h` is null if the text failed, and an owned reference to
            // release if only the response failed.
            Py_XDECREF(h);
            items.push_back(nullptr);
            break;  // the conversion's exception stops the call
          }
          // The N format hands both references to the tuple, so they must not be released here.
          items.push_back(Py_BuildValue("(NN)", h, r));
        }
        return py_list_from_objects(std::move(items));
      });
}

PyObject* bg_llm_model_id(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("BeliefGraph.llm_model_id", nargs, kwnames)) return nullptr;
  return graph_call(
      self, [](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.llm_model_id(); },
      [](std::optional<std::string>&& id) -> PyObject* {
        if (!id) Py_RETURN_NONE;
        return py_text(*id);
      });
}

// ---- discovery artifacts ----------------------------------------------------------------

const Param kAddCandidateParams[2] = {{.name = "artifact", .required = true}, {.name = "score", .required = true}};

// Stores a candidate artifact text with its score and returns the atom id, the sort of value
// add_verified_artifact takes as `candidate_atom`.
PyObject* bg_add_candidate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"BeliefGraph.add_candidate", kAddCandidateParams};
  PyObject* a[2];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string artifact;
  double score = 0;
  if (!convert_arg("artifact", a[0], artifact, extract_text) || !convert_arg("score", a[1], score, extract_f64)) {
    return nullptr;
  }
  return graph_call(
      self, [&](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.add_candidate(artifact, score); },
      atom_id_to_py);
}

const Param kAddVerifiedParams[5] = {
    {.name = "candidate_atom", .required = true}, {.name = "kind", .required = true},
    {.name = "checker_id", .required = true},     {.name = "checker_version", .required = true},
    {.name = "score", .required = true},
};

PyObject* bg_add_verified_artifact(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"BeliefGraph.add_verified_artifact", kAddVerifiedParams};
  PyObject* a[5];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t candidate = 0;
  std::string kind, checker_id, checker_version;
  double score = 0;
  if (!convert_arg("candidate_atom", a[0], candidate, extract_atom_id) ||
      !convert_arg("kind", a[1], kind, extract_text) || !convert_arg("checker_id", a[2], checker_id, extract_text) ||
      !convert_arg("checker_version", a[3], checker_version, extract_text) ||
      !convert_arg("score", a[4], score, extract_f64)) {
    return nullptr;
  }
  // Lowering first lets "Lemma" match "lemma". The error message below therefore shows the lowered
  // spelling, not the one passed in.
  kind = memory::lower_name(kind);
  // Set only to one of the graph's kind constants, so the view never refers to the local `kind`
  // string. An unknown kind returns before any graph work starts.
  std::string_view stored;
  if (kind == "construction") {
    stored = agent::kKindVerifiedConstruction;
  } else if (kind == "lemma") {
    stored = agent::kKindVerifiedLemma;
  } else {
    PyErr_Format(PyExc_ValueError, "unknown verified kind '%s' (construction|lemma)", kind.c_str());
    return nullptr;
  }
  return graph_call(
      self,
      [&](agent::BeliefGraph& g, agent::MemoryGraphStore&) {
        return g.add_verified_artifact(candidate, stored, checker_id, checker_version, score);
      },
      atom_id_to_py);
}

const Param kTopScoredParams[2] = {{.name = "kinds", .required = true}, {.name = "k", .required = true}};

// Returns up to `k` entries as (id, text, score) tuples in the order the graph gives them. The
// kinds are passed on as written, without the lowering add_verified_artifact applies, so they have
// to match the stored kind names.
PyObject* bg_top_scored(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"BeliefGraph.top_scored", kTopScoredParams};
  PyObject* a[2];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::vector<std::string> kinds;
  std::uint64_t k = 0;
  if (!convert_arg("kinds", a[0], kinds, extract_string_vec) || !convert_arg("k", a[1], k, extract_u64)) {
    return nullptr;
  }
  return graph_call(
      self,
      [&](agent::BeliefGraph& g, agent::MemoryGraphStore&) {
        // The views borrow from `kinds`, which lives in the enclosing frame until graph_call
        // returns.
        const std::vector<std::string_view> views(kinds.begin(), kinds.end());
        return g.top_scored(views, k);
      },
      [](std::vector<agent::BeliefGraph::Scored>&& scored) {
        std::vector<PyObject*> items;
        items.reserve(scored.size());
        for (const auto& s : scored) {
          // A failed text conversion puts a null entry in place of the tuple; on success the N
          // format passes the text reference to the tuple.
          PyObject* text = py_text(s.text);
          items.push_back(text == nullptr ? nullptr
                                          : Py_BuildValue("(LNd)", static_cast<long long>(s.id), text, s.score));
        }
        return py_list_from_objects(std::move(items));
      });
}

const Param kExportVerifiedParams[1] = {{.name = "atom", .required = true}};

PyObject* bg_export_verified_artifact(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Signature sig{"BeliefGraph.export_verified_artifact", kExportVerifiedParams};
  PyObject* a[1];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t id = 0;
  if (!convert_arg("atom", a[0], id, extract_atom_id)) return nullptr;
  // Reads the atom from the store directly and builds the export from it. The return type is
  // spelled out because the branches return different types. An id with no atom yields an empty
  // optional, which becomes None and not an error.
  return graph_call(
      self,
      [&](agent::BeliefGraph&, agent::MemoryGraphStore& store)
          -> Result<std::optional<VerifiedExportRecord>, agent::GraphError> {
        auto atom = VIDU_TRY(store.fetch_one(id));
        if (!atom) return std::optional<VerifiedExportRecord>();
        return verified_export_of(std::move(*atom));
      },
      [](std::optional<VerifiedExportRecord>&& record) -> PyObject* {
        if (!record) Py_RETURN_NONE;
        return verified_export_class.wrap(std::move(*record));
      });
}

}  // namespace viduvurar::python
