/*
 * Converts Python atom dicts into memory::NewAtom values, singly or in sequences. The sequence
 * functions work in two passes: collect_items checks the shape of every item and takes references
 * to them, then each dict goes through parse_atom_dict_keyed, which reads the keys in a fixed
 * order. Results are built in locals and moved to the caller's output only when everything
 * succeeded, so a failure leaves that output untouched with a Python exception set.
 */
#include "python/memory/atom_dict.hpp"

#include <array>

#include "python/binding/args.hpp"
#include "python/binding/build.hpp"
#include "python/memory/vectors.hpp"
#include "python/sql/json_bridge.hpp"

namespace viduvurar::python {
namespace {

// The keys of an atom dict, in the order they are read.
enum AtomKey : std::size_t {
  // The enumerators index both kAtomKeyNames and the interned keys, so the two lists must keep the
  // same order. kAtomKeyCount stays last because its value, 9, is the number of keys.
  kKind, kText, kPayload, kImportance, kConfidence, kCreatedAt, kExpiresAt, kImmutable, kEmbedding, kAtomKeyCount
};
constexpr std::array<const char*, kAtomKeyCount> kAtomKeyNames = {
    "kind", "text", "payload", "importance", "confidence", "created_at", "expires_at", "immutable", "embedding"};
using AtomKeys = InternedNames<kAtomKeyCount>;

bool required_text(PyObject* dict, const AtomKeys& keys, AtomKey key, std::string& out) {
  PyObject* value = nullptr;
  // The lookup has three outcomes: negative for an error raised by it, a null value for a missing
  // key, and otherwise a new reference that this function must release.
  if (PyDict_GetItemRef(dict, keys[key], &value) < 0) return false;
  if (value == nullptr) {
    PyErr_Format(PyExc_ValueError, "atom dict missing '%s'", kAtomKeyNames[key]);
    return false;
  }
  // None is a present value of the wrong type.
  const bool ok = extract_text(value, out);
  Py_DECREF(value);
  return ok;
}

// An optional key: absent or None leaves `out` as it is.
template <class T, class F>
bool optional_key(PyObject* dict, const AtomKeys& keys, AtomKey key, T& out, F convert) {
  PyObject* value = nullptr;
  if (!py_dict_get(dict, keys[key], value)) return false;
  if (value == nullptr) return true;
  return convert(value, out);
}

// Narrowing rounds to the nearest float, so a Python 0.1 is stored as about 0.100000001. `out`
// keeps its default when the conversion fails.
bool f32_value(PyObject* obj, float& out) {
  double d = 0;
  if (!extract_f64(obj, d)) return false;
  out = static_cast<float>(d);
  return true;
}

bool i64_value(PyObject* obj, std::optional<std::int64_t>& out) {
  std::int64_t v = 0;
  if (!extract_i64(obj, v)) return false;
  out = v;
  return true;
}

// Fills a local vector first, so a conversion that fails halfway leaves the optional empty.
bool vector_value(PyObject* obj, std::optional<std::vector<float>>& out) {
  std::vector<float> v;
  if (!extract_f32_vector(obj, v)) return false;
  out = std::move(v);
  return true;
}

// Collects the items of a sequence argument (a str refused), each checked
// by `check`; the failures carry the argument's note.
template <class Check>
bool collect_items(const char* name, PyObject* obj, std::vector<PyObject*>& items, Check check) {
  // A str passes PySequence_Check and would be split into characters, so it has to be refused
  // before that test.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return add_arg_note(name);
  }
  if (!PySequence_Check(obj)) {
    raise_wrong_type(obj, "Sequence");
    return add_arg_note(name);
  }
  // Gives back the object itself for a list or tuple and a new list for other sequences. The items
  // read from it are borrowed.
  PyObject* fast = PySequence_Fast(obj, "expected a sequence");
  if (fast == nullptr) return add_arg_note(name);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  items.clear();
  items.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast, i);
    // No item has been given its own reference yet at this point, so on failure the caller must
    // ignore `items` and must not call release_items.
    if (!check(item)) {
      Py_DECREF(fast);
      return add_arg_note(name);
    }
    items.push_back(item);
  }
  // The items stay alive through `obj` for the conversion that follows,
  // except for a sequence that made them on the fly: keep the fast list.
  for (PyObject* item : items) Py_INCREF(item);
  // Safe to drop only after the loop above, because a list built by PySequence_Fast may hold the
  // last reference to its items.
  Py_DECREF(fast);
  return true;
}

