/*
 * Defines the Python classes for the belief graph's nodes, and the functions that turn engine
 * records and lists of them into Python objects. A constructor call parses its arguments into an
 * array of slots, where null means absent, then converts them inside `construct`, which wraps the
 * finished record in a new instance. Getters and repr functions read the record through
 * with_shared and build new Python objects from it. Hypothesis and Reflection share one
 * constructor body, since they differ only in the name of their text field. The functions at the
 * end go the other way, from engine values to Python, through the class objects defined just above
 * them.
 */
#include "python/agent/graph_nodes.hpp"

#include <fmt/format.h>

#include "memory/frame.hpp"
#include "python/binding/args.hpp"
#include "python/binding/build.hpp"
#include "python/binding/members.hpp"
#include "python/binding/repr_text.hpp"

namespace viduvurar::python {

namespace {

// Present and not None: converted; otherwise empty.
bool convert_optional_text(const char* name, PyObject* obj, std::optional<std::string>& out) {
  return convert_optional_arg(name, obj, out, extract_text);
}

// Runs `make` and the creation of the instance together inside guarded. `make` returns an empty
// optional when a conversion failed, and must have set the Python exception by then, because the
// nullptr is passed on as it is.
template <class T, class Make>
PyObject* construct(PyTypeObject* type, Make&& make) {
  return guarded([&]() -> PyObject* {
    std::optional<T> value = make();
    if (!value) return nullptr;
    return new_instance<T>(type, std::move(*value));
  });
}

// Shows the rounding done on the way in: a confidence of 0.1 is stored as the nearest 32-bit float
// and reads back as 0.10000000149011612, while 0.5 comes back unchanged.
PyObject* float_of(float f) { return PyFloat_FromDouble(static_cast<double>(f)); }

// ---- Goal ---------------------------------------------------------------------

constexpr Param kGoalParams[] = {
    {.name = "prompt", .required = true},
    {.name = "acceptance_criteria", .keyword_only = true},
    {.name = "constraints", .keyword_only = true},
    {.name = "target", .keyword_only = true},
};
const Signature kGoalSig{"Goal", kGoalParams};

// Builds the record in a local and gives it up on the first failed conversion, so a half-filled
// Goal never reaches Python.
PyObject* goal_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  if (!parse_tuple_args(kGoalSig, args, kwargs, a)) return nullptr;
  return construct<PyGoal>(type, [&]() -> std::optional<PyGoal> {
    PyGoal g;
    // Each name passed here must match its entry in kGoalParams, and each index its position
    // there, since nothing else ties an argument to its field.
    if (!convert_arg("prompt", a[0], g.goal.prompt, extract_text) ||
        !convert_present("acceptance_criteria", a[1], g.goal.acceptance_criteria, extract_string_vec) ||
        !convert_present("constraints", a[2], g.goal.constraints, extract_string_vec) ||
        !convert_optional_text("target", a[3], g.goal.target)) {
      return std::nullopt;
    }
    return g;
  });
}

PyObject* goal_prompt(PyObject* self, void*) {
  return with_shared<PyGoal>(self, [](PyGoal& g) { return py_text(g.goal.prompt); });
}
PyObject* goal_criteria(PyObject* self, void*) {
  // The list is built for this read alone, so appending to it in Python does not change the goal.
  // The same holds for `constraints`.
  return with_shared<PyGoal>(self, [](PyGoal& g) { return py_list_from_strings(g.goal.acceptance_criteria); });
}
PyObject* goal_constraints(PyObject* self, void*) {
  return with_shared<PyGoal>(self, [](PyGoal& g) { return py_list_from_strings(g.goal.constraints); });
}
PyObject* goal_target(PyObject* self, void*) {
  return with_shared<PyGoal>(self, [](PyGoal& g) -> PyObject* {
    // None means no target was given. A target given as an empty string is still present and reads
    // back as an empty string.
    if (!g.goal.target) Py_RETURN_NONE;
    return py_text(*g.goal.target);
  });
}
// Shows only the prompt, so two goals that differ in criteria, constraints or target can have the
// same repr.
PyObject* goal_repr(PyObject* self) {
  return with_shared<PyGoal>(
      self, [](PyGoal& g) { return py_text(fmt::format("Goal(prompt={})", quoted_text(g.goal.prompt))); });
}

const GetterSpec kGoalGetters[] = {
    {.name = "prompt", .get = goal_prompt},
    {.name = "acceptance_criteria", .get = goal_criteria},
    {.name = "constraints", .get = goal_constraints},
    {.name = "target", .get = goal_target},
};

// The parameter table given here is the same one the signature uses, so what the class declares
// and what the constructor parses stay in step.
const ClassSpec kGoalSpec = {
    .name = "Goal",
    .doc = "A crystallized goal: what \"done\" means plus the bounds to respect.",
    .constructor = goal_new,
    .constructor_params = kGoalParams,
    .repr = goal_repr,
    .getters = kGoalGetters,
};

// ---- Task ---------------------------------------------------------------------

constexpr Param kTaskParams[] = {
    {.name = "description", .required = true},
    {.name = "status", .keyword_only = true, .default_text = "\"pending\""},
    {.name = "attempts", .keyword_only = true, .default_text = "0"},
    {.name = "last_error", .keyword_only = true},
};
// As default_text is only text, the defaults that count are set in task_new: the local "pending"
// for the status, and the record's own initial value for the attempts.
const Signature kTaskSig{"Task", kTaskParams};

// Holds the status as text until the other arguments are converted. For example, Task("x",
// status="bogus", attempts="many") fails on the attempts, and the unknown status is never looked
// at.
PyObject* task_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[4];
  if (!parse_tuple_args(kTaskSig, args, kwargs, a)) return nullptr;
  return construct<PyTask>(type, [&]() -> std::optional<PyTask> {
    PyTask t;
    std::string status = "pending";
    // The null checks on a[1] and a[2] keep the defaults when those arguments are absent. An
    // explicit None passes the check and reaches the converter, unlike for last_error, where None
    // means empty.
    if (!convert_arg("description", a[0], t.task.description, extract_text) ||
        (a[1] != nullptr && !convert_arg("status", a[1], status, extract_text)) ||
        (a[2] != nullptr && !convert_arg("attempts", a[2], t.task.attempts, extract_u32)) ||
        !convert_optional_text("last_error", a[3], t.task.last_error)) {
      return std::nullopt;
    }
    // The default takes this path as well, so "pending" must remain a name the parse accepts.
    if (!task_status_from_str(status, t.task.status)) return std::nullopt;
    return t;
  });
}

