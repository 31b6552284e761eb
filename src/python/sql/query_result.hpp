// The Python QueryResult class: column names and rows of engine Values,
// taken over when the object is made and never changed; values become
// Python objects anew on every read of `rows` or `to_dicts()`.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

#include "python/binding/object.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::python {

struct PyQueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<sql::Value>> rows;
};

extern PyClass<PyQueryResult> query_result_class;

// A new QueryResult owning `columns` and `rows`, or nullptr with an error set.
PyObject* make_query_result(std::vector<std::string> columns, std::vector<std::vector<sql::Value>> rows);

}  // namespace viduvurar::python
