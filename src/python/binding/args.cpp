/*
 * Matches call arguments to a signature and converts Python objects to C++ values. parse_args does
 * the matching on a flat argument array; parse_tuple_args and parse_no_args reshape their input
 * and hand it on, so the TypeError texts come from one place. The slots it fills hold borrowed
 * references, which an entry point then passes to the extract functions. Those write their output
 * only on success and otherwise return false with a Python exception set, to which add_arg_note
 * can attach the argument's name.
 */
#include "python/binding/args.hpp"

#include <cstring>
#include <string>

namespace viduvurar::python {
namespace {

// Joins the way the interpreter words such lists: 'a'; 'a' and 'b'; 'a', 'b', and 'c'. The last
// separator gets a comma only with more than two names.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    s += '\'';
    s += names[i];
    s += '\'';
  }
  return s;
}

bool raise_missing(const Signature& sig, const std::vector<const char*>& names, const char* what) {
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required %s argument%s: %s", sig.display_name, names.size(),
               what, names.size() == 1 ? "" : "s", quoted_list(names).c_str());
  return false;
}

// Runs while another error is being prepared, so its own failures are cleared and "?" stands in
// for the name.
std::string type_qualname(PyObject* obj) {
  std::string out = "?";
  PyObject* q = PyType_GetQualName(Py_TYPE(obj));
  if (q != nullptr) {
    if (const char* s = PyUnicode_AsUTF8(q))
      out = s;
    else
      PyErr_Clear();
    Py_DECREF(q);
  } else {
    PyErr_Clear();
  }
  return out;
}

}  // namespace

// For example, name "query" with a receiver, a required sql and an optional keyword-only limit
// gives "query($self, sql, *, limit=None)".
std::string signature_line(const char* name, std::span<const Param> params, bool receiver) {
  std::string line = name;
  line += '(';
  bool first = true;
  auto sep = [&] {
    if (!first) line += ", ";
    first = false;
  };
  if (receiver) {
    sep();
    line += "$self";
  }
  bool keyword_section = false;
  for (const Param& p : params) {
    // The bare star goes in once, before the first keyword-only parameter; later ones need no
    // second marker.
    if (p.keyword_only && !keyword_section) {
      sep();
      line += '*';
      keyword_section = true;
    }
    sep();
    line += p.name;
    if (!p.required) {
      line += '=';
      line += p.default_text ? p.default_text : "None";
    }
  }
  line += ')';
  return line;
}

std::string docstring(const char* name, std::span<const Param> params, bool receiver, const char* description) {
  std::string doc = signature_line(name, params, receiver);
  // The interpreter looks for exactly this marker after the closing parenthesis to split the text
  // signature from the description.
  doc += "\n--\n\n";
  if (description) doc += description;
  return doc;
}

bool parse_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out) {
  const std::size_t n = sig.params.size();
  std::size_t positional_cap = 0;
  std::size_t positional_required = 0;
  for (const Param& p : sig.params) {
    // Counting stops at the first keyword-only parameter, so the signature must list all
    // positional ones before it.
    if (p.keyword_only) break;
    ++positional_cap;
    // Holds the position of the last required positional, used only to word the error below. With
    // a required and b optional, the cap is 2 and this is 1, giving "takes from 1 to 2".
    if (p.required) positional_required = positional_cap;
  }
  // Null marks a slot as not given; the duplicate and missing checks below both depend on it.
  for (std::size_t i = 0; i < n; ++i) out[i] = nullptr;

  // Checked before the copy below, which would otherwise write past the slots of the positional
  // parameters.
  if (static_cast<std::size_t>(nargs) > positional_cap) {
    if (positional_cap == positional_required) {
      PyErr_Format(PyExc_TypeError, "%s() takes %zu positional argument%s but %zd %s given", sig.display_name,
                   positional_cap, positional_cap == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes from %zu to %zu positional arguments but %zd %s given",
                   sig.display_name, positional_required, positional_cap, nargs, nargs == 1 ? "was" : "were");
    }
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];

  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, k);
      // The value n means no match, since valid indexes end at n - 1.
      std::size_t match = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (PyUnicode_CompareWithASCIIString(key, sig.params[i].name) == 0) {
          match = i;
          break;
        }
      }
      if (match == n) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.display_name, key);
        return false;
      }
      // The slot is already filled when a positional argument took it or an earlier keyword had
      // the same name.
      if (out[match] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.display_name,
                     sig.params[match].name);
        return false;
      }
      // Keyword values follow the positional ones in the same array, in the order of kwnames: with
      // nargs 2, the first keyword's value is args[2].
      out[match] = args[nargs + k];
    }
  }

  std::vector<const char*> missing_pos, missing_kw;
  for (std::size_t i = 0; i < n; ++i) {
    if (sig.params[i].required && out[i] == nullptr) {
      (sig.params[i].keyword_only ? missing_kw : missing_pos).push_back(sig.params[i].name);
    }
  }
  // Only one group is reported per call, positional names first, even if keyword-only ones are
  // missing too.
  if (!missing_pos.empty()) return raise_missing(sig, missing_pos, "positional");
  if (!missing_kw.empty()) return raise_missing(sig, missing_kw, "keyword-only");
  return true;
}

