// The one way the agent's adapters (language model, tool, verifier,
// proposal operator) call back into caller-supplied Python objects.
//
// The engine calls an adapter on whatever thread runs the agent, normally
// with the interpreter lock released by `Agent.run`, sometimes with it held
// (a binding method that keeps the lock). `guarded_callback` takes the lock
// for the callback only, not a second time when the thread holds it, and
// gives it back on every path out, leaving no exception pending.
//
// A failed Python call is taken out of the interpreter with
// `take_python_failure`: its display line "{qualified type}: {str}" (what
// the engine sees) and the exception object itself, which an adapter may
// keep to re-raise once the run is back in Python.
//
// While the interpreter finalizes, or the process has begun to exit, a
// thread without the lock takes nothing and runs nothing: the guard answers
// `on_finalizing()`, which each adapter turns into its own failure (a
// backend error, the token estimate, a tool error, an error text).
#pragma once

#include <Python.h>

#include <string>
#include <type_traits>

#include "python/binding/gil.hpp"
#include "python/binding/py_ref.hpp"

namespace viduvurar::python {

// A Python exception taken out of the interpreter.
struct PythonFailure {
  std::string text;   // "{qualified type}: {str}"
  PyRef exception;    // the exception object; empty when nothing was pending
};

// Takes the pending exception (the lock held). Leaves none pending.
PythonFailure take_python_failure();

// Whether a callback on this thread must not touch the interpreter now.
bool callback_refused() noexcept;

// Runs `call()` with the interpreter lock held for its duration and returns
// its result; `on_finalizing()` instead when `callback_refused()`.
template <class Call, class OnFinalizing>
auto guarded_callback(Call&& call, OnFinalizing&& on_finalizing) -> std::invoke_result_t<Call&> {
  if (callback_refused()) return on_finalizing();
  AcquireGil gil;
  struct ClearPending {
    ~ClearPending() {
      if (PyThreadState_GetUnchecked() != nullptr && PyErr_Occurred()) PyErr_Clear();
    }
  } clear_pending;
  return call();
}

}  // namespace viduvurar::python
