// The exception hierarchy of the module and the pending-exception form that
// engine code builds without touching the interpreter.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "common/error_kind.hpp"

namespace viduvurar::python {

using viduvurar::ErrorKind;

// A failure waiting to be raised: no interpreter object inside, so it can be
// made and moved on threads that have released the interpreter lock.
struct PendingError {
  enum class Builtin : std::uint8_t {
    None,
    ValueError,
    OverflowError,
    InterruptedError,
    TypeError,
    RuntimeError
  };
  ErrorKind kind = ErrorKind::Programming;
  Builtin builtin = Builtin::None;  // when not None, a built-in Python class instead of `kind`
  std::string message;
};

PendingError raise_kind(ErrorKind kind, std::string message);
PendingError raise_builtin(PendingError::Builtin which, std::string message);

// The process-wide class object of ReduvezError (nullptr: none, i.e. the base).
// Created on first use; returns a new-less (borrowed, immortal for the process) reference.
PyObject* base_exception_type();
PyObject* exception_type(ErrorKind kind);
// The binding layer's panic exception (derives from BaseException).
PyObject* panic_exception_type();

// Raises the pending error into Python (the interpreter lock must be held).
// Always returns nullptr so callers can `return raise(...)`.
PyObject* raise(PendingError&& pending);
// Raises the panic exception with the message of a broken invariant.
PyObject* raise_panic(const char* message);

// The pending form of an engine error of any layer: one with `message()` and
// an `error_kind(e)` found by argument-dependent lookup.
template <class E>
PendingError pending_from(const E& e) {
  if constexpr (std::is_same_v<E, PendingError>) {
    return e;
  } else {
    return raise_kind(error_kind(e), e.message());
  }
}
// Raises an engine error as its mapped exception; returns nullptr.
template <class E>
PyObject* raise_error(const E& e) {
  return raise(pending_from(e));
}

// Renders the current Python exception as "Type: message" and clears it.
std::string pyerr_to_string();
// Renders the exception object `exc` as "Type: message" (the qualified type
// name; "<exception str() failed>" after ": " when str() fails). Leaves no
// exception pending.
std::string exception_display(PyObject* exc);

}  // namespace viduvurar::python
