/*
 * Publishes a value as a module attribute and lists its name in `__all__`, creating that list if
 * needed; the caller keeps its own reference to `value`.
 */
#include "python/binding/module.hpp"

namespace viduvurar::python {

int module_add(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    // Only a missing attribute means there is no list yet; other lookup errors go to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return -1;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  } else if (!PyList_Check(all)) {
    Py_DECREF(all);
    PyErr_SetString(PyExc_TypeError, "`__all__` must be a list");
    return -1;
  }
  PyObject* key = PyUnicode_FromString(name);
  if (key == nullptr) {
    Py_DECREF(all);
    return -1;
  }
  const int appended = PyList_Append(all, key);
  Py_DECREF(all);
  Py_DECREF(key);
  if (appended < 0) return -1;
  return PyObject_SetAttrString(module, name, value);
}

}  // namespace viduvurar::python
