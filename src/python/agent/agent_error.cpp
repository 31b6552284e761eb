/*
 * Turns a failed agent run into a pending Python exception. Most of the code serves one case, a
 * failure to persist LLM traces: the calls that were not stored are rendered as dicts and attached
 * to the AgentError, so that the caller can still recover them. Any other error is raised directly
 * from its kind and display text. The helpers return new references, or null with a Python error
 * set, and need the GIL, which the entry function takes.
 */
#include "python/agent/agent_error.hpp"

#include <fmt/format.h>

#include "python/agent/llm_dicts.hpp"
#include "python/binding/build.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"
#include "python/sql/json_bridge.hpp"

namespace viduvurar::python {

namespace {

// Tokens and cost are passed as absent when they are not known, so that an unknown amount cannot
// be mistaken for a measured 0.
PyObject* usage_dict(const agent::RunUsage& u) {
  return DictBuilder()
      .u64("steps", std::uint64_t{u.steps})
      .u64("tokens", u.tokens_known ? std::optional<std::uint64_t>(u.tokens) : std::nullopt)
      .u64("wall_secs", u.wall_secs)
      .f64("cost_usd", u.cost_known ? std::optional<double>(u.cost_usd) : std::nullopt)
      .u64("proposals", std::uint64_t{u.proposals})
      .u64("checker_calls", std::uint64_t{u.checker_calls})
      .finish();
}

// The client and prompt dicts go through the JSON bridge, so their keys
// come out in byte order.
PyObject* client_dict(const llm::WireProfile& client) {
  sql::JsonValue o = sql::JsonValue::object();
  o.set("provider", sql::JsonValue::string(client.provider));
  o.set("endpoint_sha256", sql::JsonValue::string(client.endpoint_digest));
  o.set("wire_defaults_sha256", sql::JsonValue::string(client.wire_digest));
  return py_json_from_value(o);
}

PyObject* prompt_dict(const agent::ResolvedPrompt& prompt) {
  sql::JsonValue o = sql::JsonValue::object();
  o.set("id", sql::JsonValue::string(std::string(agent::prompt_id_name(prompt.id))));
  o.set("version", sql::JsonValue::number(std::to_string(prompt.version)));
  o.set("text", sql::JsonValue::string(prompt.text));
  o.set("hash", sql::JsonValue::string(prompt.digest));
  o.set("source", sql::JsonValue::string(prompt.overridden ? "override" : "shipped_default"));
  return py_json_from_value(o);
}

// `kind` tells the reader which other key to expect: "response" or "error", never both.
PyObject* outcome_dict(const Result<llm::CompletionResponse, llm::LlmError>& outcome) {
  if (outcome.ok()) return DictBuilder().text("kind", "response").object("response", llm_response_to_py(*outcome)).finish();
  return DictBuilder().text("kind", "error").object("error", llm_error_to_py_dict(outcome.error())).finish();
}

PyObject* call_dict(const agent::RetainedTrace& call) {
  const agent::LlmCallRecord& r = call.record;
  return DictBuilder()
      .object("request", llm_request_to_py(r.request, r.model_id))
      .text("request_hash", call.request_hash)
      .text("model_id", r.model_id)
      .object("client", client_dict(r.client))
      .object("prompt", prompt_dict(call.prompt))
      .u64("attempt", std::uint64_t{r.attempt})
      .object("outcome", outcome_dict(r.outcome))
      .finish();
}

// Builds and raises the AgentError of a trace persistence failure; the lock is held.
PyObject* raise_trace_failure(const agent::TracePersistenceFailure& failure) {
  // With 3 confirmed and 2 retained calls this reads "failed to persist LLM traces (3 confirmed; 2
  // retained)".
  const std::string message = fmt::format("failed to persist LLM traces ({} confirmed; {} retained)", failure.confirmed,
                                          failure.retained.size());
  std::vector<PyObject*> calls;
  calls.reserve(failure.retained.size());
  for (const agent::RetainedTrace& call : failure.retained) {
    PyObject* d = call_dict(call);
    if (d == nullptr) {
      // The vector holds plain owned pointers, so the dicts built so far must be released by hand.
      // The error of the failed dict stays set and is raised in place of the AgentError.
      for (PyObject* c : calls) Py_DECREF(c);
      return nullptr;
    }
    calls.push_back(d);
  }
  PyObject* recovery = DictBuilder()
                           .object("usage", usage_dict(failure.usage))
                           .u64("confirmed_persisted", std::uint64_t{failure.confirmed})
                           .object("calls", py_list_from_objects(std::move(calls)))
                           .finish();
  if (recovery == nullptr) return nullptr;

  // The exception instances: the AgentError and its storage error.
  raise(raise_kind(ErrorKind::Agent, message));
  // Takes the exception out as an owned object and clears the error indicator. That allows the
  // second exception to be raised and taken the same way, and attributes to be set with no error
  // pending.
  PyObject* exc = PyErr_GetRaisedException();
  raise(raise_kind(failure.cause.error_kind(), failure.cause.display()));
  PyObject* storage = PyErr_GetRaisedException();
  // The chain stops at the first failure, so no attribute is set on a null object. If setting one
  // fails, that error remains pending and the AgentError is dropped.
  bool ok = exc != nullptr && storage != nullptr && PyObject_SetAttrString(exc, "recovery", recovery) == 0 &&
            PyObject_SetAttrString(exc, "storage_error", storage) == 0;
  // Setting an attribute takes its own reference, so these two are released on both paths.
  Py_DECREF(recovery);
  Py_XDECREF(storage);
  if (!ok) {
    Py_XDECREF(exc);
    return nullptr;
  }
  // Hands over the reference to exc, which must not be released afterwards. The null return is the
  // usual sign of a pending exception, so callers can return it as it is.
  PyErr_SetRaisedException(exc);
  return nullptr;
}

}  // namespace

// Returns null in both cases, which lets a method pass the result straight back to Python, as
// agent_run does.
PyObject* agent_error_to_py(agent::AgentError&& error) {
  AcquireGil gil;  // takes the lock only when this thread does not hold it
  const agent::TracePersistenceFailure* failure = error.trace_persistence();
  if (failure == nullptr) return raise(raise_kind(error.error_kind(), error.display()));
  return raise_trace_failure(*failure);
}

}  // namespace viduvurar::python
