/*
 * Keeps a query's column names and rows in a Python object and converts them when they are read.
 * Nothing converted is kept, so each access builds new Python objects from the stored values. Most
 * members go through `read`, which runs the conversion under a shared borrow; the length slot
 * takes that borrow itself because it returns a number, not an object.
 */
#include "python/sql/query_result.hpp"

#include <fmt/format.h>

#include "python/binding/args.hpp"
#include "python/binding/build.hpp"
#include "python/binding/call.hpp"
#include "python/sql/sql_value.hpp"

namespace viduvurar::python {
namespace {

using PreparedResult = Result<PyQueryResult*, PendingError>;
// Hands on a pointer to the record inside the instance, so the rows are not copied for each
// access.
PreparedResult self_of(PyQueryResult& r) { return &r; }

// Members read the instance only: the "work" is the conversion itself, with the lock held.
template <class Build>
PyObject* read(PyObject* self, Build build) {
  // The work step is empty on purpose; `build` runs in the last step, where Python objects may be
  // made because the lock is held.
  return engine_call<PyQueryResult>(
      self, Borrow::Shared, Gil::Hold, self_of, [](PyQueryResult*) {},
      [&](PyQueryResult* r) -> PyObject* { return build(*r); });
}

PyObject* list_of_rows(const PyQueryResult& r, bool as_dicts) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(r.rows.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < r.rows.size(); ++i) {
    PyObject* row = as_dicts ? row_to_dict(r.columns, r.rows[i]) : row_to_tuple(r.rows[i]);
    if (row == nullptr) {
      // Slots not yet filled are null, which the list's destructor accepts, so dropping it frees
      // just the rows stored so far.
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), row);
  }
  return list;
}

PyObject* result_columns(PyObject* self, void*) {
  return read(self, [](const PyQueryResult& r) { return py_list_from_strings(r.columns); });
}

// Converts the whole result on each read. A Python loop that indexes `result.rows[i]` over 1000
// rows converts 1,000,000 rows, so callers should read it once and keep the list.
PyObject* result_rows(PyObject* self, void*) {
  return read(self, [](const PyQueryResult& r) { return list_of_rows(r, false); });
}

PyObject* result_to_dicts(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("to_dicts", nargs, kwnames)) return nullptr;
  return read(self, [](const PyQueryResult& r) { return list_of_rows(r, true); });
}

// Failure is -1 with the exception set, as the length slot requires. An empty result has length 0
// and so counts as false in a Python condition.
Py_ssize_t result_len(PyObject* self) {
  BorrowScope scope(instance_borrow<PyQueryResult>(self), Borrow::Shared);
  if (!scope.ok()) {
    scope.raise_conflict();
    return -1;
  }
  return static_cast<Py_ssize_t>(instance_value<PyQueryResult>(self).rows.size());
}

// A column name in double quotes, with backslash escapes.
void append_quoted(std::string& out, const std::string& name) {
  out += '"';
  // The bytes must be unsigned: as negative signed chars, UTF-8 bytes from 0x80 up would pass the
  // `< 0x20` test and be escaped. As it is, they are copied through and non-ASCII names stay
  // readable.
  for (unsigned char c : name) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

PyObject* result_repr(PyObject* self) {
  return read(self, [](const PyQueryResult& r) {
    std::string text = "QueryResult(columns=[";
    for (std::size_t i = 0; i < r.columns.size(); ++i) {
      if (i > 0) text += ", ";
      append_quoted(text, r.columns[i]);
    }
    // Only the row count is printed, so large results stay short: columns id and name with two
    // rows give QueryResult(columns=["id", "name"], rows=2).
    text += fmt::format("], rows={})", r.rows.size());
    return py_text(text);
  });
}

const MethodSpec kQueryResultMethods[] = {
    {.name = "to_dicts", .fn = result_to_dicts, .doc = "Rows as a list of `{column: value}` dicts."},
};

const GetterSpec kQueryResultGetters[] = {
    {.name = "columns", .get = result_columns},
    {.name = "rows", .get = result_rows, .doc = "Rows as a list of tuples."},
};

// Names no constructor, unlike the CancelToken spec; make_query_result below makes the instances.
const ClassSpec kQueryResultSpec = {
    .name = "QueryResult",
    .doc = "Column names + rows from a query.",
    .repr = result_repr,
    .length = result_len,
    .methods = kQueryResultMethods,
    .getters = kQueryResultGetters,
};

}  // namespace

PyClass<PyQueryResult> query_result_class{kQueryResultSpec};

// Both arguments are taken by value and moved on, so a caller that moves them in pays for no copy
// of the rows.
PyObject* make_query_result(std::vector<std::string> columns, std::vector<std::vector<sql::Value>> rows) {
  return query_result_class.wrap(PyQueryResult{std::move(columns), std::move(rows)});
}

}  // namespace viduvurar::python
