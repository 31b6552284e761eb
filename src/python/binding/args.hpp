// Argument extraction for METH_FASTCALL | METH_KEYWORDS entry points, and the
// scalar and sequence conversions of arguments. All of it needs the
// interpreter lock. Failures leave a Python exception set and return false.
#pragma once

#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret.hpp"

namespace viduvurar::python {

// One parameter of an entry point. A parameter that is not required shows
// `default_text` in the text signature ("None" when unset).
struct Param {
  const char* name;
  bool required = false;
  bool keyword_only = false;
  const char* default_text = nullptr;
};

// A static description of one callable's parameters.
struct Signature {
  const char* display_name;  // "connect" or "Database.query": used in TypeError texts
  std::span<const Param> params;
};

// The signature line the interpreter reads a text signature from:
// "name($self, a, b=None, *, c)"; `receiver` adds "$self" first.
std::string signature_line(const char* name, std::span<const Param> params, bool receiver);
// A docstring: the signature line, "\n--\n\n", then the description (may be empty).
std::string docstring(const char* name, std::span<const Param> params, bool receiver, const char* description);

// Matches positional and keyword arguments against the signature. `out` has
// one slot per parameter: a borrowed reference, or nullptr when not given.
// A missing, surplus, duplicated or unknown argument raises TypeError.
bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out);

// The same for a constructor called with an argument tuple and a keyword dict.
bool parse_tuple_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// For entry points without parameters: any argument raises TypeError.
bool parse_no_args(const char* display_name, Py_ssize_t nargs, PyObject* kwnames);

// Adds the note "while processing '{name}'" to the exception being raised.
// Always returns false so that callers can `return add_arg_note(...)`.
bool add_arg_note(const char* name);

// The wrong-type error: "'{type}' object is not an instance of '{expected}'",
// or "'None' is not an instance of '{expected}'" for None.
bool raise_wrong_type(PyObject* obj, const char* expected);
bool raise_out_of_range();  // OverflowError "out of range integral type conversion attempted"
bool raise_value_error(const std::string& message);  // ValueError with `message`

// Scalar conversions (no argument note; see the *_arg forms below).
bool extract_text(PyObject* obj, std::string& out);
// The same without a copy: the view borrows the str object's UTF-8 form,
// valid while the object lives (an argument: for the whole call).
bool extract_text_view(PyObject* obj, std::string_view& out);
bool extract_bool(PyObject* obj, bool& out);
bool extract_i64(PyObject* obj, std::int64_t& out);
bool extract_u64(PyObject* obj, std::uint64_t& out);
bool extract_u32(PyObject* obj, std::uint32_t& out);
bool extract_f64(PyObject* obj, double& out);
// A float narrowed from extract_f64's double.
bool extract_f32(PyObject* obj, float& out);

// Sequence conversions: any non-str object passing the sequence test, its
// items converted in order by `convert(item, T&)`; the first failing item
// ends the conversion and `out` is left as it was.
template <class T, class F>
bool extract_sequence(PyObject* obj, std::vector<T>& out, F convert) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(obj)) return raise_wrong_type(obj, "Sequence");
  std::vector<T> result;
  const Py_ssize_t n = PySequence_Size(obj);
  if (n < 0)
    PyErr_Clear();
  else
    result.reserve(static_cast<std::size_t>(n));
  PyObject* it = PyObject_GetIter(obj);
  if (it == nullptr) return false;
  while (PyObject* item = PyIter_Next(it)) {
    T value{};
    const bool ok = convert(item, value);
    Py_DECREF(item);
    if (!ok) {
      Py_DECREF(it);
      return false;
    }
    result.push_back(std::move(value));
  }
  Py_DECREF(it);
  if (PyErr_Occurred()) return false;
  out = std::move(result);
  return true;
}

bool extract_string_vec(PyObject* obj, std::vector<std::string>& out);
bool extract_int_vec(PyObject* obj, std::vector<std::int64_t>& out);
bool extract_byte_vec(PyObject* obj, std::vector<std::uint8_t>& out);

// A str's UTF-8 bytes copied straight into a zeroing buffer (a lone
// surrogate raises the interpreter's UnicodeEncodeError).
bool extract_secret(PyObject* obj, SecretBytes& out);

// Conversions of a named argument: on failure the exception carries the note
// that names the argument.
template <class T, class F>
bool convert_arg(const char* name, PyObject* obj, T& out, F convert) {
  return convert(obj, out) ? true : add_arg_note(name);
}

// An argument with a default: absent (nullptr) or None leaves `out` as it
// was (the default); anything else converts into it.
template <class T, class F>
bool convert_present(const char* name, PyObject* obj, T& out, F convert) {
  if (obj == nullptr || obj == Py_None) return true;
  return convert_arg(name, obj, out, convert);
}

// An optional argument: absent (nullptr) or None leaves `out` empty.
template <class T, class F>
bool convert_optional_arg(const char* name, PyObject* obj, std::optional<T>& out, F convert) {
  if (obj == nullptr || obj == Py_None) return true;
  T value{};
  if (!convert_arg(name, obj, value, convert)) return false;
  out = std::move(value);
  return true;
}

}  // namespace viduvurar::python
