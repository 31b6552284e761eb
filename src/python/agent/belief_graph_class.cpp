// The BeliefGraph class: its constructor and spec, and the methods over
// goals, tasks, evidence, hypotheses, reflections and recall. The chains,
// eviction, traces and artifacts are in belief_graph_records.cpp.
#include "python/agent/belief_graph_class.hpp"

#include "memory/frame.hpp"
#include "python/agent/belief_graph_call.hpp"
#include "python/agent/graph_nodes.hpp"
#include "python/binding/build.hpp"
#include "python/memory/memory_class.hpp"
#include "python/memory/results.hpp"

namespace viduvurar::python {

namespace {

// ---- constructor ----------------------------------------------------------------

constexpr Param kNewParams[] = {{.name = "memory", .required = true}, {.name = "region", .required = true}};
const Signature kNewSig{"BeliefGraph", kNewParams};

// Builds the engine pair behind one Python object. The graph and the wrapper share a single store,
// so recall_relevant, which goes through the store, works on the same engine and region as the
// methods that go through the graph.
PyBeliefGraph make_graph(std::shared_ptr<memory::MemoryEngine> engine, std::string region) {
  auto store = std::make_shared<agent::MemoryGraphStore>(std::move(engine), std::move(region));
  // The store is passed as a copy of the pointer, not moved, because the return below still needs
  // it. Moving it here would leave the wrapper with a null store, which graph_call dereferences.
  auto graph = std::make_shared<agent::BeliefGraph>(store);
  return PyBeliefGraph{std::move(store), std::move(graph)};
}

// Backs the Python constructor. The memory argument contributes a shared pointer to its engine,
// not the Python object itself, so the engine outlives that object for as long as the graph's
// store holds it.
PyObject* graph_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!parse_tuple_args(kNewSig, args, kwargs, a)) return nullptr;
  return guarded([&]() -> PyObject* {
    std::shared_ptr<memory::MemoryEngine> engine;
    std::string region;
    // The memory argument is checked first, so a call with a wrong memory object and a wrong
    // region reports the memory object.
    if (!extract_record_arg(memory_class, "memory", a[0], &PyMemory::engine, engine) ||
        !convert_arg("region", a[1], region, extract_text)) {
      return nullptr;
    }
    return new_instance<PyBeliefGraph>(type, make_graph(std::move(engine), std::move(region)));
  });
}

// ---- goals --------------------------------------------------------------------

constexpr Param kAddGoalParams[] = {{.name = "goal", .required = true}};
const Signature kAddGoalSig{"BeliefGraph.add_goal", kAddGoalParams};

// Shows the pattern of the methods that take arguments. Everything needed from Python is parsed
// and copied into C++ locals first, because graph_call runs the first lambda without the
// interpreter lock, where Python objects must not be touched. The second callable runs with the
// lock held again and may create objects.
PyObject* add_goal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kAddGoalSig, args, nargs, kwnames, a)) return nullptr;
  // The engine works on this copy, so the caller's Python goal is not updated by the call. The
  // returned id is what links the caller to the stored atom.
  agent::Goal goal;
  if (!extract_record_arg(goal_class, "goal", a[0], &PyGoal::goal, goal)) return nullptr;
  // Capturing locals by reference is valid because graph_call finishes the work before it returns.
  // The id comes back signed: an engine id of 9223372036854775808 appears in Python as
  // -9223372036854775808, and passing that number in again restores the same bits.
  return graph_call(
      self, [&](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.add_goal(goal); }, atom_id_to_py);
}

// Shared by get_goal and get_task. The name is also the keyword Python callers use, and the text
// given to convert_arg has to match it, or an error note would name an argument that does not
// exist.
constexpr Param kIdParams[] = {{.name = "id", .required = true}};
const Signature kGetGoalSig{"BeliefGraph.get_goal", kIdParams};

PyObject* get_goal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kGetGoalSig, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t id = 0;
  if (!convert_arg("id", a[0], id, extract_atom_id)) return nullptr;
  return graph_call(
      self, [&](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.get_goal(id); },
      [](std::optional<agent::Goal>&& goal) -> PyObject* {
        // An empty result becomes None, while a graph error has already been raised before this
        // builder runs, so a caller can tell the two apart.
        if (!goal) Py_RETURN_NONE;
        return goal_to_py(std::move(*goal));
      });
}

// Shared by get_goal_status and evidence_for_goal. The keyword here is goal_id and not id, so
// get_goal(id=5) and get_goal_status(goal_id=5) are the matching keyword calls.
constexpr Param kGoalIdParams[] = {{.name = "goal_id", .required = true}};
const Signature kGetGoalStatusSig{"BeliefGraph.get_goal_status", kGoalIdParams};

