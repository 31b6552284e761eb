/*
 * Builds the CPython objects behind the declarative specs: heap types from a ClassSpec, built-in
 * functions from a MethodSpec. type_object gathers slots, method tables and property tables,
 * creates the type and publishes it in the ClassCell, from which later calls take it without
 * locking. add_function binds a method definition to the module and passes the resulting function
 * to module_add. The tables and definitions are allocated with new and kept, since CPython stores
 * pointers to them instead of copies.
 */
#include "python/binding/object.hpp"

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "python/binding/gil.hpp"
#include "python/binding/module.hpp"

namespace viduvurar::python {
namespace {

// The flags set in method_def tell CPython to cast the pointer back to the fast-call-with-keywords
// signature, so the two must stay in step. The step through void (*)() keeps the cast between
// unrelated function types explicit.
PyCFunction as_function(FastMethod m) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(m));
}

// Docstrings and definition tables live as long as the type objects and
// function objects that point at them: for the whole process.
const char* keep(std::string text) { return (new std::string(std::move(text)))->c_str(); }

// A method of a class shows "$self" unless static; a module function never does.
PyMethodDef method_def(const MethodSpec& m, bool receiver) {
  const char* doc = keep(docstring(m.name, m.params, receiver, m.doc));
  int flags = METH_FASTCALL | METH_KEYWORDS;
  if (m.is_static) flags |= METH_STATIC;
  // Only the pointer m.name is stored, so the name must live as long as the definition.
  return PyMethodDef{m.name, as_function(m.fn), flags, doc};
}

PyMethodDef* method_table(std::span<const MethodSpec> methods) {
  // One entry more than there are methods: CPython finds the end of the table by its null name.
  auto* table = new PyMethodDef[methods.size() + 1];
  for (std::size_t i = 0; i < methods.size(); ++i) table[i] = method_def(methods[i], !methods[i].is_static);
  table[methods.size()] = PyMethodDef{nullptr, nullptr, 0, nullptr};
  return table;
}

// Every writable property goes through here; the closure is its spec,
// which lives as long as the type.
int set_property(PyObject* self, PyObject* value, void* closure) {
  // CPython signals `del obj.prop` by a null value; stopping it here means no SetterFn has to
  // handle null.
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "property has no deleter");
    return -1;
  }
  return static_cast<const GetterSpec*>(closure)->set(self, value);
}

PyGetSetDef* getset_table(std::span<const GetterSpec> getters) {
  auto* table = new PyGetSetDef[getters.size() + 1];
  for (std::size_t i = 0; i < getters.size(); ++i) {
    const GetterSpec& g = getters[i];
    // The closure is the address of the caller's own GetterSpec, so the array behind the span must
    // outlive the type. With a null setter CPython itself refuses assignment.
    table[i] = g.set ? PyGetSetDef{g.name, g.get, set_property, g.doc, const_cast<GetterSpec*>(&g)}
                     : PyGetSetDef{g.name, g.get, nullptr, g.doc, nullptr};
  }
  table[getters.size()] = PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};
  return table;
}

const char* class_doc(const ClassSpec& spec) {
  // A class that cannot be instantiated has no signature line to show, so its description is used
  // as it stands.
  if (spec.constructor == nullptr) return spec.doc;
  return keep(docstring(spec.name, spec.constructor_params, false, spec.doc));
}

}  // namespace

PyTypeObject* type_object(ClassCell& cell, const ClassSpec& spec, int basic_size, destructor dealloc) {
  if (PyTypeObject* t = cell.type.load(std::memory_order_acquire)) return t;
  auto lock = lock_releasing_gil(cell.mutex);
  // Another thread may have created the type while this one waited for the mutex; without this
  // second look it would be built twice.
  if (PyTypeObject* t = cell.type.load(std::memory_order_acquire)) return t;

  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_doc, const_cast<char*>(class_doc(spec))});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  if (spec.constructor) slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor)});
  if (spec.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
  if (spec.length) slots.push_back({Py_mp_length, reinterpret_cast<void*>(spec.length)});
  if (!spec.methods.empty()) slots.push_back({Py_tp_methods, method_table(spec.methods)});
  if (!spec.getters.empty()) slots.push_back({Py_tp_getset, getset_table(spec.getters)});
  slots.push_back({0, nullptr});

  // CPython splits at the last dot: "builtins.CancelToken" gives __module__ "builtins" and
  // __name__ "CancelToken".
  std::string qualified = std::string("builtins.") + spec.name;
  PyType_Spec type_spec{};
  type_spec.name = qualified.c_str();
  type_spec.basicsize = basic_size;
  type_spec.itemsize = 0;
  // Final (no BASETYPE), no GC, no managed dict or weak references.
  type_spec.flags = Py_TPFLAGS_DEFAULT | (spec.constructor ? 0 : Py_TPFLAGS_DISALLOW_INSTANTIATION);
  type_spec.slots = slots.data();

  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) {
    // Taken out first, because PyErr_Format would replace it; it then becomes the __cause__ of the
    // RuntimeError. The cell stays null, so a later call tries again.
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", spec.name);
    PyObject* err = PyErr_GetRaisedException();
    PyException_SetCause(err, cause);  // steals cause
    PyErr_SetRaisedException(err);
    return nullptr;
  }
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  // The cell keeps the reference from PyType_FromSpec. The release store pairs with the acquire
  // loads above, so a thread that sees the pointer also sees the finished type.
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
  // The UTF-8 buffer belongs to `name`, which therefore must not be released before module_add
  // returns.
  const char* n = PyUnicode_AsUTF8(name);
  const int rc = n ? module_add(module, n, fn) : -1;
  Py_DECREF(name);
  Py_DECREF(fn);
  return rc;
}

int add_function(PyObject* module, const MethodSpec& spec) {
  static std::mutex mu;
  // Keyed by the spec's address, so adding one spec twice reuses its definition; specs must keep a
  // stable address for the whole process.
  static std::unordered_map<const MethodSpec*, PyMethodDef*> defs;
  PyMethodDef* def = nullptr;
  {
    auto lock = lock_releasing_gil(mu);
    auto [it, inserted] = defs.try_emplace(&spec, nullptr);
    if (inserted) it->second = new PyMethodDef(method_def(spec, false));
    def = it->second;
  }
  return add_function(module, def);
}

}  // namespace viduvurar::python
