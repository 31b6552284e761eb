// The exception of a failed agent run.
//
// Every failure but one becomes one exception by its kind and display text:
// belief-graph failures by the graph's mapping, a language-model failure
// LlmError, budget and free-text failures AgentError (its `recovery` and
// `storage_error` stay at the class's None). A failure to persist the run's
// language-model traces becomes an AgentError "failed to persist LLM traces
// ({} confirmed; {} retained)" carrying
//   recovery       {"usage": {"steps", "tokens", "wall_secs", "cost_usd",
//                   "proposals", "checker_calls"}, "confirmed_persisted": n,
//                   "calls": [one dict per retained call]}
//   storage_error  the graph error that stopped the recording, as an
//                  exception instance
// A call dict holds "request", "request_hash", "model_id", "client"
// {endpoint_sha256, provider, wire_defaults_sha256}, "prompt" {hash, id,
// source, text, version}, "attempt" and "outcome" ({"kind": "response",
// "response": ...} or {"kind": "error", "error": ...}), in that order.
// A Python failure while building the recovery record is raised instead.
#pragma once

#include <Python.h>

#include "agent/agent/error.hpp"

namespace viduvurar::python {

// Raises the run's error as its exception and returns nullptr. Takes the
// interpreter lock itself when the calling thread does not hold it, and
// leaves the caller's lock state as it was.
PyObject* agent_error_to_py(agent::AgentError&& error);

}  // namespace viduvurar::python
