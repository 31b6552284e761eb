// The Python ToolRegistry class: the tools a caller assembles for an Agent.
//
// Invariants:
// - The object holds one engine registry; the methods that add a tool take
//   the exclusive borrow, the readers the shared one, all with the
//   interpreter lock held. A failing call changes nothing.
// - An Agent built with the registry moves every tool out of it (leaving it
//   empty and usable): `take_registry_tools`.
// - Built-in tools that need a file system path canonicalise it when they
//   are added; a refusal is OperationalError "tool {name} failed: {text}".
#pragma once

#include <Python.h>

#include "agent/tools/registry.hpp"
#include "python/binding/object.hpp"

namespace viduvurar::python {

struct PyToolRegistry {
  agent::ToolRegistry registry;
};

extern PyClass<PyToolRegistry> tool_registry_class;

}  // namespace viduvurar::python
