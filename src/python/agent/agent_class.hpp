// The Python Agent class: one agent over one memory region.
//
// Invariants:
// - Everything is fixed at construction: the engine agent (its graph over
//   the region, language-model client, tools, copied budget and config)
//   never changes afterwards, so runs on several threads share it through
//   shared borrows without a lock of the object's own.
// - `engine` and `region` are what `graph()` builds a new BeliefGraph from:
//   the memory engine of the `Memory` given and the region name exactly as
//   passed.
// - A Python language model is a PyLlm inside `agent->client()`; a run
//   learns of the exceptions it raised through a ModelFailureCapture on the
//   run's thread (py_llm.hpp).
#pragma once

#include <Python.h>

#include <memory>
#include <string>

#include "agent/agent/agent.hpp"
#include "memory/engine.hpp"
#include "python/binding/object.hpp"

namespace viduvurar::python {

struct PyAgent {
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<memory::MemoryEngine> engine;
  std::string region;
};

extern PyClass<PyAgent> agent_class;

}  // namespace viduvurar::python
