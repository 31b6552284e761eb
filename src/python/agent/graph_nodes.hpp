// The belief graph's node classes: Goal, Task, Evidence, Hypothesis,
// Reflection and SelfModel, immutable value records carried between Python
// and the graph, and the conversions of their lists that the graph's
// methods share.
//
// Invariants:
// - Each instance owns its engine record, filled by the constructor and
//   never changed; graph methods copy it, and results are new objects. No
//   node refers to a stored atom.
// - Constructors convert their arguments in signature order and stop at the
//   first failure (the exception carries "while processing '{}'"); a task
//   status is parsed after every argument converted and refused without a
//   note.
// - Confidences are 32-bit floats: rounded on the way in, widened exactly on
//   the way out, never range-checked (NaN is kept).
// - Atom ids are signed 64-bit in Python; the engine's unsigned ids carry
//   the same bits.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agent/graph/records.hpp"
#include "python/binding/object.hpp"

namespace viduvurar::python {

struct PyGoal {
  agent::Goal goal;
};
struct PyTask {
  agent::Task task;
};
struct PyEvidence {
  agent::Evidence evidence;
};
struct PyHypothesis {
  agent::Hypothesis hypothesis;
};
struct PyReflection {
  agent::Reflection reflection;
};
struct PySelfModel {
  agent::SelfModel self_model;
};

extern PyClass<PyGoal> goal_class;
extern PyClass<PyTask> task_class;
extern PyClass<PyEvidence> evidence_class;
extern PyClass<PyHypothesis> hypothesis_class;
extern PyClass<PyReflection> reflection_class;
extern PyClass<PySelfModel> self_model_class;

// The code of a task status: ASCII letters lower-cased, then "pending",
// "in_progress" (or "inprogress"), "done", "failed"; else ValueError
// "unknown task status '{}' (pending|in_progress|done|failed)" with the
// lowered text. False with the exception set.
bool task_status_from_str(std::string_view text, agent::TaskStatus& out);

// New objects with copies of the records, or nullptr with the error set.
PyObject* goal_to_py(agent::Goal goal);
PyObject* task_to_py(agent::Task task);
PyObject* self_model_to_py(agent::SelfModel self_model);
// A list of (int, Task) tuples, in order.
PyObject* id_tasks_to_py(std::vector<std::pair<std::uint64_t, agent::Task>>&& tasks);
// A list of (str, str) tuples, in order.
PyObject* text_pairs_to_py(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace viduvurar::python
