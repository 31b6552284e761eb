// The Python LLMClient class: a handle on one of the engine's ready-made
// language-model clients (a provider, the mock, or a replay client).
//
// Invariants:
// - `client` is never null and never changes; every call takes a new shared
//   reference for its duration, so the engine client outlives any call,
//   `LLMClient` or `Agent` that holds it.
// - `replay` is set only for objects made by `LLMClient.replay`, and points
//   at the same object as `client` (kept to read its miss counter).
// - There is no constructor: instances come from the static methods.
#pragma once

#include <Python.h>

#include <memory>

#include "agent/graph/replay_client.hpp"
#include "llm/completion.hpp"
#include "python/binding/object.hpp"

namespace viduvurar::python {

struct PyLlmClient {
  llm::LlmClientHandle client;
  std::shared_ptr<const agent::ReplayClient> replay;
};

extern PyClass<PyLlmClient> llm_client_class;

}  // namespace viduvurar::python
