/*
 * Lets a Python object propose candidates for the search. propose builds a context dict, wraps the
 * search's completion channel in a temporary completer, calls the object and converts its answer,
 * all inside one guarded callback. References are released by hand, and a null return from a
 * helper means a Python exception is pending, which must be turned into failure text before the
 * callback ends. proposal_operator_from_py decides at installation whether an object is wrapped
 * this way or the built-in operator takes its place.
 */
#include "python/agent/py_proposer.hpp"

#include "agent/propose/llm_proposer.hpp"
#include "python/agent/callback_guard.hpp"
#include "python/agent/completer_class.hpp"
#include "python/agent/goal_dict.hpp"
#include "python/agent/llm_proposer_class.hpp"
#include "python/binding/build.hpp"
#include "python/binding/errors.hpp"
#include "python/sql/json_bridge.hpp"

namespace viduvurar::python {
namespace {

using agent::Candidate;
using agent::ProposalError;
using Proposed = Result<std::vector<Candidate>, ProposalError>;

constexpr const char* kOrigin = "python-proposed";

// Call only with a Python exception pending and the lock held: the exception is taken out of the
// interpreter and just its text is kept.
ProposalError proposer_python_failure() { return ProposalError::operator_failure(take_python_failure().text); }

// Builds one dict per archive entry, in archive order; null with the exception set if one of them
// fails.
PyObject* elites_to_py(const std::vector<agent::ArchiveEntry>& archive) {
  std::vector<PyObject*> items;
  items.reserve(archive.size());
  for (const agent::ArchiveEntry& e : archive) {
    PyObject* item = DictBuilder()
                         .i64("atom", static_cast<std::int64_t>(e.atom_id))
                         .object("artifact", py_json_from_value(e.artifact))
                         .f64("score", e.score)
                         .finish();
    if (item == nullptr) {
      // The vector holds raw owned references that nothing else would release. If the third entry
      // fails, the two dicts built before it are dropped here.
      for (PyObject* o : items) Py_DECREF(o);
      return nullptr;
    }
    items.push_back(item);
  }
  return py_list_from_objects(std::move(items));
}

// The context dict, or nullptr with the exception set.
PyObject* context_to_py(const agent::ProposalContext& context) {
  return DictBuilder()
      .object("goal", goal_to_py_dict(context.goal))
      .object("elites", elites_to_py(context.archive))
      .text("system", context.prompt.text)
      .finish();
}

// Calls obj.propose(ctx, completer); the completer is detached before this
// returns, whatever happened.
PyObject* call_propose(PyObject* obj, const agent::ProposalContext& context, agent::Completer& channel) {
  PyObject* ctx = context_to_py(context);
  if (ctx == nullptr) return nullptr;
  PyObject* completer = new_completer(channel);
  if (completer == nullptr) {
    Py_DECREF(ctx);
    return nullptr;
  }
  PyObject* result = PyObject_CallMethod(obj, "propose", "OO", ctx, completer);
  Py_DECREF(ctx);
  // The release below drops only this function's reference, and Python code may have stored
  // another. Detaching first cuts such a stored handle off from `channel`, which belongs to the
  // caller.
  detach_completer(completer);
  Py_DECREF(completer);
  return result;
}

// The candidates of an answer; takes over `answer`.
Proposed read_answer(PyObject* answer) {
  // The lambda gives every early return a common exit, so `answer` is released exactly once below.
  auto result = [&]() -> Proposed {
    // The PySequence_Fast macros used below are valid only on a list or a tuple, so this check
    // must come before them.
    if (!PyList_Check(answer) && !PyTuple_Check(answer)) {
      return Err{ProposalError::operator_failure("ValueError: propose() must return a list of candidate artifacts")};
    }
    std::vector<Candidate> candidates;
    candidates.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(answer)));
    // The size is read again each time: json.dumps may run code that changes the list.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(answer); ++i) {
      // The macro yields a borrowed item, and Python code run by the conversion could remove it
      // from the list, so a reference is held until the conversion is done.
      PyObject* item = Py_NewRef(PySequence_Fast_GET_ITEM(answer, i));
      Candidate c;
      const bool ok = py_json_to_value(item, c.artifact);
      Py_DECREF(item);
      if (!ok) return Err{proposer_python_failure()};
      c.provenance = kOrigin;
      candidates.push_back(std::move(c));
    }
    return candidates;
  }();
  Py_DECREF(answer);
  return result;
}

}  // namespace

Proposed PyProposer::propose(const agent::ProposalContext& context, agent::Completer& completer) {
  return guarded_callback(
      [&]() -> Proposed {
        PyObject* answer = call_propose(object_.get(), context, completer);
        // Building the context, making the completer and the Python call itself all report failure
        // as null with an exception pending, so one conversion covers the three.
        if (answer == nullptr) return Err{proposer_python_failure()};
        return read_answer(answer);
      },
      []() -> Proposed {
        return Err{ProposalError::operator_failure(
            "the Python interpreter is finalizing; the proposal operator cannot be called")};
      });
}

Proposed PyProposer::repair(const agent::ProposalContext&, const agent::RejectedCandidate&, agent::Completer&) {
  // An empty list is a success without candidates, not an error.
  return std::vector<Candidate>{};
}

bool proposal_operator_from_py(PyObject* obj, std::shared_ptr<agent::ProposalOperator>& out) {
  if (llm_proposer_class.check(obj)) {
    // The borrow keeps the settings from being changed while they are read. It ends with this
    // block, since the operator works on its own copy afterwards.
    BorrowScope borrow(instance_borrow<PyLlmProposer>(obj), Borrow::Shared);
    if (!borrow.ok()) {
      borrow.raise_conflict();
      return false;
    }
    out = std::make_shared<agent::LlmProposer>(instance_value<PyLlmProposer>(obj).options);
    return true;
  }
  // check() can answer false because it failed, not only because the type differs. Without this
  // test such an object would be wrapped as a plain Python proposer with an exception still
  // pending.
  if (PyErr_Occurred()) return false;
  out = std::make_shared<PyProposer>(PyRef::borrow(obj));
  return true;
}

}  // namespace viduvurar::python