// Returns the status as text, the form that set_goal_status takes, so Python code handles strings
// and never sees the engine's enum.
PyObject* get_goal_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kGetGoalStatusSig, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t id = 0;
  if (!convert_arg("goal_id", a[0], id, extract_atom_id)) return nullptr;
  return graph_call(
      self, [&](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.get_goal_status(id); },
      [](std::optional<agent::GoalStatus>&& status) -> PyObject* {
        if (!status) Py_RETURN_NONE;
        return py_text(agent::goal_status_text(*status));
      });
}

constexpr Param kSetGoalStatusParams[] = {{.name = "goal_id", .required = true}, {.name = "status", .required = true}};
const Signature kSetGoalStatusSig{"BeliefGraph.set_goal_status", kSetGoalStatusParams};

PyObject* set_goal_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(kSetGoalStatusSig, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t id = 0;
  std::string text;
  if (!convert_arg("goal_id", a[0], id, extract_atom_id) || !convert_arg("status", a[1], text, extract_text)) {
    return nullptr;
  }
  // Lowering before the lookup makes the match ignore case, so "Achieved" is looked up as
  // "achieved". The error message prints the lowered form too: "DONE" is reported as 'done'.
  const std::string lowered = memory::lower_name(text);
  const std::optional<agent::GoalStatus> status = agent::parse_goal_status(lowered);
  // The check has to come before graph_call for two reasons: setting a Python error needs the
  // interpreter lock, and the lambda below dereferences the optional without testing it.
  if (!status) {
    PyErr_Format(PyExc_ValueError, "unknown goal status '%s' (active|achieved|abandoned)", lowered.c_str());
    return nullptr;
  }
  return graph_call(
      self, [&](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.set_goal_status(id, *status); },
      none_result);
}

// ---- tasks --------------------------------------------------------------------

constexpr Param kAddTaskParams[] = {
    {.name = "task", .required = true}, {.name = "deps", .required = true}, {.name = "goal_id", .required = true}};
const Signature kAddTaskSig{"BeliefGraph.add_task", kAddTaskParams};

// Gives a sequence of ids the two-argument form that convert_arg expects. Elements go through
// extract_atom_id, so a negative id inside deps keeps its bits just like one passed alone.
bool extract_atom_ids(PyObject* obj, std::vector<std::uint64_t>& out) {
  return extract_sequence<std::uint64_t>(obj, out, extract_atom_id);
}

// Neither deps nor goal_id has a default, so a task without dependencies still needs an empty
// sequence. The conversions only establish that the ids are 64-bit integers; whether they name
// suitable atoms is left to the engine.
PyObject* add_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  if (!parse_args(kAddTaskSig, args, nargs, kwnames, a)) return nullptr;
  agent::Task task;
  std::vector<std::uint64_t> deps;
  std::uint64_t goal_id = 0;
  if (!extract_record_arg(task_class, "task", a[0], &PyTask::task, task) ||
      !convert_arg("deps", a[1], deps, extract_atom_ids) || !convert_arg("goal_id", a[2], goal_id, extract_atom_id)) {
    return nullptr;
  }
  return graph_call(
      self, [&](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.add_task(task, deps, goal_id); },
      atom_id_to_py);
}

const Signature kGetTaskSig{"BeliefGraph.get_task", kIdParams};

// The returned task is a new Python object built from the engine's result, so changing the stored
// task takes a separate call such as update_task.
PyObject* get_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kGetTaskSig, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t id = 0;
  if (!convert_arg("id", a[0], id, extract_atom_id)) return nullptr;
  return graph_call(
      self, [&](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.get_task(id); },
      [](std::optional<agent::Task>&& task) -> PyObject* {
        if (!task) Py_RETURN_NONE;
        return task_to_py(std::move(*task));
      });
}

constexpr Param kUpdateTaskParams[] = {{.name = "id", .required = true}, {.name = "task", .required = true}};
const Signature kUpdateTaskSig{"BeliefGraph.update_task", kUpdateTaskParams};

