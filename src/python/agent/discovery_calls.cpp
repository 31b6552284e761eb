/*
 * Runs a discovery search for a Python caller and turns its outcome into either a report object or
 * one pending exception.
 */
#include "python/agent/discovery_calls.hpp"

#include "python/agent/agent_error.hpp"
#include "python/agent/discovery_values.hpp"
#include "python/binding/args.hpp"
#include "python/binding/call.hpp"

namespace viduvurar::python {

PyObject* run_discovery_call(PyObject* goal, const DiscoverySearch& search,
                             const RaiseModelFailure& raise_model_failure) {
  return guarded([&]() -> PyObject* {
    if (!discovery_goal_class.check(goal)) {
      // The type check can itself leave an exception; that one is kept, and the wrong-type error
      // is raised only when none is pending.
      if (!PyErr_Occurred()) raise_wrong_type(goal, "DiscoveryGoal");
      add_arg_note("goal");
      return nullptr;
    }
    // Held for the whole search: a copy is searched, the borrow only pins
    // the object against exclusive use meanwhile.
    BorrowScope borrow(instance_borrow<PyDiscoveryGoal>(goal), Borrow::Shared);
    if (!borrow.ok()) return borrow.raise_conflict();
    const agent::DiscoveryGoal settings = instance_value<PyDiscoveryGoal>(goal).goal;
    auto outcome = run_without_gil([&] { return search(settings); });
    // An empty std::function tests false, so the default argument skips this step. It comes before
    // the outcome is read because a kept model exception outranks even a successful search.
    if (raise_model_failure && raise_model_failure()) return nullptr;
    if (!outcome.ok()) return agent_error_to_py(std::move(outcome).error());
    return discovery_report_class.wrap(PyDiscoveryReport{std::move(outcome).value()});
  });
}

}  // namespace viduvurar::python