PyObject* task_description(PyObject* self, void*) {
  return with_shared<PyTask>(self, [](PyTask& t) { return py_text(t.task.description); });
}
PyObject* task_status(PyObject* self, void*) {
  // The text is made from the status code, not kept from the constructor's argument, so capitals
  // or the "inprogress" spelling do not survive a round trip.
  return with_shared<PyTask>(self, [](PyTask& t) { return py_text(agent::task_status_text(t.task.status)); });
}
PyObject* task_attempts(PyObject* self, void*) {
  return with_shared<PyTask>(self, [](PyTask& t) { return PyLong_FromUnsignedLong(t.task.attempts); });
}
PyObject* task_last_error(PyObject* self, void*) {
  return with_shared<PyTask>(self, [](PyTask& t) -> PyObject* {
    // A missing error reads as None, which differs from an error whose text is empty.
    if (!t.task.last_error) Py_RETURN_NONE;
    return py_text(*t.task.last_error);
  });
}
PyObject* task_repr(PyObject* self) {
  // The description is quoted and the status is printed bare. Attempts and last_error are left
  // out, so the repr does not carry the whole record.
  return with_shared<PyTask>(self, [](PyTask& t) {
    return py_text(fmt::format("Task(description={}, status={})", quoted_text(t.task.description),
                               agent::task_status_text(t.task.status)));
  });
}