// The engine is handed a complete task, not a set of changes. A caller who wants to alter one
// field has to supply the others as well, since they are passed on with whatever values the Python
// object holds.
PyObject* update_task(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(kUpdateTaskSig, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t id = 0;
  agent::Task task;
  if (!convert_arg("id", a[0], id, extract_atom_id) ||
      !extract_record_arg(task_class, "task", a[1], &PyTask::task, task)) {
    return nullptr;
  }
  return graph_call(
      self, [&](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.update_task(id, task); }, none_result);
}

constexpr Param kSetTaskStatusParams[] = {{.name = "id", .required = true}, {.name = "status", .required = true}};
const Signature kSetTaskStatusSig{"BeliefGraph.set_task_status", kSetTaskStatusParams};

// Unlike set_goal_status, the text is handed on exactly as given, and task_status_from_str does
// both the lookup and the error reporting. A false result returns nullptr at once, so that
// function must have set the Python error by then.
PyObject* set_task_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(kSetTaskStatusSig, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t id = 0;
  std::string text;
  // Pending is just a starting value. The status reaches the engine only after
  // task_status_from_str has succeeded, so an unknown text cannot quietly reset a task to Pending.
  agent::TaskStatus status = agent::TaskStatus::Pending;
  if (!convert_arg("id", a[0], id, extract_atom_id) || !convert_arg("status", a[1], text, extract_text) ||
      !task_status_from_str(text, status)) {
    return nullptr;
  }
  return graph_call(
      self, [&](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.set_task_status(id, status); },
      none_result);
}

constexpr Param kTaskFailureParams[] = {{.name = "id", .required = true}, {.name = "error", .required = true}};
const Signature kTaskFailureSig{"BeliefGraph.record_task_failure", kTaskFailureParams};

// The error argument is ordinary text describing the failure, not a Python exception object. It is
// copied into a C++ string because the engine reads it while the interpreter lock is released.
PyObject* record_task_failure(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(kTaskFailureSig, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t id = 0;
  std::string error;
  if (!convert_arg("id", a[0], id, extract_atom_id) || !convert_arg("error", a[1], error, extract_text)) {
    return nullptr;
  }
  return graph_call(
      self, [&](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.record_task_failure(id, error); },
      none_result);
}

// The argument array stays unnamed because parse_no_args needs just the count and the keyword
// names to refuse a call that passes something.
PyObject* tasks(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("BeliefGraph.tasks", nargs, kwnames)) return nullptr;
  return graph_call(
      self, [](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.tasks(); },
      [](std::vector<std::pair<std::uint64_t, agent::Task>>&& list) { return id_tasks_to_py(std::move(list)); });
}

// Returns the same list form as tasks, so callers can treat the two alike. The selection is made
// by the engine, and nothing is filtered while the Python list is built.
PyObject* next_unblocked_tasks(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("BeliefGraph.next_unblocked_tasks", nargs, kwnames)) return nullptr;
  return graph_call(
      self, [](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.next_unblocked_tasks(); },
      [](std::vector<std::pair<std::uint64_t, agent::Task>>&& list) { return id_tasks_to_py(std::move(list)); });
}

// ---- evidence, hypotheses, reflections, recall ------------------------------------

constexpr Param kAddHypothesisParams[] = {{.name = "hypothesis", .required = true},
                                          {.name = "refines_goal", .required = true}};
const Signature kAddHypothesisSig{"BeliefGraph.add_hypothesis", kAddHypothesisParams};

// The hypothesis record and the goal it refines travel separately, since the link is an argument
// of the engine call and not taken from the Python record. The result is the id of the new atom.
PyObject* add_hypothesis(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(kAddHypothesisSig, args, nargs, kwnames, a)) return nullptr;
  agent::Hypothesis h;
  std::uint64_t goal = 0;
  if (!extract_record_arg(hypothesis_class, "hypothesis", a[0], &PyHypothesis::hypothesis, h) ||
      !convert_arg("refines_goal", a[1], goal, extract_atom_id)) {
    return nullptr;
  }
  return graph_call(
      self, [&](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.add_hypothesis(h, goal); },
      atom_id_to_py);
}

constexpr Param kAddEvidenceParams[] = {{.name = "evidence", .required = true}, {.name = "supports", .required = true}};
const Signature kAddEvidenceSig{"BeliefGraph.add_evidence", kAddEvidenceParams};

PyObject* add_evidence(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(kAddEvidenceSig, args, nargs, kwnames, a)) return nullptr;
  agent::Evidence e;
  std::uint64_t supports = 0;
  // Supports may be any signed 64-bit value at this point. An id that the engine refuses surfaces
  // later, as the exception graph_call raises from the graph's error.
  if (!extract_record_arg(evidence_class, "evidence", a[0], &PyEvidence::evidence, e) ||
      !convert_arg("supports", a[1], supports, extract_atom_id)) {
    return nullptr;
  }
  return graph_call(
      self, [&](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.add_evidence(e, supports); },
      atom_id_to_py);
}

