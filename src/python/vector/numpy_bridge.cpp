/*
 * Reads NumPy arrays as raw pointer, size and stride views, and wraps C++ vectors as new arrays
 * without copying their elements. Entry points that touch the array API go through numpy_ready
 * first, since the API table is empty until it has been imported. Views borrow the array's memory,
 * so the caller must keep the array alive while using one; copy_vector_arg turns a one-dimensional
 * view into an owned, checked vector. For results, ownership moves from vector to capsule to
 * array, and the buffer is freed with the last of them.
 */
#include "python/vector/numpy_bridge.hpp"

// Both macros must be defined before arrayobject.h is included, because that header reads them.
#define PY_ARRAY_UNIQUE_SYMBOL viduvurar_numpy_api
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "python/binding/args.hpp"

namespace viduvurar::python {
namespace {

// Set only after a successful import, so a failed one is tried again on the next call.
std::atomic<bool> g_numpy_ready{false};

// Imports the array API once; a second import racing the first is harmless.
bool numpy_ready() {
  if (g_numpy_ready.load(std::memory_order_acquire)) return true;
  if (_import_array() < 0) {
    const std::string cause = pyerr_to_string();
    raise_panic(("Failed to access NumPy array API capsule: " + cause).c_str());
    return false;
  }
  g_numpy_ready.store(true, std::memory_order_release);
  return true;
}

// The name must equal the one given to PyCapsule_New. With a different name PyCapsule_GetPointer
// returns null and the buffer would leak.
void free_vector(PyObject* capsule) {
  delete static_cast<std::vector<float>*>(PyCapsule_GetPointer(capsule, "viduvurar.f32_buffer"));
}

void free_u64_vector(PyObject* capsule) {
  delete static_cast<std::vector<std::uint64_t>*>(PyCapsule_GetPointer(capsule, "viduvurar.u64_buffer"));
}

// A new one-dimensional array of `typenum` over `data`, whose base object
// becomes `base` (stolen).
PyObject* array_over(PyObject* base, void* data, std::size_t n, int typenum) {
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  // NumPy neither copies nor owns `data`; until the base object is attached below, nothing ties
  // the buffer's lifetime to the array.
  PyObject* arr = PyArray_SimpleNewFromData(1, dims, typenum, data);
  if (arr == nullptr) {
    // Releasing the capsule runs its destructor and frees the buffer, so callers must not delete
    // the vector after a failure here.
    Py_DECREF(base);
    return nullptr;
  }
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), base) < 0) {  // steals base
    // The base reference is consumed even when the call fails, so releasing it again would be a
    // double release.
    Py_DECREF(arr);
    return nullptr;
  }
  return arr;
}

}  // namespace

// Accepts any stride and records it; whether the elements are contiguous is left to
// copy_vector_arg. `view` is written only when the result is 1.
int f32_vector_view(PyObject* obj, F32View& view) {
  if (!numpy_ready()) return -1;
  if (!PyArray_Check(obj)) return 0;
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(arr) != 1 || !PyArray_EquivTypenums(PyArray_TYPE(arr), NPY_FLOAT32)) return 0;
  view.data = static_cast<const char*>(PyArray_DATA(arr));
  view.length = static_cast<std::size_t>(PyArray_DIM(arr, 0));
  view.stride = PyArray_STRIDE(arr, 0);
  return 1;
}

bool extract_f32_vector_arg(const char* name, PyObject* obj, F32View& view) {
  const int r = f32_vector_view(obj, view);
  // The exception is already set in this case, so no type error is put over it.
  if (r < 0) return false;
  if (r == 0) {
    raise_wrong_type(obj, "ndarray[float32, ndim=1]");
    return add_arg_note(name);
  }
  return true;
}

Result<std::vector<float>, PendingError> copy_vector_arg(const F32View& view, const char* name) {
  // With zero or one element the stride is never stepped, so its value does not matter. A slice
  // such as x[::2] has a stride of 8 bytes and is refused, as is a reversed array with -4.
  if (view.length >= 2 && view.stride != static_cast<std::ptrdiff_t>(sizeof(float))) {
    return Err{raise_builtin(PendingError::Builtin::ValueError, std::string(name) + " must be C-contiguous")};
  }
  std::vector<float> out(view.length);
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (view.length > 0) std::memcpy(out.data(), view.data, view.length * sizeof(float));
  VIDU_TRY(check_finite_vector(name, out));
  return out;
}