const GetterSpec kTaskGetters[] = {
    {.name = "description", .get = task_description},
    {.name = "status", .get = task_status},
    {.name = "attempts", .get = task_attempts},
    {.name = "last_error", .get = task_last_error},
};

const ClassSpec kTaskSpec = {
    .name = "Task",
    .doc = "A subtask in the plan DAG.",
    .constructor = task_new,
    .constructor_params = kTaskParams,
    .repr = task_repr,
    .getters = kTaskGetters,
};

// ---- Evidence -----------------------------------------------------------------

constexpr Param kEvidenceParams[] = {{.name = "source", .required = true}, {.name = "content", .required = true}};
// Both parameters are required, so evidence_new converts its two slots without checking for null.
const Signature kEvidenceSig{"Evidence", kEvidenceParams};

PyObject* evidence_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!parse_tuple_args(kEvidenceSig, args, kwargs, a)) return nullptr;
  return construct<PyEvidence>(type, [&]() -> std::optional<PyEvidence> {
    PyEvidence e;
    if (!convert_arg("source", a[0], e.evidence.source, extract_text) ||
        !convert_arg("content", a[1], e.evidence.content, extract_text)) {
      return std::nullopt;
    }
    return e;
  });
}

PyObject* evidence_source(PyObject* self, void*) {
  return with_shared<PyEvidence>(self, [](PyEvidence& e) { return py_text(e.evidence.source); });
}
PyObject* evidence_content(PyObject* self, void*) {
  return with_shared<PyEvidence>(self, [](PyEvidence& e) { return py_text(e.evidence.content); });
}

const GetterSpec kEvidenceGetters[] = {
    {.name = "source", .get = evidence_source},
    {.name = "content", .get = evidence_content},
};

const ClassSpec kEvidenceSpec = {
    .name = "Evidence",
    .doc = "An observation or tool result, linked to what it was `derived_from`.",
    .constructor = evidence_new,
    .constructor_params = kEvidenceParams,
    .getters = kEvidenceGetters,
};

// ---- Hypothesis and Reflection (a text and a confidence each) -----------------

template <class T, class Record>
PyObject* scored_note_new(const Signature& sig, const char* text_name, PyTypeObject* type, PyObject* args,
                          PyObject* kwargs, Record T::* record, std::string Record::* text) {
  // The two member pointers say where the data goes: `record` selects the engine record inside the
  // wrapper T, and `text` selects the string inside that record. Hypothesis passes its `summary`
  // and Reflection its `insight`. Both records must also have a member called `confidence`, which
  // is named directly below.
  PyObject* a[2];
  if (!parse_tuple_args(sig, args, kwargs, a)) return nullptr;
  return construct<T>(type, [&]() -> std::optional<T> {
    T v;
    Record& r = v.*record;
    // An absent confidence leaves the record's initial value in place. A given one is stored
    // without a range check, so 1.5 is accepted and reads back as 1.5.
    if (!convert_arg(text_name, a[0], r.*text, extract_text) ||
        (a[1] != nullptr && !convert_arg("confidence", a[1], r.confidence, extract_f32))) {
      return std::nullopt;
    }
    return v;
  });
}

// The confidence is not marked keyword-only, unlike the options of Goal and Task, so
// Hypothesis("x", 0.5) is a valid call.
constexpr Param kHypothesisParams[] = {{.name = "summary", .required = true},
                                       {.name = "confidence", .default_text = "1.0"}};
const Signature kHypothesisSig{"Hypothesis", kHypothesisParams};

PyObject* hypothesis_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The name given here labels the text argument in conversion errors, so it must be the same as
  // the first entry of kHypothesisParams.
  return scored_note_new(kHypothesisSig, "summary", type, args, kwargs, &PyHypothesis::hypothesis,
                         &agent::Hypothesis::summary);
}
PyObject* hypothesis_summary(PyObject* self, void*) {
  return with_shared<PyHypothesis>(self, [](PyHypothesis& h) { return py_text(h.hypothesis.summary); });
}
PyObject* hypothesis_confidence(PyObject* self, void*) {
  return with_shared<PyHypothesis>(self, [](PyHypothesis& h) { return float_of(h.hypothesis.confidence); });
}

