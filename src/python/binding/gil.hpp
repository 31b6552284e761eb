// Interpreter-lock scopes. Engine work runs with the lock released; calls
// back into Python objects take it again for the call only.
#pragma once

#include <Python.h>

#include <mutex>

namespace viduvurar::python {

// Releases the interpreter lock for the lifetime of the scope.
class ReleaseGil {
 public:
  ReleaseGil() noexcept : state_(PyEval_SaveThread()) {}
  ~ReleaseGil() { PyEval_RestoreThread(state_); }
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  PyThreadState* state_;
};

// Takes the interpreter lock (from any thread) for the lifetime of the scope.
class AcquireGil {
 public:
  AcquireGil() noexcept : state_(PyGILState_Ensure()) {}
  ~AcquireGil() { PyGILState_Release(state_); }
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
