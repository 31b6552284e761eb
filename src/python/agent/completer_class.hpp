// The Python Completer class: the language-model channel a Python proposal
// operator gets for one `propose` call of a discovery search.
//
// Invariants:
// - `channel` points at the search's budget-guarded completer while the
//   `propose` call that made the object runs, and is null from the moment
//   that call returns (`detach_completer`); a cleared object stays a valid
//   Python object whose `complete` raises ProgrammingError.
// - Instances are pinned to the thread that made them, the search's thread:
//   `complete` on another thread fails with the panic exception before it
//   reads anything, so the channel is only ever used on its own thread, and
//   an instance dropped elsewhere leaks its (plain) value.
// - `complete` holds the exclusive borrow for the whole call and runs the
//   completion with the interpreter lock released; a nested call on the
//   same object fails "Already borrowed".
// - There is no constructor: only the proposal-operator adapter makes them.
#pragma once

#include <Python.h>

#include "agent/agent/completer.hpp"
#include "python/binding/object.hpp"

namespace viduvurar::python {

struct CompleterChannel {
  static constexpr const char* kInternalName = "viduvurar::python::Completer";
  agent::Completer* channel = nullptr;
};

extern PyClass<Pinned<CompleterChannel>> completer_class;

// A new Completer over `channel` on the calling thread, or nullptr with the
// exception set.
PyObject* new_completer(agent::Completer& channel);
// Clears the channel of a Completer made by `new_completer`.
void detach_completer(PyObject* completer) noexcept;

}  // namespace viduvurar::python