// Rebuilds the flat layout parse_args expects: positional items first, then keyword values, with
// their names in a tuple. The items are borrowed from args and kwargs, so the filled slots stay
// valid only while the caller keeps those two alive.
bool parse_tuple_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  std::vector<PyObject*> items;
  const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  for (Py_ssize_t i = 0; i < nargs; ++i) items.push_back(PyTuple_GET_ITEM(args, i));
  PyObject* kwnames = nullptr;
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = PyTuple_New(PyDict_GET_SIZE(kwargs));
    if (kwnames == nullptr) return false;
    Py_ssize_t pos = 0, i = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      // The tuple takes over a reference, while the dict lends its key, hence the new reference.
      // The value is pushed in the same step so that names and values keep the same order.
      PyTuple_SET_ITEM(kwnames, i++, Py_NewRef(key));
      items.push_back(value);
    }
  }
  const bool ok = parse_args(sig, items.data(), nargs, kwnames, out);
  // Safe to release before the slots are used, because they point at values and never at the
  // names.
  Py_XDECREF(kwnames);
  return ok;
}

// The null output array is never touched: with no parameters, a positional argument exceeds the
// cap of 0 and a keyword finds no match, and both return before a slot is written.
bool parse_no_args(const char* display_name, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature sig{display_name, {}};
  return parse_args(sig, nullptr, nargs, kwnames, nullptr);
}

bool add_arg_note(const char* name) {
  // The exception is taken out of the interpreter first, because add_note is a Python call and
  // must not run with an error pending. It is put back at the end, which also gives up this
  // reference.
  PyObject* exc = PyErr_GetRaisedException();
  if (exc == nullptr) return false;
  PyObject* note = PyUnicode_FromFormat("while processing '%s'", name);
  if (note != nullptr) {
    PyObject* r = PyObject_CallMethod(exc, "add_note", "O", note);
    if (r == nullptr) PyErr_Clear();  // a failed note is discarded
    Py_XDECREF(r);
    Py_DECREF(note);
  } else {
    PyErr_Clear();
  }
  PyErr_SetRaisedException(exc);
  return false;
}

bool raise_wrong_type(PyObject* obj, const char* expected) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
  } else {
    const std::string name = type_qualname(obj);
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", name.c_str(), expected);
  }
  return false;
}

bool raise_out_of_range() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
  return false;
}

bool raise_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return false;
}

bool extract_text(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) return raise_wrong_type(obj, "str");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (s == nullptr) return false;
  // The explicit length keeps embedded NUL characters, which a C string copy would cut at.
  out.assign(s, static_cast<std::size_t>(n));
  return true;
}

bool extract_text_view(PyObject* obj, std::string_view& out) {
  if (!PyUnicode_Check(obj)) return raise_wrong_type(obj, "str");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (s == nullptr) return false;
  out = std::string_view(s, static_cast<std::size_t>(n));
  return true;
}

bool extract_secret(PyObject* obj, SecretBytes& out) {
  if (!PyUnicode_Check(obj)) return raise_wrong_type(obj, "str");
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (s == nullptr) return false;
  out = SecretBytes(s, static_cast<std::size_t>(n));
  return true;
}

