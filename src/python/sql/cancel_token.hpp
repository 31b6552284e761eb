// The Python CancelToken class over the engine's shared cancellation flag.
#pragma once

#include <Python.h>

#include "common/cancel_token.hpp"
#include "python/binding/object.hpp"

namespace viduvurar::python {

struct PyCancelToken {
  CancelTokenRef flag;
};

extern PyClass<PyCancelToken> cancel_token_class;

// A new Python CancelToken holding the given engine flag itself (not a copy).
PyObject* wrap_cancel_token(CancelTokenRef flag);
// The engine flag of a Python CancelToken, or nullptr (with TypeError set) for another object.
CancelTokenRef cancel_token_flag(PyObject* obj);

}  // namespace viduvurar::python