constexpr Param kAddReflectionParams[] = {{.name = "reflection", .required = true}, {.name = "about", .required = true}};
const Signature kAddReflectionSig{"BeliefGraph.add_reflection", kAddReflectionParams};

// Follows add_evidence, with the atom the reflection is about given as a bare id. Nothing here
// looks up what kind of atom that id names.
PyObject* add_reflection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(kAddReflectionSig, args, nargs, kwnames, a)) return nullptr;
  agent::Reflection r;
  std::uint64_t about = 0;
  if (!extract_record_arg(reflection_class, "reflection", a[0], &PyReflection::reflection, r) ||
      !convert_arg("about", a[1], about, extract_atom_id)) {
    return nullptr;
  }
  return graph_call(
      self, [&](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.add_reflection(r, about); },
      atom_id_to_py);
}

const Signature kEvidenceForGoalSig{"BeliefGraph.evidence_for_goal", kGoalIdParams};

PyObject* evidence_for_goal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  if (!parse_args(kEvidenceForGoalSig, args, nargs, kwnames, a)) return nullptr;
  std::uint64_t id = 0;
  if (!convert_arg("goal_id", a[0], id, extract_atom_id)) return nullptr;
  // The builder passes the pairs on without moving them, which is enough because their strings are
  // only read while the Python list is made. The vector lives until the builder returns.
  return graph_call(
      self, [&](agent::BeliefGraph& g, agent::MemoryGraphStore&) { return g.evidence_for_goal(id); },
      [](std::vector<std::pair<std::string, std::string>>&& pairs) { return text_pairs_to_py(pairs); });
}

constexpr Param kRecallParams[] = {{.name = "query", .required = true}, {.name = "k", .required = true}};
const Signature kRecallSig{"BeliefGraph.recall_relevant", kRecallParams};

// The recall runs on the memory engine itself, so that the hits keep every
// field of the memory store's AtomHit.
PyObject* recall_relevant(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(kRecallSig, args, nargs, kwnames, a)) return nullptr;
  std::string query;
  std::uint64_t k = 0;
  // A count uses the unsigned conversion and not extract_atom_id, which would accept -1 and turn
  // it into 18446744073709551615 requested hits.
  if (!convert_arg("query", a[0], query, extract_text) || !convert_arg("k", a[1], k, extract_u64)) return nullptr;
  // The return type is written out because the lambda returns an Err on one path and a vector on
  // the other. Without it the compiler could not deduce one type for both.
  return graph_call(
      self,
      [&](agent::BeliefGraph&, agent::MemoryGraphStore& store)
          -> Result<std::vector<memory::AtomHit>, agent::GraphError> {
        // The query is moved out of the captured local, which is fine because the work runs once
        // per call. Code that repeated the recall, for example as a retry, would need to copy the
        // string instead.
        auto hits = store.engine()->recall(
            store.region(), agent::relevant_recall_request(std::move(query), k, agent::RecallContext{}));
        // Errors of the memory engine are translated into graph errors, so they reach Python
        // through the same mapping as failures of the graph's own methods.
        if (!hits.ok()) return Err{agent::graph_error_of(hits.error())};
        return std::move(hits).value();
      },
      [](std::vector<memory::AtomHit>&& hits) { return atom_hits_to_py_list(std::move(hits)); });
}

// ---- the class ------------------------------------------------------------------

