#include "python/sql/json_bridge.hpp"

#include <charconv>
#include <cmath>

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

namespace {

// Containers deeper than this go the long way (the reader's limit is 127).
constexpr int kDirectDepth = 100;

// The value json.dumps then the reader make of `obj`, built without the text
// for what the two treat alike: exact dicts with exact str keys, lists,
// tuples, exact str, int within 64 bits, finite float, bool and None. False
// (no exception set) at the first object that is anything else, whose
// outcome only dumps can give: subclasses, other key types, huge integers,
// non-finite floats, strings with lone surrogates, cycles and deep nesting.
bool direct_value(PyObject* obj, int depth, sql::JsonValue& out) {
  if (obj == Py_None) {
    out = sql::JsonValue::null();
    return true;
  }
  if (obj == Py_True || obj == Py_False) {
    out = sql::JsonValue::boolean(obj == Py_True);
    return true;
  }
  if (PyUnicode_CheckExact(obj)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
    if (s == nullptr) {
      PyErr_Clear();
      return false;
    }
    out = sql::JsonValue::string(std::string(s, static_cast<std::size_t>(n)));
    return true;
  }
  if (PyLong_CheckExact(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out = sql::JsonValue::number(std::string(buf, end));
    return true;
  }
  if (PyFloat_CheckExact(obj)) {
    const double d = PyFloat_AS_DOUBLE(obj);
    if (!std::isfinite(d)) return false;
    // float.__repr__, which dumps writes ("1e-05", "-0.0", "1e+16"); the
    // reader keeps such a text as it is.
    char* text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (text == nullptr) {
      PyErr_Clear();
      return false;
    }
    out = sql::JsonValue::number(text);
    PyMem_Free(text);
    return true;
  }
  if (depth >= kDirectDepth) return false;
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    // A list is read by index under its current size: no Python code runs
    // here, so it cannot change meanwhile.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
    PyObject** items = PySequence_Fast_ITEMS(obj);
    sql::JsonValue arr = sql::JsonValue::array();
    arr.items().resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!direct_value(items[i], depth + 1, arr.items()[static_cast<std::size_t>(i)])) return false;
    }
    out = std::move(arr);
    return true;
  }
  if (PyDict_CheckExact(obj)) {
    sql::JsonValue o = sql::JsonValue::object();
    auto& members = o.members();
    members.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(obj)));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(obj, &pos, &key, &value)) {
      if (!PyUnicode_CheckExact(key)) return false;
      Py_ssize_t n = 0;
      const char* s = PyUnicode_AsUTF8AndSize(key, &n);
      if (s == nullptr) {
        PyErr_Clear();
        return false;
      }
      members.push_back(sql::JsonMember{std::string(s, static_cast<std::size_t>(n)), sql::JsonValue()});
      if (!direct_value(value, depth + 1, members.back().value)) return false;
    }
    o.normalize_members();
    out = std::move(o);
    return true;
  }
  return false;
}

}  // namespace

bool py_json_to_value(PyObject* obj, sql::JsonValue& out) {
  if (direct_value(obj, 0, out)) return true;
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
