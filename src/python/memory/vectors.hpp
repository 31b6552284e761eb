// Vectors and texts across the memory bindings' boundary.
//
// A vector from Python is any sequence other than a str whose items convert
// like a Python float (an exact float read directly, anything else through
// the float protocol), each narrowed to the nearest 32-bit float (a finite
// value beyond its range becomes an infinity). A str is refused with
// "Can't extract `str` to `Vec`", a non-sequence with the wrong-type error
// naming "Sequence"; iterators, generators and sets are no sequences. The
// sequence's length only sizes the first allocation. An exact list or
// tuple is read item by item in place, NumPy float32 and float64 arrays
// through their buffer, whatever their strides: the values are exactly
// those that iterating them would give.
//
// Values are never tested for finiteness here. Everything needs the
// interpreter lock; failures leave the Python exception set.
#pragma once

#include <Python.h>

#include <span>
#include <string>
#include <vector>

namespace viduvurar::python {

bool extract_f32_vector(PyObject* obj, std::vector<float>& out);
// A sequence of such vectors (a two-dimensional array read directly).
bool extract_f32_vectors(PyObject* obj, std::vector<std::vector<float>>& out);

// New Python lists (texts: py_list_from_strings of the binding layer): of
// floats (32-bit values widened exactly), of lists of floats.
PyObject* py_list_from_floats(std::span<const float> values);
PyObject* py_list_from_vectors(std::span<const std::vector<float>> vectors);

}  // namespace viduvurar::python
