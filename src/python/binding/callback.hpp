// Calls back into Python from engine code: the adapters that let the
// engine use caller-supplied Python objects (embedders, rerankers, models,
// tools) run their Python call through `call_back_into_python`.
//
// The engine calls an adapter on whatever thread runs its operation, with
// the interpreter lock released by the binding method that started the
// operation (or still held, when that method keeps it). The guard takes the
// lock for the callback only, not a second time when the thread already
// holds it, and gives it back before returning to the engine.
//
// A thread that does not hold the lock must not try to take it from a
// finalizing interpreter (gil.hpp): the guard then runs nothing and answers
// `on_finalizing()`, which the adapter turns into its own failure, so the
// engine operation fails and rolls back.
#pragma once

#include <Python.h>

#include <type_traits>

#include "python/binding/gil.hpp"

namespace viduvurar::python {

template <class Call, class OnFinalizing>
auto call_back_into_python(Call&& call, OnFinalizing&& on_finalizing) -> std::invoke_result_t<Call&> {
  if (PyThreadState_GetUnchecked() == nullptr && must_not_take_gil()) return on_finalizing();
  AcquireGil gil;
  return call();
}

}  // namespace viduvurar::python
