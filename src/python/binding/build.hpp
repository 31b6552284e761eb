// Building results for Python and reading Python objects given as dicts.
// Result dicts keep the order in which their entries are set; absent
// optional numbers and texts become None, never 0 or "". All of it needs
// the interpreter lock; failures leave a Python exception set.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace viduvurar::python {

// A new dict filled entry by entry. The first failing entry makes every
// later set a no-op and finish() return nullptr, so no half-filled dict is
// ever handed out.
class DictBuilder {
 public:
  DictBuilder() : dict_(PyDict_New()) {}
  ~DictBuilder() { Py_XDECREF(dict_); }
  DictBuilder(const DictBuilder&) = delete;
  DictBuilder& operator=(const DictBuilder&) = delete;

  // Takes over `value` (a new reference, or nullptr after a failed creation).
  DictBuilder& object(const char* key, PyObject* value);
  DictBuilder& text(const char* key, std::string_view value);
  DictBuilder& optional_text(const char* key, const std::optional<std::string>& value);
  DictBuilder& boolean(const char* key, bool value);
  DictBuilder& i64(const char* key, std::int64_t value);
  DictBuilder& u64(const char* key, std::uint64_t value);
  DictBuilder& u64(const char* key, std::optional<std::uint64_t> value);
  DictBuilder& f32(const char* key, float value);
  DictBuilder& f32(const char* key, std::optional<float> value);
  DictBuilder& f64(const char* key, std::optional<double> value);
  DictBuilder& bytes(const char* key, std::span<const std::uint8_t> value);
  // The same with a key object the caller keeps (borrowed), for keys that
  // many dicts of one conversion share.
  DictBuilder& object(PyObject* key, PyObject* value);
  DictBuilder& text(PyObject* key, std::string_view value);
  DictBuilder& boolean(PyObject* key, bool value);

  // The dict (a new reference), or nullptr with the first failure's exception set.
  PyObject* finish();

 private:
  PyObject* dict_;
};

// A str from UTF-8 text (invalid bytes replaced by U+FFFD).
PyObject* py_text(std::string_view s);
// New lists: of strs, and of the given objects (new references taken over, in order).
PyObject* py_list_from_strings(std::span<const std::string> items);
PyObject* py_list_from_objects(std::vector<PyObject*> items);

// Attribute access. py_hasattr reports a lookup failure other than a
// missing attribute as that error (returning false with it set).
PyObject* py_getattr(PyObject* obj, const char* name);
bool py_hasattr(PyObject* obj, const char* name, bool& out);
bool py_setattr(PyObject* obj, const char* name, PyObject* value);
// Calls obj.name(arg); `arg` (a new reference) is consumed either way.
PyObject* py_call_method1(PyObject* obj, const char* name, PyObject* arg);

// The value under a str key, borrowed, or nullptr when missing or None.
// False with the error set when the lookup itself raised. A dict
// subclass's own item lookup is not consulted.
bool py_dict_get(PyObject* dict, const char* key, PyObject*& out);
// The same with a key object (an InternedNames entry).
bool py_dict_get(PyObject* dict, PyObject* key, PyObject*& out);

// Interned str objects of a fixed list of names: the keys a conversion
// looks up in, or writes to, many dicts, made once for it. A lookup in a
// dict written with literal keys finds an interned key by identity. When a
// name cannot be made, ok() is false with the exception set.
template <std::size_t N>
class InternedNames {
 public:
  explicit InternedNames(const std::array<const char*, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      if ((objects_[i] = PyUnicode_InternFromString(names[i])) == nullptr) return;
    }
    ok_ = true;
  }
  ~InternedNames() {
    for (PyObject* o : objects_) Py_XDECREF(o);
  }
  InternedNames(const InternedNames&) = delete;
  InternedNames& operator=(const InternedNames&) = delete;
  bool ok() const noexcept { return ok_; }
  // Borrowed, valid while this lives.
  PyObject* operator[](std::size_t i) const noexcept { return objects_[i]; }

 private:
  std::array<PyObject*, N> objects_{};
  bool ok_ = false;
};

// Dictionary-entry conversions: each takes over the reference it converts
// and releases it, whether the conversion succeeds or not.
bool take_u64(PyObject* value, std::uint64_t& out);
bool take_u32(PyObject* value, std::uint32_t& out);
bool take_string(PyObject* value, std::string& out);
bool take_string_vec(PyObject* value, std::vector<std::string>& out);

}  // namespace viduvurar::python
