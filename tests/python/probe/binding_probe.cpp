// A small extension module for the tests only: it exposes the binding
// layer's argument parsing, conversions, pending errors, exception
// rendering, call guard, borrow words, SQL value conversion and QueryResult
// to pytest, and rewrites a key file to the cheapest key derivation for the
// tests that reopen one file many times. It is never installed.
#include <Python.h>

#include <array>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

#include "common/panic.hpp"
#include "sql/error.hpp"
#include "storage/error.hpp"
#include "python/binding/args.hpp"
#include "python/binding/build.hpp"
#include "python/binding/call.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/members.hpp"
#include "python/binding/module.hpp"
#include "python/binding/object.hpp"
#include "python/sql/query_result.hpp"
#include "python/sql/sql_value.hpp"
#include "../../storage/support/cheap_kdf.hpp"

namespace viduvurar::python {
namespace {

// Hands out a new reference in both cases, because the "N" format of Py_BuildValue takes over the
// reference it is given. Ellipsis stands for an argument left out, so a passed None can still be
// told from it.
PyObject* absent_or(PyObject* o) { return Py_NewRef(o ? o : Py_Ellipsis); }

// signature_probe(path=None, *, key, create=None): the given arguments, Ellipsis for absent ones.
constexpr std::array<Param, 3> kProbeParams = {{{"path"}, {"key", true, true}, {"create", false, true}}};
// In the list above, the flags after a name mean required and keyword-only: key sets both, create
// only the second, path neither.
const Signature kProbeSig{"signature_probe", kProbeParams};

PyObject* signature_probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* out[3];
  // parse_args writes one entry per parameter, in declaration order, so out needs as many places
  // as kProbeParams has entries. An omitted optional argument leaves null there.
  if (!parse_args(kProbeSig, args, nargs, kwnames, out)) return nullptr;
  return Py_BuildValue("(NNN)", absent_or(out[0]), absent_or(out[1]), absent_or(out[2]));
}

// positional_probe(a, b, c=None)
constexpr std::array<Param, 3> kPositionalParams = {{{"a", true}, {"b", true}, {"c"}}};
const Signature kPositionalSig{"positional_probe", kPositionalParams};

PyObject* positional_probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* out[3];
  if (!parse_args(kPositionalSig, args, nargs, kwnames, out)) return nullptr;
  return Py_BuildValue("(NNN)", absent_or(out[0]), absent_or(out[1]), absent_or(out[2]));
}

PyObject* no_args(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_no_args("no_args", nargs, kwnames)) return nullptr;
  Py_RETURN_NONE;
}

