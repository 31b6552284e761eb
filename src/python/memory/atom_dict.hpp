// The atom dict: how a Python caller describes one atom to store, and its
// conversion into the memory store's NewAtom.
//
// Keys are read by exact str lookup (a dict subclass is read the same way,
// never iterated), in this order, the first failure ending the conversion:
//   "kind", "text"   required str (ValueError "atom dict missing '{}'";
//                    None is a present value of the wrong type)
//   "payload"        any JSON-serialisable object; absent or None: JSON null
//   "importance"     float protocol, narrowed to 32 bits; default 0.0
//   "confidence"     as importance; default 1.0
//   "created_at"     signed 64-bit integer (a float refused); default: the write's time
//   "expires_at"     as created_at; default: never
//   "immutable"      bool or NumPy bool only; default false
//   "embedding"      a vector (vectors.hpp); default: the embedder embeds the text
// A None value counts as absent for every optional key. Other keys
// ("score" among them) are ignored. Ranges (finite importance, confidence
// in [0, 1], the region's dimension) are the memory store's to refuse.
// The exceptions are raised as they are, without an argument note.
#pragma once

#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "memory/atoms.hpp"

namespace viduvurar::python {

bool parse_atom_dict(PyObject* dict, memory::NewAtom& out);

// A dict argument (a dict subclass too), else the wrong-type error noted
// with the argument's name.
bool require_dict_arg(const char* name, PyObject* obj);
// The `atoms` argument: a sequence (not a str) of dicts, every item checked
// to be a dict (the note names "atoms"), then each converted in order.
bool extract_atoms_arg(PyObject* obj, std::vector<memory::NewAtom>& out);
// The `entries` argument: a sequence (not a str) of (dict, str) 2-tuples
// (the note names "entries"), then each dict converted and each key copied.
bool extract_keyed_entries_arg(PyObject* obj, std::vector<std::pair<memory::NewAtom, std::string>>& out);

}  // namespace viduvurar::python
