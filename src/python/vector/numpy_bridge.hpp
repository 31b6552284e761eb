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

}  // namespace viduvurar::python
