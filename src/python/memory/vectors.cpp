/*
 * Carries float vectors between Python and C++. Input takes the cheapest route that fits: exact
 * lists and tuples by index, arrays through a typed view, other sequences through the iterator
 * protocol. Each route fills a local vector and moves it into the caller's only on success, so a
 * failed call leaves the output as it was. The two-dimensional reader falls back to the
 * one-dimensional one for each row, so a row may be of any kind accepted there. The output
 * functions build new lists.
 */
#include "python/memory/vectors.hpp"

#include <algorithm>
#include <cstring>

#include "python/binding/args.hpp"
#include "python/binding/build.hpp"
#include "python/vector/numpy_bridge.hpp"

namespace viduvurar::python {
namespace {

// The str test has to come first, since a str also passes PySequence_Check and would go on to be
// iterated character by character.
bool refuse_str_or_non_sequence(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(obj)) return raise_wrong_type(obj, "Sequence");
  return true;
}

// Iterates a sequence, calling `item(obj)` for each (false ends it).
template <class F>
bool for_each_item(PyObject* obj, F&& item) {
  PyObject* it = PyObject_GetIter(obj);
  if (it == nullptr) return false;
  while (PyObject* o = PyIter_Next(it)) {
    const bool ok = item(o);
    // PyIter_Next gives a new reference, dropped here before the result is tested so that both
    // outcomes release it.
    Py_DECREF(o);
    if (!ok) {
      Py_DECREF(it);
      return false;
    }
  }
  Py_DECREF(it);
  // PyIter_Next returns null both at the end and on an error; only a pending exception tells them
  // apart.
  return !PyErr_Occurred();
}

// The length a sequence reports sizes the first allocation only, and only
// up to a bound: a caller's count is no allocation size.
constexpr Py_ssize_t kReserveLimit = 65536;

void reserve_hint(PyObject* obj, auto& out) {
  const Py_ssize_t n = PySequence_Size(obj);
  // A failed length query is no failure of the conversion. Its exception must be cleared, or
  // for_each_item would find it after the last item and report an error.
  if (n < 0)
    PyErr_Clear();
  else
    out.reserve(static_cast<std::size_t>(std::min(n, kReserveLimit)));
}

// An exact list or tuple read in place, as its iterator would read it: the
// length is read again before every item (a conversion may run code that
// changes a list), and each item is held while it converts.
bool f32_items_in_place(PyObject* obj, std::vector<float>& out) {
  const bool list = PyList_CheckExact(obj);
  const auto size = [&] { return list ? PyList_GET_SIZE(obj) : PyTuple_GET_SIZE(obj); };
  std::vector<float> v;
  v.reserve(static_cast<std::size_t>(std::min(size(), kReserveLimit)));
  for (Py_ssize_t i = 0; i < size(); ++i) {
    PyObject* item = list ? PyList_GET_ITEM(obj, i) : PyTuple_GET_ITEM(obj, i);
    // Reading an exact float runs no Python code, so the borrowed reference is enough here; the
    // slower path below must own the item.
    if (PyFloat_CheckExact(item)) {
      v.push_back(static_cast<float>(PyFloat_AS_DOUBLE(item)));
      continue;
    }
    double d = 0;
    Py_INCREF(item);
    const bool ok = extract_f64(item, d);
    Py_DECREF(item);
    if (!ok) return false;
    v.push_back(static_cast<float>(d));
  }
  out = std::move(v);
  return true;
}

}  // namespace

bool extract_f32_vector(PyObject* obj, std::vector<float>& out) {
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) return f32_items_in_place(obj, out);
  RealArrayView view;
  // A negative result is an error, 1 means the view is usable, and anything else falls through to
  // the general sequence route.
  const int direct = real_array_view(obj, 1, view);
  if (direct < 0) return false;
  if (direct == 1) {
    std::vector<float> v(view.view.dims[0]);
    // One block copy is right only for adjacent 32-bit floats. A float32 array sliced with [::2]
    // has a stride of 8 bytes and a reversed one -4, so both go element by element below.
    if (!view.f64 && view.view.strides[0] == static_cast<std::ptrdiff_t>(sizeof(float))) {
      // An empty vector may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (!v.empty())
        std::memcpy(v.data(), view.view.data, v.size() * sizeof(float));
    } else {
      for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(view.at(i));
    }
    out = std::move(v);
    return true;
  }
  if (!refuse_str_or_non_sequence(obj)) return false;
  std::vector<float> v;
  reserve_hint(obj, v);
  if (!for_each_item(obj, [&](PyObject* item) {
        double d = 0;
        if (!extract_f64(item, d)) return false;
        v.push_back(static_cast<float>(d));
        return true;
      })) {
    return false;
  }
  out = std::move(v);
  return true;
}

bool extract_f32_vectors(PyObject* obj, std::vector<std::vector<float>>& out) {
  RealArrayView view;
  const int direct = real_array_view(obj, 2, view);
  if (direct < 0) return false;
  if (direct == 1) {
    std::vector<std::vector<float>> rows(view.view.dims[0], std::vector<float>(view.view.dims[1]));
    for (std::size_t i = 0; i < rows.size(); ++i) {
      for (std::size_t j = 0; j < rows[i].size(); ++j) rows[i][j] = static_cast<float>(view.at(i, j));
    }
    out = std::move(rows);
    return true;
  }
  // On this route rows may differ in length: [[1, 2], [3]] gives rows of 2 and 1 floats. Only the
  // array route above guarantees equal rows, so callers needing a rectangle must check.
  if (!refuse_str_or_non_sequence(obj)) return false;
  std::vector<std::vector<float>> rows;
  reserve_hint(obj, rows);
  if (!for_each_item(obj, [&](PyObject* item) {
        std::vector<float> row;
        if (!extract_f32_vector(item, row)) return false;
        rows.push_back(std::move(row));
        return true;
      })) {
    return false;
  }
  out = std::move(rows);
  return true;
}

PyObject* py_list_from_floats(std::span<const float> values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(static_cast<double>(values[i]));
    if (f == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // The list takes over the reference to f, so it is not released here. On a failure above,
    // dropping the list frees the floats already stored.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), f);
  }
  return list;
}

PyObject* py_list_from_vectors(std::span<const std::vector<float>> vectors) {
  std::vector<PyObject*> rows;
  rows.reserve(vectors.size());
  for (const auto& v : vectors) rows.push_back(py_list_from_floats(v));
  return py_list_from_objects(std::move(rows));
}

}  // namespace viduvurar::python
