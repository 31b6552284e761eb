// Vectors across the boundary as NumPy arrays. NumPy's C API is obtained
// once per process from its API capsule, on the first call that needs it
// (never at import of this module).
//
// - A vector argument is a one-dimensional ndarray (or subclass) whose dtype
//   is equivalent to float32; it is read into an owned copy while the
//   interpreter lock is held (the module never writes into an argument array).
// - A result array takes over an owned buffer without a copy: a capsule that
//   owns the buffer is the array's base object.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/result.hpp"
#include "python/binding/errors.hpp"

namespace viduvurar::python {

// A read-only view of a one-dimensional float32 array.
struct F32View {
  const char* data = nullptr;
  std::size_t length = 0;
  std::ptrdiff_t stride = 0;  // bytes
};

// The acceptance test: 1 when `obj` is a one-dimensional float32 ndarray
// (filling `view`), 0 when not, -1 with the panic exception set when NumPy
// cannot be reached.
int f32_vector_view(PyObject* obj, F32View& view);

// The argument form: TypeError naming the object's type and the array type,
// with the note naming the argument, for anything else.
bool extract_f32_vector_arg(const char* name, PyObject* obj, F32View& view);

// Contiguity (for two or more elements), copy, finiteness; the errors name `name`.
Result<std::vector<float>, PendingError> copy_vector_arg(const F32View& view, const char* name);
Result<void, PendingError> check_finite_vector(const char* name, const std::vector<float>& v);

// A new writeable float32 array over the vector's buffer, or nullptr with an error set.
PyObject* f32_array_from_vec(std::vector<float>&& v);
// The same for unsigned 64-bit values (ids).
PyObject* u64_array_from_vec(std::vector<std::uint64_t>&& v);

// A read-only strided view of a one- or two-dimensional array, any strides
// (negative ones included); element (i, j) is at data + i * strides[0] +
// j * strides[1].
struct ArrayView {
  const char* data = nullptr;
  std::size_t dims[2] = {0, 0};
  std::ptrdiff_t strides[2] = {0, 0};
  template <class T>
  T at(std::size_t i, std::size_t j = 0) const noexcept {
    T v;
    std::memcpy(&v, data + static_cast<std::ptrdiff_t>(i) * strides[0] + static_cast<std::ptrdiff_t>(j) * strides[1],
                sizeof v);
    return v;
  }
};

// A float32 or float64 array (native byte order) of rank 1 or 2, any
// strides: what the memory bindings read directly instead of iterating it
// (the values are the same either way).
struct RealArrayView {
  ArrayView view;
  int rank = 0;
  bool f64 = false;
  double at(std::size_t i, std::size_t j = 0) const noexcept {
    return f64 ? view.at<double>(i, j) : static_cast<double>(view.at<float>(i, j));
  }
};
// 1 when `obj` is such an array of `rank` (filling `out`), 0 when not, -1
// with the panic exception set when NumPy cannot be reached. An object that
// is not an ndarray never loads NumPy.
int real_array_view(PyObject* obj, int rank, RealArrayView& out);

enum class ArrayKind { F32Matrix, I64Vector, U32Matrix };

// The acceptance test for the kind (rank and an element type equivalent to
// float32, int64 or uint32); the argument form raises TypeError with the
// note naming the argument.
bool extract_array_arg(const char* name, PyObject* obj, ArrayKind kind, ArrayView& view);

}  // namespace viduvurar::python