// Creates the list at full length and fills its slots in place. PyList_SET_ITEM takes over the
// item's reference, so the item is not released here. If an item fails, dropping the list also
// releases those stored so far; slots that are still null are allowed.
PyObject* int_list(const std::vector<std::int64_t>& v) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* item = PyLong_FromLongLong(v[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

// convert(kind, value): converts `value` as the named argument "value" with
// one of the binding layer's conversions and returns the result as Python.
constexpr std::array<Param, 2> kConvertParams = {{{"kind", true}, {"value", true}}};
const Signature kConvertSig{"convert", kConvertParams};

PyObject* convert(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  if (!parse_args(kConvertSig, args, nargs, kwnames, a)) return nullptr;
  std::string kind;
  if (!convert_arg("kind", a[0], kind, extract_text)) return nullptr;
  PyObject* v = a[1];
  if (kind == "text") {
    std::string s;
    if (!convert_arg("value", v, s, extract_text)) return nullptr;
    // The explicit size keeps embedded nulls: a text of "a", null, "b" comes back with all three
    // characters, where a C string would end after the first.
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
  }
  if (kind == "bool") {
    bool b = false;
    if (!convert_arg("value", v, b, extract_bool)) return nullptr;
    return bool_object(b);
  }
  if (kind == "i64") {
    std::int64_t x = 0;
    if (!convert_arg("value", v, x, extract_i64)) return nullptr;
    return PyLong_FromLongLong(x);
  }
  if (kind == "u64") {
    std::uint64_t x = 0;
    if (!convert_arg("value", v, x, extract_u64)) return nullptr;
    // The unsigned constructor matters at the top of the range: 18446744073709551615 comes back as
    // itself, while the signed one would give -1.
    return PyLong_FromUnsignedLongLong(x);
  }
  if (kind == "u32") {
    std::uint32_t x = 0;
    if (!convert_arg("value", v, x, extract_u32)) return nullptr;
    return PyLong_FromUnsignedLong(x);
  }
  if (kind == "take_u64") {
    std::uint64_t x = 0;
    // take_u64 is handed a reference of its own, since v is only borrowed from the caller, and
    // nothing here releases it afterwards. Unlike the branches above, no argument name goes with
    // the value.
    if (!take_u64(Py_NewRef(v), x)) return nullptr;
    return PyLong_FromUnsignedLongLong(x);
  }
  if (kind == "take_u32") {
    std::uint32_t x = 0;
    if (!take_u32(Py_NewRef(v), x)) return nullptr;
    return PyLong_FromUnsignedLong(x);
  }
  if (kind == "f64") {
    double x = 0;
    if (!convert_arg("value", v, x, extract_f64)) return nullptr;
    return PyFloat_FromDouble(x);
  }
  if (kind == "strings") {
    std::vector<std::string> xs;
    if (!convert_arg("value", v, xs, extract_string_vec)) return nullptr;
    PyObject* list = PyList_New(0);
    for (const auto& s : xs) {
      PyObject* item = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
      // PyList_Append adds its own reference, so item must be released after success as well as
      // after failure, unlike in int_list. The release on failure must accept null, because a
      // failed string creation lands here too.
      if (item == nullptr || PyList_Append(list, item) < 0) {
        Py_XDECREF(item);
        Py_DECREF(list);
        return nullptr;
      }
      Py_DECREF(item);
    }
    return list;
  }
  if (kind == "ints") {
    std::vector<std::int64_t> xs;
    if (!convert_arg("value", v, xs, extract_int_vec)) return nullptr;
    return int_list(xs);
  }
  if (kind == "bytes") {
    std::vector<std::uint8_t> xs;
    if (!convert_arg("value", v, xs, extract_byte_vec)) return nullptr;
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(xs.data()),
                                     static_cast<Py_ssize_t>(xs.size()));
  }
  PyErr_SetString(PyExc_ValueError, "unknown conversion");
  return nullptr;
}

// raise_kind(kind, message): raises the pending error of that kind.
PyObject* raise_kind_probe(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 2> params = {{{"kind", true}, {"message", true}}};
  static const Signature sig{"raise_kind", params};
  PyObject* a[2];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::int64_t kind = 0;
  std::string message;
  // The || stops at the first failure, so message is not converted while the exception for kind is
  // pending.
  if (!convert_arg("kind", a[0], kind, extract_i64) || !convert_arg("message", a[1], message, extract_text)) {
    return nullptr;
  }
  // The bounds are tested before the cast, so only 0 to 7 become an ErrorKind; -1 and 8 raise
  // ValueError.
  if (kind < 0 || kind > 7) {
    PyErr_SetString(PyExc_ValueError, "no such kind");
    return nullptr;
  }
  // The binding layer's raise_kind makes the pending error from kind and text; raise then sets it
  // as the Python exception and yields the null result.
  return raise(raise_kind(static_cast<ErrorKind>(kind), std::move(message)));
}

// render_exception(exc): the text that adapters carry for a Python exception.
PyObject* render_exception(PyObject*, PyObject* exc) {
  // PyErr_SetRaisedException takes over a reference and exc is only borrowed, hence the extra one.
  // pyerr_to_string has no argument and works on the current exception, so exc must be made
  // current first.
  PyErr_SetRaisedException(Py_NewRef(exc));
  const std::string text = pyerr_to_string();
  // An exception still pending here wins over the text, because returning a value while one is set
  // makes the interpreter raise SystemError.
  if (PyErr_Occurred()) return nullptr;
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// panic(message): a broken invariant inside a call.
PyObject* panic_probe(PyObject*, PyObject* message) {
  std::string text;
  if (!extract_text(message, text)) return nullptr;
  // The lambda names its return type because it has no return statement to deduce one from. The
  // text is read outside the guard, so a wrong argument type raises its ordinary exception and not
  // the one for a panic.
  return guarded([&]() -> PyObject* { viduvurar::panic(text); });
}

// add_name(module, name, value): module_add on any module object.
PyObject* add_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<Param, 3> params = {{{"module", true}, {"name", true}, {"value", true}}};
  static const Signature sig{"add_name", params};
  PyObject* a[3];
  if (!parse_args(sig, args, nargs, kwnames, a)) return nullptr;
  std::string name;
  // Only name is converted. The module and value arguments go on as given, so a first argument
  // that is no module reaches module_add itself.
  if (!convert_arg("name", a[1], name, extract_text)) return nullptr;
  if (module_add(a[0], name.c_str(), a[2]) < 0) return nullptr;
  Py_RETURN_NONE;
}

// ProbeCell: a class without constructor, to exercise the borrow word.
struct Cell {
  int value = 0;
};

constexpr Param kCallbackParams[] = {{"callback", true}};
const Signature kSharedSig{"ProbeCell.shared", kCallbackParams};
const Signature kExclusiveSig{"ProbeCell.exclusive", kCallbackParams};

PyObject* cell_shared(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* callback = nullptr;
  if (!parse_args(kSharedSig, args, nargs, kwnames, &callback)) return nullptr;
  // The callback runs while the shared borrow is held, so Python code in it can call back into the
  // same cell and meet that borrow. In cell_exclusive below, it meets an exclusive one.
  return with_shared<Cell>(self, [&](Cell&) { return PyObject_CallNoArgs(callback); });
}
PyObject* cell_exclusive(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* callback = nullptr;
  if (!parse_args(kExclusiveSig, args, nargs, kwnames, &callback)) return nullptr;
  return with_exclusive<Cell>(self, [&](Cell&) { return PyObject_CallNoArgs(callback); });
}

const MethodSpec kCellMethods[] = {
    {.name = "shared", .fn = cell_shared, .params = kCallbackParams},
    {.name = "exclusive", .fn = cell_exclusive, .params = kCallbackParams},
};

const ClassSpec kCellSpec = {
    .name = "ProbeCell",
    .doc = "A value with a borrow word.",
    .methods = kCellMethods,
};
PyClass<Cell> g_cell_class{kCellSpec};

// Each call wraps a fresh Cell, so a borrow held on one result does not touch another.
PyObject* make_cell(PyObject*, PyObject*) { return g_cell_class.wrap(Cell{}); }

// engine_error(kind): an engine call whose work fails with a storage or an
// SQL error, raised as its mapped exception.
PyObject* engine_error(PyObject*, PyObject* which) {
  std::string kind;
  if (!extract_text(which, kind)) return nullptr;
  return guarded([&]() -> PyObject* {
    if (kind == "storage") {
      // The work in both calls returns Err every time, so the success callback is there only
      // because run_engine takes one. Its parameters follow the result type: none for void, one
      // int below. The work runs with the interpreter lock released and must touch no Python
      // object.
      return run_engine(
          Gil::Release, []() -> Result<void, storage::StorageError> { return Err{storage::StorageError::bad_passphrase()}; },
          []() -> PyObject* { Py_RETURN_NONE; });
    }
    return run_engine(
        Gil::Release, []() -> Result<int, sql::SqlError> { return Err{sql::SqlError::division_by_zero()}; },
        [](int) -> PyObject* { Py_RETURN_NONE; });
  });
}

// roundtrip(obj): (tag name, value read back) of obj as an SQL parameter.
PyObject* roundtrip(PyObject*, PyObject* obj) {
  sql::Value v;
  if (!py_to_sql_value(obj, v)) return nullptr;
  PyObject* back = sql_value_to_py(v);
  if (back == nullptr) return nullptr;
  // The "N" format takes over the reference in back, so no release follows, while "s" copies the
  // tag name.
  return Py_BuildValue("(sN)", sql::value_tag_name(v.tag()), back);
}

// from_engine(kind, a, b, c): a value the parameter path cannot make.
PyObject* from_engine(PyObject*, PyObject* args) {
  const char* kind = nullptr;
  long long a = 0, b = 0, c = 0;
  if (!PyArg_ParseTuple(args, "sLLL", &kind, &a, &b, &c)) return nullptr;
  const std::string k = kind;
  sql::Value v;
  // Time and timestamp take a in full, date narrows it to 32 bits, and interval uses a, b and c
  // with the first two narrowed. The other kinds ignore the numbers; 0.5 and -1.25 are exact in
  // binary, so they survive the step from float to Python's double unchanged. A word that matches
  // nothing leaves v default-constructed.
  if (k == "time") v = sql::Value::time(a);
  else if (k == "date") v = sql::Value::date(static_cast<std::int32_t>(a));
  else if (k == "timestamp") v = sql::Value::timestamp(a);
  else if (k == "interval") v = sql::Value::interval(static_cast<std::int32_t>(a), static_cast<std::int32_t>(b), c);
  else if (k == "vector") v = sql::Value::vector(std::vector<float>{0.5f, -1.25f});
  else if (k == "tsvector") v = sql::Value::tsvector("\x01");
  else if (k == "json") v = sql::Value::json("{}");
  return sql_value_to_py(v);
}

// query_result(columns, rows): a QueryResult over rows of parameters.
PyObject* query_result(PyObject*, PyObject* args) {
  PyObject* columns = nullptr;
  PyObject* rows = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &columns, &rows)) return nullptr;
  std::vector<std::string> names;
  if (!extract_string_vec(columns, names)) return nullptr;
  std::vector<std::vector<sql::Value>> values;
  for (Py_ssize_t i = 0; i < PyList_Size(rows); ++i) {
    std::optional<std::vector<sql::Value>> row;
    // Each inner list goes through the conversion used for statement parameters, so a cell can
    // hold what a parameter can. The item is borrowed from rows and needs no release.
    if (!extract_params_arg(PyList_GET_ITEM(rows, i), row)) return nullptr;
    values.push_back(std::move(*row));
  }
  return make_query_result(std::move(names), std::move(values));
}

