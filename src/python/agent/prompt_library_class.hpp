// The Python PromptLibrary class: versioned overrides of the loop's system
// prompts, set one by one or loaded from the "prompt" atoms of a region.
//
// Invariants:
// - A plain in-memory value: nothing is written to a region; an
//   AgentConfig given the library copies its overrides.
// - `set` takes the exclusive borrow, the readers the shared one; a failed
//   `set` leaves the library unchanged.
// - `from_region` reads the region once, with the interpreter lock released
//   (the store may need a Python embedder's lock meanwhile).
#pragma once

#include <Python.h>

#include "agent/agent/prompts.hpp"
#include "python/binding/object.hpp"

namespace viduvurar::python {

struct PyPromptLibrary {
  agent::PromptLibrary library;
};

extern PyClass<PyPromptLibrary> prompt_library_class;

}  // namespace viduvurar::python
