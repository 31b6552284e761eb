#include "python/agent/callback_guard.hpp"

#include "python/binding/errors.hpp"

namespace viduvurar::python {

PythonFailure take_python_failure() {
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return {};
  PythonFailure out;
  out.text = exception_display(exc);
  out.exception = PyRef(exc);
  return out;
}

bool callback_refused() noexcept {
  // A thread holding the lock is inside the interpreter already.
  if (PyThreadState_GetUnchecked() != nullptr) return false;
  return Py_IsFinalizing() || must_not_take_gil();
}

}  // namespace viduvurar::python
