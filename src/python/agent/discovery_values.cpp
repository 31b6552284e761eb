/*
 * Exposes a discovery search's settings and its outcome to Python as two classes, each described
 * by a getter table and a class spec. The settings class has a constructor that converts its
 * arguments into a local record and moves the finished record into a new instance. The outcome
 * class only has getters. Getters go through one helper per class, which reaches the wrapped
 * record by with_shared and passes it to a small lambda that makes a Python object. The parse of a
 * kind's name stands outside the anonymous namespace because code elsewhere shares it.
 */
#include "python/agent/discovery_values.hpp"

#include <string>

#include "python/agent/graph_nodes.hpp"
#include "python/agent/values.hpp"
#include "python/binding/args.hpp"
#include "python/binding/build.hpp"
#include "python/binding/members.hpp"
#include "python/sql/json_bridge.hpp"
#include "python/vector/vector_functions.hpp"

namespace viduvurar::python {
namespace {

// ---- DiscoveryGoal ----------------------------------------------------------

constexpr Param kDiscoveryGoalParams[] = {
    {.name = "goal", .required = true},
    {.name = "kind", .keyword_only = true, .default_text = "\"construction\""},
    {.name = "baseline_score", .keyword_only = true, .default_text = "0.0"},
    {.name = "archive_width", .keyword_only = true, .default_text = "16"},
    {.name = "max_idle_rounds", .keyword_only = true, .default_text = "5"},
    {.name = "max_mints", .keyword_only = true, .default_text = "100"},
};
// The default_text entries are text only. The values really used for absent arguments are the
// local `kind` in discovery_goal_new and the initial values of agent::DiscoveryGoal, so a changed
// default has to be changed in both places.
const Signature kDiscoveryGoalSig{"DiscoveryGoal", kDiscoveryGoalParams};

// The record of a Goal object, read under its shared borrow.
bool copy_goal(PyObject* obj, agent::Goal& out) {
  PyGoal* goal = goal_class.unwrap(obj);
  if (goal == nullptr) return false;
  // The borrow lasts until the function returns, so the copy below is made entirely under it. On a
  // conflict the exception is raised before the record is read and `out` stays as it was.
  BorrowScope borrow(instance_borrow<PyGoal>(obj), Borrow::Shared);
  if (!borrow.ok()) {
    borrow.raise_conflict();
    return false;
  }
  // A copy, not a reference: the DiscoveryGoal keeps its own record and does not depend on the
  // Goal object's lifetime.
  out = goal->goal;
  return true;
}

// Given (not absent): converts into `out`; absent keeps the default.
template <class T, class F>
bool convert_given(const char* name, PyObject* obj, T& out, F convert) {
  // A null pointer means the caller left the argument out. An explicit None is a real object, so
  // it goes to the converter like any other value.
  return obj == nullptr || convert_arg(name, obj, out, convert);
}

// The slots of `a` follow the order of kDiscoveryGoalParams, so a new parameter needs a table
// entry, a larger array and a conversion at the same index. With only `goal` passed, a[1] to a[5]
// are null, every number keeps its initial value and `kind` stays "construction", which is then
// parsed like any given text.
PyObject* discovery_goal_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* a[6];
  if (!parse_tuple_args(kDiscoveryGoalSig, args, kwargs, a)) return nullptr;
  agent::DiscoveryGoal g;
  std::string kind = "construction";
  // The chain stops at the first failure, so its order decides which exception the caller sees.
  // For example, archive_width=-1 together with kind="foo" reports the width, because the kind is
  // parsed last.
  if (!convert_arg("goal", a[0], g.goal, copy_goal) || !convert_given("kind", a[1], kind, extract_text) ||
      !convert_given("baseline_score", a[2], g.baseline_score, extract_f64) ||
      !convert_given("archive_width", a[3], g.archive_width, extract_u64) ||
      !convert_given("max_idle_rounds", a[4], g.max_idle_rounds, extract_u32) ||
      !convert_given("max_mints", a[5], g.max_mints, extract_u32) || !verified_kind_from_str(kind, g.kind)) {
    return nullptr;
  }
  // The record is moved into the instance, so `g` must not be used after this.
  return guarded([&] { return new_instance<PyDiscoveryGoal>(type, PyDiscoveryGoal{std::move(g)}); });
}

// The lambda gets a reference into the instance that is meant for use during the call only. It
// must return a new Python object, or nullptr with the exception set.
template <class F>
PyObject* discovery_goal_get(PyObject* self, F&& f) {
  return with_shared<PyDiscoveryGoal>(self, [&](PyDiscoveryGoal& g) { return f(g.goal); });
}

PyObject* discovery_goal_goal(PyObject* self, void*) {
  // goal_to_py takes its argument by value, so the stored goal is copied and stays in place for
  // the next read.
  return discovery_goal_get(self, [](const agent::DiscoveryGoal& g) { return goal_to_py(g.goal); });
}
PyObject* discovery_goal_kind(PyObject* self, void*) {
  return discovery_goal_get(self, [](const agent::DiscoveryGoal& g) {
    // The name is made from the parsed kind, so "LEMMA" given to the constructor reads back as
    // "lemma". Anything other than Lemma reads as "construction", so a further kind would need its
    // own case here.
    return py_text(g.kind == agent::VerifiedKind::Lemma ? "lemma" : "construction");
  });
}
PyObject* discovery_goal_baseline_score(PyObject* self, void*) {
  return discovery_goal_get(self, [](const agent::DiscoveryGoal& g) {
    return PyFloat_FromDouble(g.baseline_score);
  });
}
PyObject* discovery_goal_archive_width(PyObject* self, void*) {
  return discovery_goal_get(self, [](const agent::DiscoveryGoal& g) {
    // The unsigned 64-bit conversion keeps the top of the range positive: 2^64-1 reads back as
    // 18446744073709551615, not -1.
    return PyLong_FromUnsignedLongLong(g.archive_width);
  });
}
PyObject* discovery_goal_max_idle_rounds(PyObject* self, void*) {
  return discovery_goal_get(self, [](const agent::DiscoveryGoal& g) {
    // A 32-bit value fits in unsigned long on every platform, even where that type has only 32
    // bits.
    return PyLong_FromUnsignedLong(g.max_idle_rounds);
  });
}
PyObject* discovery_goal_max_mints(PyObject* self, void*) {
  return discovery_goal_get(self, [](const agent::DiscoveryGoal& g) {
    return PyLong_FromUnsignedLong(g.max_mints);
  });
}

const GetterSpec kDiscoveryGoalGetters[] = {
    {.name = "goal", .get = discovery_goal_goal},
    {.name = "kind", .get = discovery_goal_kind},
    {.name = "baseline_score", .get = discovery_goal_baseline_score},
    {.name = "archive_width", .get = discovery_goal_archive_width},
    {.name = "max_idle_rounds", .get = discovery_goal_max_idle_rounds},
    {.name = "max_mints", .get = discovery_goal_max_mints},
};

const ClassSpec kDiscoveryGoalSpec = {
    .name = "DiscoveryGoal",
    .doc = "Configures a discovery search: a goal seed, the kind to mint, and the\nbaseline/convergence bounds.",
    .constructor = discovery_goal_new,
    .constructor_params = kDiscoveryGoalParams,
    .getters = kDiscoveryGoalGetters,
};

// ---- DiscoveryReport --------------------------------------------------------

template <class F>
PyObject* discovery_report_get(PyObject* self, F&& f) {
  return with_shared<PyDiscoveryReport>(self, [&](PyDiscoveryReport& r) { return f(r.report); });
}

// Ids keep their bits but read as signed: 7 stays 7, while 2^64-1 becomes -1.
PyObject* atom_id(std::uint64_t id) { return PyLong_FromLongLong(static_cast<std::int64_t>(id)); }

using DiscoveryReport = agent::DiscoveryReport;

PyObject* discovery_report_best_score(PyObject* self, void*) {
  return discovery_report_get(self, [](const DiscoveryReport& r) {
    return PyFloat_FromDouble(r.best_score);
  });
}
PyObject* discovery_report_best_artifact(PyObject* self, void*) {
  return discovery_report_get(self, [](const DiscoveryReport& r) -> PyObject* {
    // An empty optional means there is no artifact and reads as None.
    if (!r.best_artifact) Py_RETURN_NONE;
    return py_json_from_value(*r.best_artifact);
  });
}
PyObject* discovery_report_verified(PyObject* self, void*) {
  return discovery_report_get(self, [](const DiscoveryReport& r) -> PyObject* {
    if (!r.verified) Py_RETURN_NONE;
    return atom_id(*r.verified);
  });
}
PyObject* discovery_report_minted(PyObject* self, void*) {
  return discovery_report_get(self, [](const DiscoveryReport& r) -> PyObject* {
    // The vector owns one reference to each int until the list takes them over.
    std::vector<PyObject*> ids;
    ids.reserve(r.minted.size());
    for (std::uint64_t id : r.minted) {
      PyObject* o = atom_id(id);
      if (o == nullptr) {
        // Releases the ints made so far, which would leak if one conversion failed midway.
        for (PyObject* done : ids) Py_DECREF(done);
        return nullptr;
      }
      ids.push_back(o);
    }
    return py_list_from_objects(std::move(ids));
  });
}
// One getter body serves all the counters: the member pointer is a template argument, so each
// table entry names its field and gets its own function with the plain getter signature.
template <auto Field>
PyObject* discovery_report_count(PyObject* self, void*) {
  return discovery_report_get(self, [](const DiscoveryReport& r) {
    return PyLong_FromUnsignedLongLong(r.*Field);
  });
}
PyObject* discovery_report_best_valid_score(PyObject* self, void*) {
  return discovery_report_get(self, [](const DiscoveryReport& r) {
    return PyFloat_FromDouble(r.best_valid_score);
  });
}
PyObject* discovery_report_sample_reject_reason(PyObject* self, void*) {
  return discovery_report_get(self, [](const DiscoveryReport& r) -> PyObject* {
    if (!r.sample_reject_reason) Py_RETURN_NONE;
    return py_text(*r.sample_reject_reason);
  });
}
PyObject* discovery_report_terminated_by(PyObject* self, void*) {
  return discovery_report_get(self, [](const DiscoveryReport& r) {
    // Reads the same `terminated` field as the budget_exceeded getter, so both attributes describe
    // one and the same ending.
    return terminated_by_object(r.terminated);
  });
}
PyObject* discovery_report_budget_exceeded(PyObject* self, void*) {
  return discovery_report_get(self, [](const DiscoveryReport& r) {
    return budget_exceeded_object(r.terminated);
  });
}
PyObject* discovery_report_chain_valid(PyObject* self, void*) {
  return discovery_report_get(self, [](const DiscoveryReport& r) { return bool_object(r.chain_valid); });
}

const GetterSpec kDiscoveryReportGetters[] = {
    {.name = "best_score", .get = discovery_report_best_score},
    {.name = "best_artifact", .get = discovery_report_best_artifact},
    {.name = "verified", .get = discovery_report_verified},
    {.name = "minted", .get = discovery_report_minted},
    {.name = "proposals", .get = discovery_report_count<&DiscoveryReport::proposals>},
    {.name = "checker_calls", .get = discovery_report_count<&DiscoveryReport::checker_calls>},
    {.name = "best_valid_score", .get = discovery_report_best_valid_score},
    {.name = "valid_candidates", .get = discovery_report_count<&DiscoveryReport::valid_candidates>},
    {.name = "sample_reject_reason", .get = discovery_report_sample_reject_reason},
    {.name = "barren_rounds", .get = discovery_report_count<&DiscoveryReport::barren_rounds>},
    {.name = "cross_check_failures", .get = discovery_report_count<&DiscoveryReport::cross_check_failures>},
    {.name = "terminated_by", .get = discovery_report_terminated_by},
    {.name = "budget_exceeded", .get = discovery_report_budget_exceeded},
    {.name = "chain_valid", .get = discovery_report_chain_valid},
};

// No constructor or parameter list is given here, in contrast to DiscoveryGoal.
const ClassSpec kDiscoveryReportSpec = {
    .name = "DiscoveryReport",
    .doc = "The outcome of `Agent.run_discovery`.",
    .getters = kDiscoveryReportGetters,
};

}  // namespace

// Both class objects stand below their specs because statics in one file are initialised from top
// to bottom, so each spec is ready when it is used.
PyClass<PyDiscoveryGoal> discovery_goal_class{kDiscoveryGoalSpec};
PyClass<PyDiscoveryReport> discovery_report_class{kDiscoveryReportSpec};

// Lower-casing comes first, so "Lemma" is accepted. On failure the parser's own message becomes
// the ValueError and `out` is left unchanged.
bool verified_kind_from_str(std::string_view text, agent::VerifiedKind& out) {
  auto kind = agent::parse_verified_kind(ascii_lowered(text));
  if (!kind.ok()) {
    PyErr_SetString(PyExc_ValueError, kind.error().c_str());
    return false;
  }
  out = *kind;
  return true;
}

}  // namespace viduvurar::python
