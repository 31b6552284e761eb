// SQL values across the boundary: Python objects to engine Values for
// statement parameters, and Values back to Python objects when a result's
// rows are read. Neither direction consults a column type. All of it runs
// with the interpreter lock held; failures leave a Python exception set.
//
// Parameters, first matching test wins: None; exactly bool; NumPy's bool
// scalar; datetime (TIMESTAMP, an aware one stored in UTC); date; time;
// one-dimensional float32 array (VECTOR); anything with __index__
// (INTEGER); anything the float protocol accepts (REAL); str (TEXT; a lone
// surrogate is refused); bytes (BLOB); list (ARRAY, element by element);
// dict (JSON). Never a conversion that parses text.
#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/types/value.hpp"

namespace viduvurar::python {

// One parameter; false with the exception set.
bool py_to_sql_value(PyObject* obj, sql::Value& out);
// The `params` argument: None or absent gives no list; a str is refused
// ("Can't extract `str` to `Vec`", noted with "params"); any other object
// must be a sequence whose items are converted in order.
bool extract_params_arg(PyObject* obj, std::optional<std::vector<sql::Value>>& out);

// A new reference, or nullptr with the exception set.
PyObject* sql_value_to_py(const sql::Value& v);
PyObject* row_to_tuple(std::span<const sql::Value> row);
PyObject* row_to_dict(std::span<const std::string> columns, std::span<const sql::Value> row);

}  // namespace viduvurar::python