const MethodSpec kBeliefGraphMethods[] = {
    {.name = "add_goal", .fn = add_goal, .params = kAddGoalParams},
    {.name = "add_task", .fn = add_task, .params = kAddTaskParams},
    {.name = "add_hypothesis", .fn = add_hypothesis, .params = kAddHypothesisParams},
    {.name = "add_evidence", .fn = add_evidence, .params = kAddEvidenceParams},
    {.name = "add_reflection", .fn = add_reflection, .params = kAddReflectionParams},
    {.name = "add_candidate", .fn = bg_add_candidate, .params = kAddCandidateParams},
    {.name = "add_verified_artifact",
     .fn = bg_add_verified_artifact,
     .params = kAddVerifiedParams,
     .doc = "Mint a checker-verified artifact. `kind` is `construction`|`lemma`; the\n`checker_id`/`checker_version` "
            "form the attestation stamped onto the atom."},
    {.name = "set_goal_status", .fn = set_goal_status, .params = kSetGoalStatusParams},
    {.name = "update_task", .fn = update_task, .params = kUpdateTaskParams},
    {.name = "set_task_status", .fn = set_task_status, .params = kSetTaskStatusParams},
    {.name = "record_task_failure", .fn = record_task_failure, .params = kTaskFailureParams},
    {.name = "set_self_model",
     .fn = bg_set_self_model,
     .params = kSelfModelArgParams,
     .doc = "Write the initial self-model (write-once; raises if one exists)."},
    {.name = "supersede_self_model",
     .fn = bg_supersede_self_model,
     .params = kSelfModelArgParams,
     .doc = "Append a new self-model version superseding the current head."},
    {.name = "record_check",
     .fn = bg_record_check,
     .params = kRecordCheckParams,
     .doc = "Record a co-instantiation check as an immutable, hash-linked audit atom."},
    {.name = "record_llm_call",
     .fn = bg_record_llm_call,
     .params = kRecordLlmCallParams,
     .doc = "Record an LLM call as an immutable `llm_trace` atom (for deterministic replay)."},
    {.name = "get_goal", .fn = get_goal, .params = kIdParams},
    {.name = "get_goal_status", .fn = get_goal_status, .params = kGoalIdParams},
    {.name = "get_task", .fn = get_task, .params = kIdParams},
    {.name = "tasks", .fn = tasks},
    {.name = "next_unblocked_tasks",
     .fn = next_unblocked_tasks,
     .doc = "Pending tasks whose every dependency is `done` (a pure DAG walk)."},
    {.name = "current_self_model_id", .fn = bg_current_self_model_id},
    {.name = "current_self_model", .fn = bg_current_self_model},
    {.name = "top_scored",
     .fn = bg_top_scored,
     .params = kTopScoredParams,
     .doc = "Top `k` atoms across `kinds` by payload score, as `(id, text, score)`."},
    {.name = "export_verified_artifact", .fn = bg_export_verified_artifact, .params = kExportVerifiedParams},
    {.name = "evidence_for_goal",
     .fn = evidence_for_goal,
     .params = kGoalIdParams,
     .doc = "`(source, content)` evidence for tasks refining `goal_id` (excludes audit atoms)."},
    {.name = "recall_relevant",
     .fn = recall_relevant,
     .params = kRecallParams,
     .doc = "Semantically recall the `k` most relevant evidence/fact/reflection atoms."},
    {.name = "load_llm_traces",
     .fn = bg_load_llm_traces,
     .doc = "Recorded LLM calls as `(request_hash, response)` pairs, in id order."},
    {.name = "llm_model_id", .fn = bg_llm_model_id},
    {.name = "has_provenance",
     .fn = bg_has_provenance,
     .params = kHasProvenanceParams,
     .doc = "True if `action_atom` is structurally anchored to the immutable `goal_ref`."},
    {.name = "verify_self_model_chain", .fn = bg_verify_self_model_chain},
    {.name = "verify_chain",
     .fn = bg_verify_chain,
     .doc = "Replay the audit chain, recomputing every hash; breaches are returned as data."},
    {.name = "export_audit_trail", .fn = bg_export_audit_trail},
    {.name = "evict_guarded",
     .fn = bg_evict_guarded,
     .params = kEvictGuardedParams,
     .doc = "Evict by policy; refuses `purge_region` unless `force=True` (it would\ndestroy the audit/self-model chain). "
            "Returns the number removed."},
    {.name = "evict_traces",
     .fn = bg_evict_traces,
     .params = kEvictTracesParams,
     .doc = "Force-delete `llm_trace` atoms by policy (never the audit/self-model)."},
};

// The spec lists no getters, so Python reaches the graph's state through methods alone. Methods
// with the bg_ prefix are defined in the other source file, and their parameter tables are
// declared with them in the shared header.
const ClassSpec kBeliefGraphSpec = {
    .name = "BeliefGraph",
    .doc = "Typed Belief-and-Goal graph over one memory region.",
    .constructor = graph_new,
    .constructor_params = kNewParams,
    .methods = kBeliefGraphMethods,
};

}  // namespace

// One class object serves graphs made by the Python constructor and by new_belief_graph, so both
// kinds have the same Python type.
PyClass<PyBeliefGraph> belief_graph_class{kBeliefGraphSpec};

// The way for C++ code to make a graph from an engine it already holds, without argument parsing.
// Each call creates a new store and graph, so two results for the same engine and region share the
// engine but no graph object. The caller must hold the interpreter lock, since a Python object is
// created.
PyObject* new_belief_graph(std::shared_ptr<memory::MemoryEngine> engine, std::string region) {
  return belief_graph_class.wrap(make_graph(std::move(engine), std::move(region)));
}

}  // namespace viduvurar::python
