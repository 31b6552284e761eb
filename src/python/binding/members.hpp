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

// An attribute write: converts `value` first (a failure carries the note
// "while processing 'value'"), then `store(value, converted)` under an
// exclusive borrow. Returns 0, or -1 with the exception set.
template <class T, class V, class Convert, class Store>
int write_attribute(PyObject* self, PyObject* value, Convert&& convert, Store&& store) noexcept {
  PyObject* done = guarded([&]() -> PyObject* {
    V converted{};
    if (!convert_arg("value", value, converted, convert)) return nullptr;
    BorrowScope borrow(instance_borrow<T>(self), Borrow::Exclusive);
    if (!borrow.ok()) return borrow.raise_conflict();
    store(instance_value<T>(self), std::move(converted));
    return Py_NewRef(Py_None);
  });
  if (done == nullptr) return -1;
  Py_DECREF(done);
  return 0;
}

// A member of a thread-pinned class (pinned.hpp): refused on any thread but
// the creating one, then `f(value)` under the borrow.
template <class T, class F>
PyObject* with_pinned(PyObject* self, Borrow kind, F&& f) noexcept {
  return guarded([&]() -> PyObject* {
    Pinned<T>& pinned = instance_value<Pinned<T>>(self);
    if (!pinned.on_owner_thread()) return raise_pinned_call(Pinned<T>::internal_name());
    BorrowScope borrow(instance_borrow<Pinned<T>>(self), kind);
    if (!borrow.ok()) return borrow.raise_conflict();
    return f(pinned.value);
  });
}

inline PyCFunction as_cfunction(FastMethod m) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m));
}

inline PyObject* bool_object(bool b) { return Py_NewRef(b ? Py_True : Py_False); }

}  // namespace viduvurar::python