// The counterpart of a successful collect_items, to be called once whether or not the conversion
// that follows succeeds.
void release_items(std::vector<PyObject*>& items) {
  for (PyObject* item : items) Py_DECREF(item);
  items.clear();
}

// Takes the interned keys from the caller so that a batch creates them once and not for each dict.
// The chained tests stop at the first failure, which leaves that key's exception as the one
// reported.
bool parse_atom_dict_keyed(const AtomKeys& keys, PyObject* dict, memory::NewAtom& out) {
  memory::NewAtom atom;
  if (!required_text(dict, keys, kKind, atom.kind) || !required_text(dict, keys, kText, atom.text)) return false;
  if (!optional_key(dict, keys, kPayload, atom.payload, py_json_to_value) ||
      !optional_key(dict, keys, kImportance, atom.importance, f32_value) ||
      !optional_key(dict, keys, kConfidence, atom.confidence, f32_value) ||
      !optional_key(dict, keys, kCreatedAt, atom.created_at, i64_value) ||
      !optional_key(dict, keys, kExpiresAt, atom.expires_at, i64_value) ||
      !optional_key(dict, keys, kImmutable, atom.immutable, extract_bool) ||
      !optional_key(dict, keys, kEmbedding, atom.embedding, vector_value)) {
    return false;
  }
  out = std::move(atom);
  return true;
}

}  // namespace

bool parse_atom_dict(PyObject* dict, memory::NewAtom& out) {
  const AtomKeys keys(kAtomKeyNames);
  return keys.ok() && parse_atom_dict_keyed(keys, dict, out);
}

bool require_dict_arg(const char* name, PyObject* obj) {
  if (PyDict_Check(obj)) return true;
  raise_wrong_type(obj, "dict");
  return add_arg_note(name);
}

bool extract_atoms_arg(PyObject* obj, std::vector<memory::NewAtom>& out) {
  std::vector<PyObject*> items;
  // Every item is checked before one is converted, so a non-dict in fifth place is reported ahead
  // of a missing "text" in the first.
  if (!collect_items("atoms", obj, items, [](PyObject* item) {
        if (PyDict_Check(item)) return true;
        return raise_wrong_type(item, "dict");
      })) {
    return false;
  }
  const AtomKeys keys(kAtomKeyNames);
  std::vector<memory::NewAtom> atoms;
  atoms.reserve(items.size());
  // If interning the keys failed, the loop is skipped but control still reaches release_items, so
  // the collected references are not leaked.
  bool ok = keys.ok();
  for (std::size_t i = 0; ok && i < items.size(); ++i) {
    PyObject* item = items[i];
    memory::NewAtom atom;
    if (!(ok = parse_atom_dict_keyed(keys, item, atom))) break;
    atoms.push_back(std::move(atom));
  }
  release_items(items);
  if (ok) out = std::move(atoms);
  return ok;
}

bool extract_keyed_entries_arg(PyObject* obj, std::vector<std::pair<memory::NewAtom, std::string>>& out) {
  std::vector<PyObject*> items;
  // Checks the outer tuple, then its length, then the types of both members. The order matters
  // because PyTuple_GET_ITEM checks neither type nor bounds.
  if (!collect_items("entries", obj, items, [](PyObject* item) {
        if (!PyTuple_Check(item)) return raise_wrong_type(item, "tuple");
        if (PyTuple_GET_SIZE(item) != 2) {
          PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd",
                       PyTuple_GET_SIZE(item));
          return false;
        }
        if (!PyDict_Check(PyTuple_GET_ITEM(item, 0)))
          return raise_wrong_type(PyTuple_GET_ITEM(item, 0), "dict");
        if (!PyUnicode_Check(PyTuple_GET_ITEM(item, 1)))
          return raise_wrong_type(PyTuple_GET_ITEM(item, 1), "str");
        return true;
      })) {
    return false;
  }
  const AtomKeys keys(kAtomKeyNames);
  std::vector<std::pair<memory::NewAtom, std::string>> entries;
  entries.reserve(items.size());
  bool ok = keys.ok();
  for (std::size_t i = 0; ok && i < items.size(); ++i) {
    PyObject* item = items[i];
    std::pair<memory::NewAtom, std::string> entry;
    // The members are borrowed from the tuple, which stays alive through the reference held in
    // `items` until release_items.
    if (!(ok = parse_atom_dict_keyed(keys, PyTuple_GET_ITEM(item, 0), entry.first) &&
               extract_text(PyTuple_GET_ITEM(item, 1), entry.second))) {
      break;
    }
    entries.push_back(std::move(entry));
  }
  release_items(items);
  if (ok) out = std::move(entries);
  return ok;
}

}  // namespace viduvurar::python