// dict_get(d, key): the entry, or Ellipsis when missing or None.
PyObject* dict_get(PyObject*, PyObject* args) {
  PyObject* d = nullptr;
  const char* key = nullptr;
  if (!PyArg_ParseTuple(args, "O!s", &PyDict_Type, &d, &key)) return nullptr;
  PyObject* out = nullptr;
  // False means an exception is pending. A missing entry counts as success with out left null,
  // which absent_or turns into Ellipsis.
  if (!py_dict_get(d, key, out)) return nullptr;
  return absent_or(out);
}

// A generated docstring for the parameters of signature_probe.
PyObject* generated_doc(PyObject*, PyObject*) {
  // Built from the same list the parser uses, so this text follows kProbeParams. The docstring of
  // signature_probe in g_functions is written by hand and must be changed along with that list.
  const std::string doc = docstring("signature_probe", kProbeParams, false, "text");
  return PyUnicode_FromStringAndSize(doc.data(), static_cast<Py_ssize_t>(doc.size()));
}

// use_cheapest_kdf(path, key): the key file of the closed database at path,
// which opens with key, rewritten to derive its KEK at the lowest Argon2id
// costs an open accepts (tests/storage/support/cheap_kdf.hpp).
PyObject* use_cheapest_kdf(PyObject*, PyObject* args) {
  const char* path = nullptr;
  const char* key = nullptr;
  Py_ssize_t key_len = 0;
  // The "s#" format delivers a length as well, so the key may hold null bytes; the path, read with
  // plain "s", may not.
  if (!PyArg_ParseTuple(args, "ss#", &path, &key, &key_len)) return nullptr;
  const auto done = testing_support::use_cheapest_kdf(path, std::string_view(key, static_cast<std::size_t>(key_len)));
  if (!done.ok()) {
    PyErr_SetString(PyExc_RuntimeError, done.error().message().c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

// as_cfunction hides a function's real parameter list from the compiler, so the flags must be kept
// in step by hand: METH_FASTCALL with METH_KEYWORDS goes with the four-parameter functions, the
// other flags with the two-parameter ones. Python takes the docstring part before the -- line as
// the function's signature.
PyMethodDef g_functions[] = {
    {"signature_probe", as_cfunction(signature_probe), METH_FASTCALL | METH_KEYWORDS,
     "signature_probe(path=None, *, key, create=None)\n--\n\n"},
    {"positional_probe", as_cfunction(positional_probe), METH_FASTCALL | METH_KEYWORDS,
     "positional_probe(a, b, c=None)\n--\n\n"},
    {"no_args", as_cfunction(no_args), METH_FASTCALL | METH_KEYWORDS, "no_args()\n--\n\n"},
    {"convert", as_cfunction(convert), METH_FASTCALL | METH_KEYWORDS, "convert(kind, value)\n--\n\n"},
    {"raise_kind", as_cfunction(raise_kind_probe), METH_FASTCALL | METH_KEYWORDS,
     "raise_kind(kind, message)\n--\n\n"},
    {"add_name", as_cfunction(add_name), METH_FASTCALL | METH_KEYWORDS,
     "add_name(module, name, value)\n--\n\n"},
    {"render_exception", render_exception, METH_O, nullptr},
    {"panic", panic_probe, METH_O, nullptr},
    {"make_cell", make_cell, METH_NOARGS, nullptr},
    {"engine_error", engine_error, METH_O, nullptr},
    {"generated_doc", generated_doc, METH_NOARGS, nullptr},
    {"roundtrip", roundtrip, METH_O, nullptr},
    {"dict_get", dict_get, METH_VARARGS, nullptr},
    {"from_engine", from_engine, METH_VARARGS, nullptr},
    {"query_result", query_result, METH_VARARGS, nullptr},
    {"use_cheapest_kdf", use_cheapest_kdf, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

int exec_probe(PyObject* module) {
  for (PyMethodDef* def = g_functions; def->ml_name != nullptr; ++def) {
    if (add_function(module, def) < 0) return -1;
  }
  if (g_cell_class.add_to(module) < 0) return -1;
  // Publishes the exception type so that tests can name it in an except clause.
  return module_add(module, "PanicException", panic_exception_type());
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_probe)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

// Size 0 declares no per-module state, since the class and tables live in C++ globals. The method
// entry is null because exec_probe adds the functions.
PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "_binding_probe", "", 0, nullptr, g_slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace viduvurar::python

// The part of the name after PyInit_ must equal the module name, or the import system does not
// find this function.
PyMODINIT_FUNC PyInit__binding_probe(void) { return PyModuleDef_Init(&viduvurar::python::g_module); }