const GetterSpec kHypothesisGetters[] = {
    {.name = "summary", .get = hypothesis_summary},
    {.name = "confidence", .get = hypothesis_confidence},
};

const ClassSpec kHypothesisSpec = {
    .name = "Hypothesis",
    .doc = "A candidate approach, not yet committed; `refines` a goal.",
    .constructor = hypothesis_new,
    .constructor_params = kHypothesisParams,
    .getters = kHypothesisGetters,
};

constexpr Param kReflectionParams[] = {{.name = "insight", .required = true},
                                       {.name = "confidence", .default_text = "1.0"}};
const Signature kReflectionSig{"Reflection", kReflectionParams};

PyObject* reflection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Follows the same path as hypothesis_new; only the signature, the argument name and the two
  // member pointers differ.
  return scored_note_new(kReflectionSig, "insight", type, args, kwargs, &PyReflection::reflection,
                         &agent::Reflection::insight);
}
PyObject* reflection_insight(PyObject* self, void*) {
  return with_shared<PyReflection>(self, [](PyReflection& r) { return py_text(r.reflection.insight); });
}
PyObject* reflection_confidence(PyObject* self, void*) {
  return with_shared<PyReflection>(self, [](PyReflection& r) { return float_of(r.reflection.confidence); });
}

const GetterSpec kReflectionGetters[] = {
    {.name = "insight", .get = reflection_insight},
    {.name = "confidence", .get = reflection_confidence},
};

const ClassSpec kReflectionSpec = {
    .name = "Reflection",
    .doc = "A critique/insight note, linked to what it was `derived_from`.",
    .constructor = reflection_new,
    .constructor_params = kReflectionParams,
    .getters = kReflectionGetters,
};

// ---- SelfModel ----------------------------------------------------------------

constexpr Param kSelfModelParams[] = {{.name = "identity", .required = true},
                                      {.name = "goal_ref", .keyword_only = true}};
const Signature kSelfModelSig{"SelfModel", kSelfModelParams};

PyObject* self_model_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!parse_tuple_args(kSelfModelSig, args, kwargs, a)) return nullptr;
  return construct<PySelfModel>(type, [&]() -> std::optional<PySelfModel> {
    PySelfModel s;
    // Read as signed, because that is how Python sees atom ids. The optional keeps "no goal" apart
    // from id 0, which is an ordinary value here.
    std::optional<std::int64_t> goal_ref;
    if (!convert_arg("identity", a[0], s.self_model.identity, extract_text) ||
        !convert_optional_arg("goal_ref", a[1], goal_ref, extract_i64)) {
      return std::nullopt;
    }
    // Keeps the bits and changes only the type: -1 is stored as 2^64-1. An absent or None argument
    // skips this and leaves the field empty.
    if (goal_ref) s.self_model.goal_ref = static_cast<std::uint64_t>(*goal_ref);
    return s;
  });
}

PyObject* self_model_identity(PyObject* self, void*) {
  return with_shared<PySelfModel>(self, [](PySelfModel& s) { return py_text(s.self_model.identity); });
}
PyObject* self_model_goal_ref(PyObject* self, void*) {
  return with_shared<PySelfModel>(self, [](PySelfModel& s) -> PyObject* {
    if (!s.self_model.goal_ref) Py_RETURN_NONE;
    // Undoes the constructor's cast, so a stored 2^64-1 reads as -1 again and the caller gets back
    // the id it passed.
    return PyLong_FromLongLong(static_cast<std::int64_t>(*s.self_model.goal_ref));
  });
}
// Leaves out goal_ref, so the repr does not tell whether a goal is set.
PyObject* self_model_repr(PyObject* self) {
  return with_shared<PySelfModel>(self, [](PySelfModel& s) {
    return py_text(fmt::format("SelfModel(identity={})", quoted_text(s.self_model.identity)));
  });
}