Result<void, PendingError> check_finite_vector(const char* name, const std::vector<float>& v) {
  for (float x : v) {
    // Clears the sign bit and compares the rest as an integer. The largest finite float is
    // 0x7F7FFFFF, infinity is 0x7F800000 and NaNs lie above that, so one comparison catches both
    // signs of infinity and NaN.
    if ((std::bit_cast<std::uint32_t>(x) & 0x7FFFFFFFu) > 0x7F7FFFFFu) {
      return Err{raise_builtin(PendingError::Builtin::ValueError,
                               std::string(name) + " contains non-finite values (NaN or inf)")};
    }
  }
  return {};
}

PyObject* f32_array_from_vec(std::vector<float>&& v) {
  if (!numpy_ready()) return nullptr;
  // The vector object moves to the heap so that it can outlive this call; its elements stay where
  // they are.
  auto* owned = new std::vector<float>(std::move(v));
  PyObject* base = PyCapsule_New(owned, "viduvurar.f32_buffer", free_vector);
  if (base == nullptr) {
    // No capsule exists yet to free the vector. From array_over onwards the capsule owns it.
    delete owned;
    return nullptr;
  }
  // An empty vector may have no buffer; NumPy still wants a valid address.
  static float empty_buffer[1] = {0.0f};
  void* data = owned->empty() ? static_cast<void*>(empty_buffer) : owned->data();
  return array_over(base, data, owned->size(), NPY_FLOAT32);
}

PyObject* u64_array_from_vec(std::vector<std::uint64_t>&& v) {
  if (!numpy_ready()) return nullptr;
  auto* owned = new std::vector<std::uint64_t>(std::move(v));
  PyObject* base = PyCapsule_New(owned, "viduvurar.u64_buffer", free_u64_vector);
  if (base == nullptr) {
    delete owned;
    return nullptr;
  }
  static std::uint64_t empty_buffer[1] = {0};
  void* data = owned->empty() ? static_cast<void*>(empty_buffer) : owned->data();
  // NPY_ULONG is C's unsigned long, so the element size matches only where that type is 64 bits
  // wide.
  return array_over(base, data, owned->size(), NPY_ULONG);
}

// `rank` must be 1 or 2, since the view has two slots. For rank 1 the second slot is not written;
// in a fresh view its stride is 0 and adds nothing to an address.
int real_array_view(PyObject* obj, int rank, RealArrayView& out) {
  // Only something NumPy made can be an ndarray: no import for anything else.
  if (!PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__array_interface__")) return 0;
  if (!numpy_ready()) return -1;
  if (!PyArray_Check(obj)) return 0;
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(arr) != rank) return 0;
  const int type = PyArray_TYPE(arr);
  const bool f32 = PyArray_EquivTypenums(type, NPY_FLOAT32);
  const bool f64 = PyArray_EquivTypenums(type, NPY_FLOAT64);
  if (!f32 && !f64) return 0;
  out.rank = rank;
  out.f64 = f64;
  out.view.data = static_cast<const char*>(PyArray_DATA(arr));
  for (int i = 0; i < rank; ++i) {
    out.view.dims[i] = static_cast<std::size_t>(PyArray_DIM(arr, i));
    out.view.strides[i] = PyArray_STRIDE(arr, i);
  }
  return 1;
}

bool extract_array_arg(const char* name, PyObject* obj, ArrayKind kind, ArrayView& view) {
  if (!numpy_ready()) return false;
  const int rank = kind == ArrayKind::I64Vector ? 1 : 2;
  const int typenum = kind == ArrayKind::F32Matrix ? NPY_FLOAT32 : kind == ArrayKind::I64Vector ? NPY_LONG : NPY_UINT32;
  const char* expected = kind == ArrayKind::F32Matrix   ? "ndarray[float32, ndim=2]"
                         : kind == ArrayKind::I64Vector ? "ndarray[int64, ndim=1]"
                                                        : "ndarray[uint32, ndim=2]";
  auto* arr = reinterpret_cast<PyArrayObject*>(obj);
  // PyArray_Check comes first so that `arr` is not read unless the object really is an array.
  if (!PyArray_Check(obj) || PyArray_NDIM(arr) != rank || !PyArray_EquivTypenums(PyArray_TYPE(arr), typenum)) {
    raise_wrong_type(obj, expected);
    return add_arg_note(name);
  }
  view.data = static_cast<const char*>(PyArray_DATA(arr));
  for (int i = 0; i < rank; ++i) {
    view.dims[i] = static_cast<std::size_t>(PyArray_DIM(arr, i));
    view.strides[i] = PyArray_STRIDE(arr, i);
  }
  return true;
}

}  // namespace viduvurar::python
