#include "python/sql/json_bridge.hpp"

#include "python/binding/errors.hpp"
#include "sql/json/parse.hpp"

namespace viduvurar::python {

namespace {

// The `json` module: the one in sys.modules when it is there, else imported.
// Nothing is kept between calls.
PyObject* json_module() {
  PyObject* name = PyUnicode_FromStringAndSize("json", 4);
  if (name == nullptr) return nullptr;
  PyObject* json = PyImport_GetModule(name);
  if (json == nullptr && !PyErr_Occurred()) json = PyImport_Import(name);
  Py_DECREF(name);
  return json;
}

PyObject* call_json(const char* function, PyObject* arg) {
  PyObject* json = json_module();
  if (json == nullptr) {
    Py_DECREF(arg);
    return nullptr;
  }
  PyObject* fn = PyObject_GetAttrString(json, function);
  Py_DECREF(json);
  PyObject* result = fn != nullptr ? PyObject_CallOneArg(fn, arg) : nullptr;
  Py_XDECREF(fn);
  Py_DECREF(arg);
  return result;
}

}  // namespace

bool py_json_dumps_checked(PyObject* obj, std::string& text, sql::JsonValue* parsed) {
  PyObject* dumped = call_json("dumps", Py_NewRef(obj));
  if (dumped == nullptr) return false;
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(dumped, &n);
  if (s == nullptr) {
    Py_DECREF(dumped);
    return false;
  }
  text.assign(s, static_cast<std::size_t>(n));
  Py_DECREF(dumped);
  auto doc = sql::parse_json(text);
  if (!doc.ok()) {
    raise(pending_from(doc.error()));
    return false;
  }
  if (parsed != nullptr) *parsed = std::move(doc).value();
  return true;
}

bool py_json_to_value(PyObject* obj, sql::JsonValue& out) {
  if (obj == Py_None) {
    out = sql::JsonValue::null();
    return true;
  }
  std::string text;
  return py_json_dumps_checked(obj, text, &out);
}

PyObject* py_json_loads(std::string_view text) {
  PyObject* str = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  if (str == nullptr) return nullptr;
  return call_json("loads", str);
}

namespace {

// A number's text as json.loads reads it: an integer (no fraction, no
// exponent) becomes an exact int, under the interpreter's limit on digits;
// anything else a float, out-of-range exponents giving the infinities.
PyObject* number_from_text(const std::string& text) {
  if (text.find_first_of(".eE") == std::string::npos) return PyLong_FromString(text.c_str(), nullptr, 10);
  const double d = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
  if (d == -1.0 && PyErr_Occurred()) return nullptr;
  return PyFloat_FromDouble(d);
}

PyObject* text_object(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

PyObject* build(const sql::JsonValue& v) {
  switch (v.kind()) {
    case sql::JsonKind::Null: Py_RETURN_NONE;
    case sql::JsonKind::Boolean: return PyBool_FromLong(v.as_bool() ? 1 : 0);
    case sql::JsonKind::Number: return number_from_text(v.text());
    case sql::JsonKind::String: return text_object(v.text());
    case sql::JsonKind::Array: {
      // The nesting guard json.loads applies, with its words.
      if (Py_EnterRecursiveCall(" while decoding a JSON array from a unicode string") != 0) return nullptr;
      const auto& items = v.items();
      PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
      for (std::size_t i = 0; list != nullptr && i < items.size(); ++i) {
        PyObject* item = build(items[i]);
        if (item == nullptr) Py_CLEAR(list);
        else PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
      }
      Py_LeaveRecursiveCall();
      return list;
    }
    case sql::JsonKind::Object: {
      if (Py_EnterRecursiveCall(" while decoding a JSON object from a unicode string") != 0) return nullptr;
      PyObject* dict = PyDict_New();
      for (const sql::JsonMember& m : v.members()) {
        if (dict == nullptr) break;
        PyObject* key = text_object(m.key);
        PyObject* item = key != nullptr ? build(m.value) : nullptr;
        if (item == nullptr || PyDict_SetItem(dict, key, item) != 0) Py_CLEAR(dict);
        Py_XDECREF(key);
        Py_XDECREF(item);
      }
      Py_LeaveRecursiveCall();
      return dict;
    }
  }
  Py_RETURN_NONE;
}

}  // namespace

// Built directly, object by object: the same objects json.loads makes of the
// compact text (members in their stored order, integers exact, the digit
// limit and nesting guard of the interpreter), without writing the text.
PyObject* py_json_from_value(const sql::JsonValue& value) { return build(value); }

}  // namespace viduvurar::python
