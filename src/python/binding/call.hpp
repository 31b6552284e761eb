// The engine-call helper every member of a module class goes through: it
// takes the receiver's borrow, runs the member's checks (the thread check,
// reading what it needs from the instance) with the interpreter lock held,
// runs the engine work with the lock released, turns an engine error into
// its mapped exception, and builds the Python result with the lock held
// again, all inside the call guard.
#pragma once

#include <Python.h>

#include <type_traits>
#include <utility>

#include "common/result.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/object.hpp"
#include "python/binding/py_ref.hpp"

namespace viduvurar::python {

// Whether the engine work runs with the interpreter lock released.
enum class Gil : bool { Release, Hold };

// Empties the queue of references released without the lock (py_ref.hpp)
// when it goes out of scope, the lock held.
struct DrainReleasedOnExit {
  DrainReleasedOnExit() = default;
  DrainReleasedOnExit(const DrainReleasedOnExit&) = delete;
  DrainReleasedOnExit& operator=(const DrainReleasedOnExit&) = delete;
  ~DrainReleasedOnExit() { drain_released(); }
};

// Runs `work()` with the interpreter lock released and returns its result;
// the references dropped meanwhile are released once the lock is back.
template <class Work>
auto run_without_gil(Work&& work) -> std::invoke_result_t<Work&> {
  DrainReleasedOnExit drain;
  ReleaseGil released;
  return work();
}

// Runs `work()` (returning Result<R, E> for an engine error type E, or a
// plain value) with the lock released or held, then `build(R&&)` (or
// `build()` for a void result) with the lock held. Inside the call guard.
// After work done without the lock, the references that engine code
// dropped meanwhile are released (no engine lock is held at that point).
template <class Work, class Build>
PyObject* run_engine(Gil gil, Work&& work, Build&& build) {
  using Out = std::invoke_result_t<Work&>;
  auto run = [&]() -> Out {
    if (gil == Gil::Hold) return work();
    DrainReleasedOnExit drain;  // destroyed after `released` has taken the lock back
    ReleaseGil released;
    return work();
  };
  if constexpr (requires(Out o) {
                  o.ok();
                  o.error();
                }) {
    Out out = run();
    if (!out.ok()) return raise_error(out.error());
    if constexpr (std::is_void_v<decltype(out.value())>) {
      return build();
    } else {
      return build(std::move(out).value());
    }
  } else if constexpr (std::is_void_v<Out>) {
    run();
    return build();
  } else {
    return build(run());
  }
}

// One member call on an instance of T: borrow, `prepare(value)` with the
// lock held (returns Result<Context, PendingError>: an error refuses the
// call), `work(context)` under `gil`, `build(context, result)` with the lock
// held. The borrow is held throughout, also while the lock is released.
template <class T, class Prepare, class Work, class Build>
PyObject* engine_call(PyObject* self, Borrow borrow, Gil gil, Prepare&& prepare, Work&& work,
                      Build&& build) noexcept {
  return guarded([&]() -> PyObject* {
    BorrowScope scope(instance_borrow<T>(self), borrow);
    if (!scope.ok()) return scope.raise_conflict();
    auto prepared = prepare(instance_value<T>(self));
    if (!prepared.ok()) return raise(std::move(prepared).error());
    auto& context = prepared.value();
    return run_engine(
        gil, [&]() { return work(context); },
        [&](auto&&... result) { return build(context, std::forward<decltype(result)>(result)...); });
  });
}

}  // namespace viduvurar::python
