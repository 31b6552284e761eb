#include "python/binding/object.hpp"

#include <vector>

#include "python/binding/gil.hpp"
#include "python/binding/module.hpp"

namespace viduvurar::python {

PyTypeObject* type_object(ClassCell& cell, const ClassSpec& spec) {
  if (PyTypeObject* t = cell.type.load(std::memory_order_acquire)) return t;
  auto lock = lock_releasing_gil(cell.mutex);
  if (PyTypeObject* t = cell.type.load(std::memory_order_acquire)) return t;

  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
  if (spec.constructor) slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor)});
  if (spec.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
  if (spec.length) slots.push_back({Py_mp_length, reinterpret_cast<void*>(spec.length)});
  if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
  if (spec.getset) slots.push_back({Py_tp_getset, spec.getset});
  slots.push_back({0, nullptr});

  std::string qualified = std::string("builtins.") + spec.name;
  PyType_Spec type_spec{};
  type_spec.name = qualified.c_str();
  type_spec.basicsize = spec.basic_size;
  type_spec.itemsize = 0;
  // Final (no BASETYPE), no GC, no managed dict or weak references.
  type_spec.flags = Py_TPFLAGS_DEFAULT | (spec.constructor ? 0 : Py_TPFLAGS_DISALLOW_INSTANTIATION);
  type_spec.slots = slots.data();

  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) {
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", spec.name);
    PyObject* err = PyErr_GetRaisedException();
    PyException_SetCause(err, cause);  // steals cause
    PyErr_SetRaisedException(err);
    return nullptr;
  }
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  cell.type.store(t, std::memory_order_release);
  return t;
}

int add_function(PyObject* module, PyMethodDef* def) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return -1;
  PyObject* fn = PyCFunction_NewEx(def, module, module_name);
  Py_DECREF(module_name);
  if (fn == nullptr) return -1;
  PyObject* name = PyObject_GetAttrString(fn, "__name__");
  if (name == nullptr || !PyUnicode_Check(name)) {
    Py_XDECREF(name);
    Py_DECREF(fn);
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "function __name__ must be a str");
    return -1;
  }
  const char* n = PyUnicode_AsUTF8(name);
  const int rc = n ? module_add(module, n, fn) : -1;
  Py_DECREF(name);
  Py_DECREF(fn);
  return rc;
}

int add_class(PyObject* module, ClassCell& cell, const ClassSpec& spec) {
  PyTypeObject* t = type_object(cell, spec);
  if (t == nullptr) return -1;
  return module_add(module, spec.name, reinterpret_cast<PyObject*>(t));
}

}  // namespace viduvurar::python
