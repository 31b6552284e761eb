// JSON across the boundary, through the interpreter's own `json` module.
//
// Into the engine: None is JSON null; any other object is written by
// `json.dumps` with its defaults, and the text is read by the engine's JSON
// reader. Values made only of exact dicts (str keys), lists, tuples, str,
// 64-bit int, finite float, bool and None are built directly to the same
// result without the text; anything else takes that long way whole. An
// exception of `dumps` (an object it cannot serialise) propagates
// unchanged; text the reader refuses (the NaN and Infinity that `dumps`
// writes for such floats) raises DataError "invalid JSON: ... at line {}
// column {}".
//
// Out of the engine: the Python object `json.loads` makes of the value's
// compact text (null None, members in ascending byte order of their keys,
// integers exact int, other numbers float), built directly without the
// text. Every call makes a new object.
//
// All of it needs the interpreter lock.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

#include "sql/json/document.hpp"

namespace viduvurar::python {

// The JSON text json.dumps writes for `obj`, checked by the engine's reader;
// false with the exception set.
bool py_json_dumps_checked(PyObject* obj, std::string& text, sql::JsonValue* parsed);
// The parsed value of `obj` (None: JSON null); false with the exception set.
bool py_json_to_value(PyObject* obj, sql::JsonValue& out);
// A new Python object of the value, or nullptr with the exception set.
PyObject* py_json_from_value(const sql::JsonValue& value);
// The same from JSON text already written by the engine.
PyObject* py_json_loads(std::string_view text);

}  // namespace viduvurar::python
