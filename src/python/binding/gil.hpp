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
// thread that CPython ends anyway (it was waiting for the lock, or inside
// Python, when finalization began) is parked where that unwinding meets
// ReleaseGil's destructor (after the engine's own locks were released on
// the way) or the call guard (object.hpp), never unwound into a noexcept
// frame. And the
// process's exit waits briefly for engine work still running on such
// threads, so that it does not run on while the libraries it uses (OpenSSL)
// are torn down.
#pragma once

#include <Python.h>

#include <cxxabi.h>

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
// Counts engine work running without the interpreter lock (ReleaseGil's
// scope), which the process's exit waits for briefly (gil.cpp).
void engine_work_started() noexcept;
void engine_work_ended() noexcept;

// Releases the interpreter lock for the lifetime of the scope.
class ReleaseGil {
 public:
  ReleaseGil() noexcept : state_(PyEval_SaveThread()) { engine_work_started(); }
  ~ReleaseGil() {
    engine_work_ended();
    if (must_not_take_gil()) park_for_exit();
    // Finalization may begin while this thread waits for the lock; CPython
    // then ends the thread from inside the wait.
    try {
      PyEval_RestoreThread(state_);
    } catch (abi::__forced_unwind&) {
      park_for_exit();
    }
  }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

// Takes the interpreter lock (from any thread) for the lifetime of the scope.
class AcquireGil {
 public:
  // Not noexcept: CPython may end the thread inside PyGILState_Ensure, and
  // that unwinding must reach ReleaseGil's destructor, which parks it.
  AcquireGil() : state_(PyGILState_Ensure()) {}
  ~AcquireGil() {
    // No thread state attached here means CPython is ending this thread:
    // nothing to give back; the unwinding goes on (releasing the engine's
    // locks) to ReleaseGil's destructor, which parks the thread.
    if (PyThreadState_GetUnchecked() == nullptr) return;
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