const GetterSpec kSelfModelGetters[] = {
    {.name = "identity", .get = self_model_identity},
    {.name = "goal_ref", .get = self_model_goal_ref},
};

const ClassSpec kSelfModelSpec = {
    .name = "SelfModel",
    .doc = "The agent's functional self-model: who it is and the goal it serves.",
    .constructor = self_model_new,
    .constructor_params = kSelfModelParams,
    .repr = self_model_repr,
    .getters = kSelfModelGetters,
};

}  // namespace

// These definitions stay below the specs they take, as statics in one file are initialised in the
// order they appear.
PyClass<PyGoal> goal_class{kGoalSpec};
PyClass<PyTask> task_class{kTaskSpec};
PyClass<PyEvidence> evidence_class{kEvidenceSpec};
PyClass<PyHypothesis> hypothesis_class{kHypothesisSpec};
PyClass<PyReflection> reflection_class{kReflectionSpec};
PyClass<PySelfModel> self_model_class{kSelfModelSpec};

// Compares the lowered text, so "InProgress" becomes "inprogress" and is matched here before the
// engine's parser is asked. `out` is written only on success, so a caller's earlier value survives
// a refusal.
bool task_status_from_str(std::string_view text, agent::TaskStatus& out) {
  const std::string lowered = memory::lower_name(text);
  if (lowered == "inprogress") {
    out = agent::TaskStatus::InProgress;
    return true;
  }
  if (const auto status = agent::parse_task_status(lowered)) {
    out = *status;
    return true;
  }
  PyErr_Format(PyExc_ValueError, "unknown task status '%s' (pending|in_progress|done|failed)", lowered.c_str());
  return false;
}

// These wrappers take the record by value and move it on: a caller that passes a temporary or a
// moved record saves a copy, and one that passes a stored record keeps its own.
PyObject* goal_to_py(agent::Goal goal) { return goal_class.wrap(PyGoal{std::move(goal)}); }
PyObject* task_to_py(agent::Task task) { return task_class.wrap(PyTask{std::move(task)}); }
PyObject* self_model_to_py(agent::SelfModel self_model) {
  return self_model_class.wrap(PySelfModel{std::move(self_model)});
}

// Takes the vector as an rvalue because each task is moved out of it. The caller's vector should
// not be read for its tasks afterwards.
PyObject* id_tasks_to_py(std::vector<std::pair<std::uint64_t, agent::Task>>&& tasks) {
  std::vector<PyObject*> items;
  items.reserve(tasks.size());
  for (auto& [id, task] : tasks) {
    PyObject* t = task_to_py(std::move(task));
    // "L" makes an int from the id, which the cast has turned signed, so 2^64-1 appears as -1. "N"
    // hands the reference to `t` over to the tuple, so no Py_DECREF follows.
    items.push_back(t == nullptr ? nullptr : Py_BuildValue("(LN)", static_cast<long long>(id), t));
  }
  return py_list_from_objects(std::move(items));
}

PyObject* text_pairs_to_py(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<PyObject*> items;
  items.reserve(pairs.size());
  for (const auto& [a, b] : pairs) {
    PyObject* first = py_text(a);
    // The second string is made only if the first succeeded, so no Python call is made here on top
    // of a pending exception from the first.
    PyObject* second = first == nullptr ? nullptr : py_text(b);
    // If the second string failed, the first is still owned here and must be released; Py_XDECREF
    // also covers the case where the first is itself null. On success "NN" passes both references
    // to the tuple.
    items.push_back(second == nullptr ? (Py_XDECREF(first), nullptr) : Py_BuildValue("(NN)", first, second));
  }
  return py_list_from_objects(std::move(items));
}

}  // namespace viduvurar::python
