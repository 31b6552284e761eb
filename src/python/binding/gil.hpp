// Interpreter-lock scopes. Engine work runs with the lock released; calls
// back into Python objects take it again for the call only.
//
// Once the interpreter finalizes, CPython ends every thread but the
// finalizing one that tries to take the lock (pthread_exit), which would
// unwind through C++ frames that cannot be unwound (noexcept ones, the
// call guard's catch-all) and abort the process. Only daemon threads can be
// there (the others are joined first). Such a thread never tries: leaving
// engine work it waits for the process to exit instead (`park_for_exit`),
// and a callback it would make into Python is refused (callback.hpp). A
// thread already inside Python when finalization starts is ended by CPython
// itself; the unwinding stops in AcquireGil's destructor, which parks it.
#pragma once

#include <Python.h>

#include <mutex>

namespace viduvurar::python {

// Records the interpreter's main thread (module initialization calls it;
// threading.main_thread() names it whatever thread imports the module).
// Returns 0, or -1 with the error set.
int remember_main_thread();
// True when the interpreter is finalizing and the calling thread is not the
// main thread: taking the interpreter lock would end the thread.
bool must_not_take_gil() noexcept;
// Blocks the calling thread until the process exits.
[[noreturn]] void park_for_exit() noexcept;

// Releases the interpreter lock for the lifetime of the scope.
class ReleaseGil {
 public:
  ReleaseGil() noexcept : state_(PyEval_SaveThread()) {}
  ~ReleaseGil() {
    if (must_not_take_gil()) park_for_exit();
    PyEval_RestoreThread(state_);
  }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

// Takes the interpreter lock (from any thread) for the lifetime of the scope.
class AcquireGil {
 public:
  AcquireGil() noexcept : state_(PyGILState_Ensure()) {}
  ~AcquireGil() {
    // No thread state attached here means CPython is ending this thread.
    if (PyThreadState_GetUnchecked() == nullptr) park_for_exit();
    PyGILState_Release(state_);
  }
  AcquireGil(const AcquireGil&) = delete;
  AcquireGil& operator=(const AcquireGil&) = delete;

 private:
  PyGILState_STATE state_;
};

// Locks `m`; when another thread holds it, waits with the interpreter lock
// released so that the holder can take the interpreter lock meanwhile.
inline std::unique_lock<std::mutex> lock_releasing_gil(std::mutex& m) {
  std::unique_lock<std::mutex> lock(m, std::try_to_lock);
  if (!lock.owns_lock()) {
    ReleaseGil released;
    lock.lock();
  }
  return lock;
}

}  // namespace viduvurar::python