// Accepts True, False and NumPy's boolean scalar; other truthy objects, such as the integer 1,
// raise TypeError.
bool extract_bool(PyObject* obj, bool& out) {
  if (obj == Py_True || obj == Py_False) {
    out = obj == Py_True;
    return true;
  }
  // NumPy's boolean scalar ("numpy.bool_" / "numpy.bool") through its truth conversion.
  PyTypeObject* t = Py_TYPE(obj);
  PyObject* mod = PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__module__");
  bool is_numpy_bool = false;
  if (mod != nullptr) {
    const char* m = PyUnicode_Check(mod) ? PyUnicode_AsUTF8(mod) : nullptr;
    const char* name = t->tp_name;
    const char* dot = std::strrchr(name, '.');
    // Drops the module prefix, so "numpy.bool_" is compared as "bool_".
    const char* short_name = dot ? dot + 1 : name;
    is_numpy_bool = m != nullptr && std::strcmp(m, "numpy") == 0 &&
                    (std::strcmp(short_name, "bool_") == 0 || std::strcmp(short_name, "bool") == 0);
    Py_DECREF(mod);
  }
  // Clears what a failed module lookup or name decoding left behind, so that the type error below,
  // or a successful result, does not meet a stale exception.
  PyErr_Clear();
  if (!is_numpy_bool) return raise_wrong_type(obj, "bool");
  if (t->tp_as_number == nullptr || t->tp_as_number->nb_bool == nullptr) {
    PyErr_Format(PyExc_TypeError, "object of type '%s' does not define a '__bool__' conversion", t->tp_name);
    return false;
  }
  const int truth = t->tp_as_number->nb_bool(obj);
  if (truth < 0) return false;
  out = truth != 0;
  return true;
}

bool extract_i64(PyObject* obj, std::int64_t& out) {
  const long long v = PyLong_AsLongLong(obj);
  // -1 is both a legal value and the error signal, so only a pending exception tells them apart.
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool extract_u64(PyObject* obj, std::uint64_t& out) {
  // PyLong_AsUnsignedLongLong accepts only int objects, so objects with __index__ are turned into
  // one first. Negative numbers then raise OverflowError.
  PyObject* index = PyNumber_Index(obj);
  if (index == nullptr) return false;
  const unsigned long long v = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool extract_u32(PyObject* obj, std::uint32_t& out) {
  std::int64_t v = 0;
  if (!extract_i64(obj, v)) return false;
  // Checked while still 64 bits wide, since the cast would wrap: 4294967295 passes, but 4294967296
  // would become 0.
  if (v < 0 || v > 0xFFFFFFFFll) return raise_out_of_range();
  out = static_cast<std::uint32_t>(v);
  return true;
}

bool extract_f64(PyObject* obj, double& out) {
  if (PyFloat_CheckExact(obj)) {
    out = PyFloat_AS_DOUBLE(obj);
    return true;
  }
  // Reached by float subclasses and by objects that convert through __float__ or __index__, so an
  // int is accepted as well.
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

bool extract_f32(PyObject* obj, float& out) {
  double v = 0;
  if (!extract_f64(obj, v)) return false;
  out = static_cast<float>(v);
  return true;
}

bool extract_string_vec(PyObject* obj, std::vector<std::string>& out) {
  return extract_sequence<std::string>(obj, out, extract_text);
}

bool extract_int_vec(PyObject* obj, std::vector<std::int64_t>& out) {
  return extract_sequence<std::int64_t>(obj, out, extract_i64);
}

// bytes and bytearray are copied in one block. Other sequences go item by item, where 255 passes
// and 256 or -1 raises OverflowError.
bool extract_byte_vec(PyObject* obj, std::vector<std::uint8_t>& out) {
  if (PyBytes_Check(obj)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj));
    out.assign(p, p + PyBytes_GET_SIZE(obj));
    return true;
  }
  if (PyByteArray_Check(obj)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(obj));
    out.assign(p, p + PyByteArray_GET_SIZE(obj));
    return true;
  }
  return extract_sequence<std::uint8_t>(obj, out, [](PyObject* item, std::uint8_t& b) {
    std::int64_t v = 0;
    if (!extract_i64(item, v)) return false;
    if (v < 0 || v > 255) return raise_out_of_range();
    b = static_cast<std::uint8_t>(v);
    return true;
  });
}

}  // namespace viduvurar::python
