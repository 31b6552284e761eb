/*
 * Reports thread-pinned values used on the wrong thread: a drop as an unraisable error, a call as
 * the panic exception.
 */
#include "python/binding/pinned.hpp"

#include "python/binding/errors.hpp"

namespace viduvurar::python {

void report_pinned_drop(const char* internal_name) noexcept {
  // A drop can happen while an exception is propagating, and PyErr_Format would overwrite it.
  PyObject* pending = PyErr_GetRaisedException();
  PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but is being dropped on another thread", internal_name);
  PyErr_WriteUnraisable(nullptr);
  PyErr_SetRaisedException(pending);
}

PyObject* raise_pinned_call(const char* internal_name) {
  PyErr_Format(panic_exception_type(), "%s is unsendable, but sent to another thread", internal_name);
  return nullptr;
}

}  // namespace viduvurar::python
