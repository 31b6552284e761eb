// Thread-pinned values: a class whose instances must be used only on the
// thread that created them holds its value as `Pinned<T>`. T names itself
// for the messages with `static constexpr const char* kInternalName`.
//
// - A member called on another thread fails with the panic exception
//   "{name} is unsendable, but sent to another thread" before it borrows the
//   instance or reads an argument's value (`check_pinned_thread`).
// - An instance destroyed on another thread leaks its value (its destructor
//   may release references that belong to the creating thread's work) and
//   reports RuntimeError "{name} is unsendable, but is being dropped on
//   another thread" to the interpreter's unraisable-error hook
//   (`dealloc_instance` in object.hpp).
#pragma once

#include <Python.h>

#include <thread>
#include <type_traits>
#include <utility>

namespace viduvurar::python {

template <class T>
struct Pinned {
  template <class... A>
  explicit Pinned(A&&... args) : value(std::forward<A>(args)...) {}

  std::thread::id owner = std::this_thread::get_id();
  T value;

  bool on_owner_thread() const noexcept { return owner == std::this_thread::get_id(); }
  static constexpr const char* internal_name() noexcept { return T::kInternalName; }
};

template <class T>
struct is_pinned : std::false_type {};
template <class T>
struct is_pinned<Pinned<T>> : std::true_type {};
template <class T>
inline constexpr bool is_pinned_v = is_pinned<T>::value;

// Reports the drop of a pinned value on a foreign thread to the
// unraisable-error hook, keeping whatever exception was being raised.
void report_pinned_drop(const char* internal_name) noexcept;
// Raises the panic exception of a call on a foreign thread; returns nullptr.
PyObject* raise_pinned_call(const char* internal_name);

}  // namespace viduvurar::python
