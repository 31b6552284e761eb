/*
 * Exposes a shared cancellation flag to Python as CancelToken. token_new makes a fresh flag, while
 * wrap_cancel_token puts an existing one into a new Python object. cancel_token_flag goes the
 * other way and hands the flag to C++ code, so a cancel() from Python is seen by whoever else
 * holds that flag. The members reach the flag through with_shared.
 */
#include "python/cancel_token.hpp"

#include "python/binding/args.hpp"
#include "python/binding/members.hpp"

namespace viduvurar::python {

ClassCell g_cancel_token_cell;

namespace {

// CPython may pass null for either container, so both are tested before their size is read; an
// empty keyword dict counts as no arguments.
PyObject* token_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if ((args != nullptr && PyTuple_GET_SIZE(args) != 0) ||
      (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, "CancelToken() takes no arguments");
    return nullptr;
  }
  return guarded(
      [&] { return new_instance<PyCancelToken>(type, PyCancelToken{std::make_shared<CancelToken>()}); });
}

PyObject* token_cancel(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("CancelToken.cancel", nargs, kwnames)) return nullptr;
  // Uses with_shared like the readers although it trips the flag: the flag sits behind a pointer,
  // so the wrapped value itself does not change.
  return with_shared<PyCancelToken>(self, [](PyCancelToken& t) {
    t.flag->cancel();
    Py_RETURN_NONE;
  });
}

PyObject* token_check(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("CancelToken.check", nargs, kwnames)) return nullptr;
  // The return type is spelled out because the nullptr and None returns would otherwise deduce
  // different types.
  return with_shared<PyCancelToken>(self, [](PyCancelToken& t) -> PyObject* {
    if (t.flag->is_cancelled()) {
      PyErr_SetString(PyExc_InterruptedError, "operation interrupted");
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyObject* token_is_cancelled(PyObject* self, void*) {
  return with_shared<PyCancelToken>(self,
                                    [](PyCancelToken& t) { return bool_object(t.flag->is_cancelled()); });
}

PyObject* token_repr(PyObject* self) {
  return with_shared<PyCancelToken>(self, [](PyCancelToken& t) {
    return PyUnicode_FromString(t.flag->is_cancelled() ? "CancelToken(cancelled=true)"
                                                       : "CancelToken(cancelled=false)");
  });
}

// CPython takes the text before "--" as __text_signature__, so that layout must be kept. The null
// entry ends the table.
PyMethodDef g_methods[] = {
    {"cancel", as_cfunction(token_cancel), METH_FASTCALL | METH_KEYWORDS, "cancel($self)\n--\n\n"},
    {"check", as_cfunction(token_check), METH_FASTCALL | METH_KEYWORDS, "check($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes is_cancelled read-only: Python code can trip the flag through cancel() but
// cannot assign it.
PyGetSetDef g_getset[] = {
    {"is_cancelled", token_is_cancelled, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ClassSpec g_spec = {
    "CancelToken",
    "CancelToken()\n--\n\nA one-shot cancellation flag that can be tripped from another Python thread.",
    static_cast<int>(sizeof(Instance<PyCancelToken>)),
    dealloc_instance<PyCancelToken>,
    token_new,
    token_repr,
    nullptr,
    g_methods,
    g_getset,
};

}  // namespace

const ClassSpec& cancel_token_spec() { return g_spec; }

// Takes over the caller's reference to the flag and returns a new Python reference, or nullptr
// with an exception set.
PyObject* wrap_cancel_token(CancelTokenRef flag) {
  PyTypeObject* type = type_object(g_cancel_token_cell, g_spec);
  if (type == nullptr) return nullptr;
  return guarded([&] { return new_instance<PyCancelToken>(type, PyCancelToken{std::move(flag)}); });
}

// Returns its own reference to the flag, which stays valid after the Python object is gone. Null
// means that an exception is set, so callers must check before use.
CancelTokenRef cancel_token_flag(PyObject* obj) {
  PyTypeObject* type = type_object(g_cancel_token_cell, g_spec);
  if (type == nullptr) return nullptr;
  if (!PyObject_TypeCheck(obj, type)) {
    raise_wrong_type(obj, "CancelToken");
    return nullptr;
  }
  return instance_value<PyCancelToken>(obj).flag;
}

}  // namespace viduvurar::python
