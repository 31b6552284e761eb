// The body of `Agent.run_discovery`: one discovery search on an agent, run
// with the interpreter lock released, its outcome a new DiscoveryReport.
//
// The Agent class calls it with the Agent's shared borrow held for the whole
// call. In order: `goal` must be a DiscoveryGoal (else TypeError naming
// `goal`, before anything else); its shared borrow is taken and held to the
// end and its settings copied; the lock is released and `search` runs on
// the copy; the lock is taken again; `raise_model_failure` (when given) may
// raise the first exception a Python language model raised during the
// search, which then supersedes the search's own outcome; otherwise a
// failure is raised as the run's exception (AgentError, LlmError or the
// belief graph's mapping) and a success becomes the report.
#pragma once

#include <Python.h>

#include <functional>

#include "agent/agent/discovery.hpp"

namespace viduvurar::python {

// The engine side of one search, called without the interpreter lock.
using DiscoverySearch =
    std::function<Result<agent::DiscoveryReport, agent::AgentError>(const agent::DiscoveryGoal& goal)>;

// Called with the interpreter lock held once the search has ended, either
// way: raises the kept exception of a Python language model (LlmError "llm
// backend error: {}", the exception as its __cause__) and returns true, or
// returns false when there is none.
using RaiseModelFailure = std::function<bool()>;

// A new DiscoveryReport, or nullptr with the exception set.
PyObject* run_discovery_call(PyObject* goal, const DiscoverySearch& search,
                             const RaiseModelFailure& raise_model_failure = {});

}  // namespace viduvurar::python
