// Helpers for writing member entry points of module classes.
#pragma once

#include <Python.h>

#include "python/binding/object.hpp"

namespace viduvurar::python {

// Runs `f(value)` under a shared borrow of the instance, inside the call guard.
template <class T, class F>
PyObject* with_shared(PyObject* self, F&& f) noexcept {
  return guarded([&]() -> PyObject* {
    BorrowScope borrow(instance_borrow<T>(self), Borrow::Shared);
    if (!borrow.ok()) return borrow.raise_conflict();
    return f(instance_value<T>(self));
  });
}

// Runs `f(value)` under an exclusive borrow of the instance, inside the call guard.
template <class T, class F>
PyObject* with_exclusive(PyObject* self, F&& f) noexcept {
  return guarded([&]() -> PyObject* {
    BorrowScope borrow(instance_borrow<T>(self), Borrow::Exclusive);
    if (!borrow.ok()) return borrow.raise_conflict();
    return f(instance_value<T>(self));
  });
}

inline PyCFunction as_cfunction(FastMethod m) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m));
}

inline PyObject* bool_object(bool b) { return Py_NewRef(b ? Py_True : Py_False); }

}  // namespace viduvurar::python
