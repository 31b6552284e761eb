/*
 * Builds Python dicts, strings and lists from C++ values and reads attributes, dict entries and
 * returned objects back. DictBuilder passes its values through the object methods, which own the
 * error handling: the first failure drops the dict, later calls only release their values, and
 * finish returns null. A chain of calls therefore needs a single check at its end. The helpers
 * that build lists, call methods or take values consume the references given to them, so results
 * can be nested without cleanup in between.
 */
#include "python/binding/build.hpp"

#include "python/binding/args.hpp"

namespace viduvurar::python {

// Consumes the reference to value on every path; a null value means that its creation failed and
// drops the dict. PyDict_SetItemString adds its own reference, so the one passed in must be
// released here even on success.
DictBuilder& DictBuilder::object(const char* key, PyObject* value) {
  if (dict_ == nullptr || value == nullptr || PyDict_SetItemString(dict_, key, value) < 0) {
    Py_CLEAR(dict_);
  }
  Py_XDECREF(value);
  return *this;
}

DictBuilder& DictBuilder::object(PyObject* key, PyObject* value) {
  if (dict_ == nullptr || value == nullptr || PyDict_SetItem(dict_, key, value) < 0) Py_CLEAR(dict_);
  Py_XDECREF(value);
  return *this;
}
DictBuilder& DictBuilder::text(PyObject* key, std::string_view value) { return object(key, py_text(value)); }
DictBuilder& DictBuilder::boolean(PyObject* key, bool value) { return object(key, PyBool_FromLong(value)); }

DictBuilder& DictBuilder::text(const char* key, std::string_view value) { return object(key, py_text(value)); }
// An empty optional still stores the key, with None, so readers can rely on the key being present.
DictBuilder& DictBuilder::optional_text(const char* key, const std::optional<std::string>& value) {
  return value ? text(key, *value) : object(key, Py_NewRef(Py_None));
}
DictBuilder& DictBuilder::boolean(const char* key, bool value) { return object(key, PyBool_FromLong(value)); }
DictBuilder& DictBuilder::i64(const char* key, std::int64_t value) { return object(key, PyLong_FromLongLong(value)); }
DictBuilder& DictBuilder::u64(const char* key, std::uint64_t value) {
  return object(key, PyLong_FromUnsignedLongLong(value));
}
DictBuilder& DictBuilder::u64(const char* key, std::optional<std::uint64_t> value) {
  return value ? u64(key, *value) : object(key, Py_NewRef(Py_None));
}
DictBuilder& DictBuilder::f32(const char* key, float value) {
  return object(key, PyFloat_FromDouble(static_cast<double>(value)));
}
DictBuilder& DictBuilder::f32(const char* key, std::optional<float> value) {
  return value ? f32(key, *value) : object(key, Py_NewRef(Py_None));
}
DictBuilder& DictBuilder::f64(const char* key, std::optional<double> value) {
  return object(key, value ? PyFloat_FromDouble(*value) : Py_NewRef(Py_None));
}
DictBuilder& DictBuilder::bytes(const char* key, std::span<const std::uint8_t> value) {
  return object(key, PyBytes_FromStringAndSize(reinterpret_cast<const char*>(value.data()),
                                               static_cast<Py_ssize_t>(value.size())));
}

// Hands the dict's reference to the caller and leaves the builder empty. The result is null if any
// earlier step failed, so it must be checked before use.
PyObject* DictBuilder::finish() {
  PyObject* d = dict_;
  dict_ = nullptr;
  return d;
}

// Bytes that are not valid UTF-8 become U+FFFD instead of raising, so damaged stored text can
// still be shown.
PyObject* py_text(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* py_list_from_strings(std::span<const std::string> items) {
  std::vector<PyObject*> objects;
  objects.reserve(items.size());
  // A failed conversion is pushed as null and dealt with in py_list_from_objects.
  for (const std::string& s : items) objects.push_back(py_text(s));
  return py_list_from_objects(std::move(objects));
}

// Takes ownership of every item, including on failure. For {a, null, c}, a moves into the list,
// the null ends the filling, c is released directly, and dropping the list then releases a.
PyObject* py_list_from_objects(std::vector<PyObject*> items) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  bool ok = list != nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (ok && items[i] != nullptr) {
      PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items[i]);
    } else {
      ok = false;
      Py_XDECREF(items[i]);
    }
  }
  if (!ok) {
    Py_XDECREF(list);
    return nullptr;
  }
  return list;
}

PyObject* py_getattr(PyObject* obj, const char* name) { return PyObject_GetAttrString(obj, name); }

// False means that the lookup itself raised; a merely absent attribute returns true with out set
// to false.
bool py_hasattr(PyObject* obj, const char* name, bool& out) {
  const int r = PyObject_HasAttrStringWithError(obj, name);
  if (r < 0) return false;
  out = r == 1;
  return true;
}

bool py_setattr(PyObject* obj, const char* name, PyObject* value) {
  return PyObject_SetAttrString(obj, name, value) == 0;
}

// Consumes arg even when the method is not found, but only borrows obj. A null arg returns at once
// and keeps the pending exception, so a freshly built object can be passed in directly.
PyObject* py_call_method1(PyObject* obj, const char* name, PyObject* arg) {
  if (arg == nullptr) return nullptr;
  PyObject* method = PyObject_GetAttrString(obj, name);
  PyObject* result = method ? PyObject_CallOneArg(method, arg) : nullptr;
  Py_XDECREF(method);
  Py_DECREF(arg);
  return result;
}

namespace {

// What a dict lookup answered (`status`, and `value`, a new reference or
// null), as py_dict_get hands it out.
bool borrowed_entry(int status, PyObject* value, PyObject*& out) {
  out = nullptr;
  if (status < 0) return false;
  // A missing key and a stored None look the same to the caller: true with a null out.
  if (value != nullptr && value != Py_None) out = value;
  Py_XDECREF(value);  // the dict still holds it
  return true;
}

}  // namespace

bool py_dict_get(PyObject* dict, const char* key, PyObject*& out) {
  PyObject* value = nullptr;
  const int status = PyDict_GetItemStringRef(dict, key, &value);
  return borrowed_entry(status, value, out);
}

bool py_dict_get(PyObject* dict, PyObject* key, PyObject*& out) {
  PyObject* value = nullptr;
  const int status = PyDict_GetItemRef(dict, key, &value);
  return borrowed_entry(status, value, out);
}

namespace {

template <class T, class F>
bool take(PyObject* value, T& out, F convert) {
  // The converter must copy what it needs, because value may be destroyed on the next line; one
  // that returns a view would leave it dangling. The value itself must not be null.
  const bool ok = convert(value, out);
  Py_DECREF(value);
  return ok;
}

}  // namespace

bool take_u64(PyObject* value, std::uint64_t& out) { return take(value, out, extract_u64); }
bool take_u32(PyObject* value, std::uint32_t& out) { return take(value, out, extract_u32); }
bool take_string(PyObject* value, std::string& out) { return take(value, out, extract_text); }
bool take_string_vec(PyObject* value, std::vector<std::string>& out) { return take(value, out, extract_string_vec); }

}  // namespace viduvurar::python
