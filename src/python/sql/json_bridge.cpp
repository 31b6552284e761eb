#include "python/sql/json_bridge.hpp"

#include "python/binding/errors.hpp"
#include "sql/json/parse.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::python {

bool py_json_dumps_checked(PyObject* obj, std::string& text, sql::JsonValue* parsed) {
  PyObject* json = PyImport_ImportModule("json");
  if (json == nullptr) return false;
  PyObject* dumped = PyObject_CallMethod(json, "dumps", "O", obj);
  Py_DECREF(json);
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
  PyObject* json = PyImport_ImportModule("json");
  if (json == nullptr) return nullptr;
  PyObject* result =
      PyObject_CallMethod(json, "loads", "s#", text.data(), static_cast<Py_ssize_t>(text.size()));
  Py_DECREF(json);
  return result;
}

PyObject* py_json_from_value(const sql::JsonValue& value) {
  if (value.is_null()) Py_RETURN_NONE;
  std::string text;
  sql::write_json_value(value, text);
  return py_json_loads(text);
}

}  // namespace viduvurar::python
