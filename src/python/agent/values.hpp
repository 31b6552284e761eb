// The agent's value classes: AgentBudget (hard caps, read-only after
// construction), AgentReport (the outcome of a run, made only by the
// engine side) and AgentConfig (tuning, the one class of the module with
// writable attributes).
//
// Invariants:
// - None of them touches the database, a model or a tool: they are plain
//   records that an `Agent` copies when it is built.
// - AgentConfig's attribute writes convert the value first (a failure
//   carries the note "while processing 'value'") and then replace the field
//   under the exclusive borrow; a failed write or method leaves the record
//   unchanged. Deleting an attribute raises "property has no deleter".
// - Values held as 32-bit floats are rounded on the way in and read back
//   widened (0.1 reads 0.10000000149011612); NaN and infinities are kept.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "agent/agent/budget.hpp"
#include "agent/agent/config.hpp"
#include "python/binding/object.hpp"

namespace viduvurar::python {

struct PyAgentBudget {
  agent::AgentBudget budget;
};

struct PyAgentReport {
  std::optional<std::int64_t> goal_id;
  std::optional<std::string> final_answer;
  std::uint32_t tasks_done = 0;
  agent::Termination termination;
  bool chain_valid = false;
};

// The engine record; its seed may be None (no seed sent with the loop's
// requests).
struct PyAgentConfig {
  agent::AgentConfig config;
};

extern PyClass<PyAgentBudget> agent_budget_class;
extern PyClass<PyAgentReport> agent_report_class;
extern PyClass<PyAgentConfig> agent_config_class;

// The `terminated_by` and `budget_exceeded` attributes of a run's outcome
// (AgentReport, DiscoveryReport): the status text; the name of the cap that
// ended the run when the budget did, otherwise None.
PyObject* terminated_by_object(const agent::Termination& termination);
PyObject* budget_exceeded_object(const agent::Termination& termination);

// "AgentReport(terminated_by={}, tasks_done={}, chain_valid={})".
std::string agent_report_repr(const PyAgentReport& report);

}  // namespace viduvurar::python
