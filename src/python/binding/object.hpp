// Module classes: final heap types named "builtins.<Name>" without instance
// dict, weak references or cyclic GC, each instance carrying an atomic
// borrow word, and the call guard that turns engine failures into exactly
// one Python exception.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include <span>

#include "common/panic.hpp"
#include "python/binding/args.hpp"
#include "python/binding/errors.hpp"
#include "python/binding/gil.hpp"
#include "python/binding/module.hpp"
#include "python/binding/pinned.hpp"

namespace viduvurar::python {

// ---- Borrow word ----------------------------------------------------------
// Counts shared borrows in progress (>0) or marks one exclusive borrow (-1).
// Nobody waits: a conflicting borrow fails at once.
class BorrowWord {
 public:
  bool try_shared() noexcept {
    std::intptr_t cur = v_.load(std::memory_order_relaxed);
    while (cur >= 0) {
      if (v_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
    }
    return false;
  }
  void release_shared() noexcept { v_.fetch_sub(1, std::memory_order_release); }
  bool try_exclusive() noexcept {
    std::intptr_t expected = 0;
    return v_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void release_exclusive() noexcept { v_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::intptr_t> v_{0};
};

// ---- Instances ------------------------------------------------------------
template <class T>
struct Instance {
  PyObject_HEAD BorrowWord borrow;
  alignas(T) unsigned char storage[sizeof(T)];

  T& value() noexcept { return *std::launder(reinterpret_cast<T*>(storage)); }
};

template <class T>
T& instance_value(PyObject* self) noexcept {
  return reinterpret_cast<Instance<T>*>(self)->value();
}
template <class T>
BorrowWord& instance_borrow(PyObject* self) noexcept {
  return reinterpret_cast<Instance<T>*>(self)->borrow;
}

// Allocates an instance of `type` and constructs its value in place.
// Returns a new reference, or nullptr with an exception set.
template <class T, class... A>
PyObject* new_instance(PyTypeObject* type, A&&... args) {
  allocfunc alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc ? alloc(type, 0) : PyType_GenericAlloc(type, 0);
  if (self == nullptr) return nullptr;
  auto* inst = reinterpret_cast<Instance<T>*>(self);
  new (&inst->borrow) BorrowWord();
  try {
    new (inst->storage) T(std::forward<A>(args)...);
  } catch (...) {
    // The value never existed: free the raw object without running its destructor slot.
    PyObject_Free(self);
    Py_DECREF(type);
    throw;
  }
  return self;
}

// The destructor slot of every module class.
// A thread-pinned value (pinned.hpp) dropped on another thread is leaked
// and reported instead of destroyed.
template <class T>
void dealloc_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if constexpr (is_pinned_v<T>) {
    if (!instance_value<T>(self).on_owner_thread()) {
      report_pinned_drop(T::internal_name());
    } else {
      instance_value<T>(self).~T();
    }
  } else {
    instance_value<T>(self).~T();
  }
  freefunc free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  if (free_fn)
    free_fn(self);
  else
    PyObject_Free(self);
  Py_DECREF(type);
}

// ---- Borrow scopes --------------------------------------------------------
inline PyObject* raise_already_mutably_borrowed() {
  PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  return nullptr;
}
inline PyObject* raise_already_borrowed() {
  PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
  return nullptr;
}

enum class Borrow : bool { Shared, Exclusive };

// A shared or exclusive borrow of an instance, released at scope end.
class BorrowScope {
 public:
  BorrowScope(BorrowWord& word, Borrow kind) noexcept
      : word_(word), kind_(kind), ok_(kind == Borrow::Shared ? word.try_shared() : word.try_exclusive()) {}
  ~BorrowScope() {
    if (!ok_) return;
    if (kind_ == Borrow::Shared)
      word_.release_shared();
    else
      word_.release_exclusive();
  }
  BorrowScope(const BorrowScope&) = delete;
  BorrowScope& operator=(const BorrowScope&) = delete;
  bool ok() const noexcept { return ok_; }
  // The RuntimeError of a failed borrow: "Already mutably borrowed" for a
  // shared one, "Already borrowed" for an exclusive one.
  PyObject* raise_conflict() const {
    return kind_ == Borrow::Shared ? raise_already_mutably_borrowed() : raise_already_borrowed();
  }

 private:
  BorrowWord& word_;
  Borrow kind_;
  bool ok_;
};

// ---- Call guard -----------------------------------------------------------
// Runs `f` (which returns a new reference or nullptr with an error set) and
// turns C++ failures into Python exceptions: a broken invariant becomes the
// panic exception, memory exhaustion MemoryError. Nothing escapes as a crash.
template <class F>
PyObject* guarded(F&& f) noexcept {
  try {
    return f();
  } catch (abi::__forced_unwind&) {
    park_for_exit();  // CPython is ending this thread (gil.hpp)
  } catch (const InternalFailure& e) {
    return raise_panic(e.what());
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    return raise_panic(e.what());
  } catch (...) {
    return raise_panic("unknown internal failure");
  }
}

// ---- Type objects ---------------------------------------------------------
// One process-wide cell per class; the type is created once on first use.
struct ClassCell {
  std::atomic<PyTypeObject*> type{nullptr};
  std::mutex mutex;
};

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// One method of a class or one module function. Its docstring (signature
// line, then the description) is generated from `params`, the same table
// the entry point parses its arguments with.
struct MethodSpec {
  const char* name;
  FastMethod fn;
  std::span<const Param> params = {};
  const char* doc = "";  // the description; empty gives __doc__ None
  bool is_static = false;
};

// A property's setter: converts `value` and stores it; 0, or -1 with the
// exception set. Never called for a deletion.
using SetterFn = int (*)(PyObject* self, PyObject* value);

// A property: read-only unless `set` is given. Deleting a writable one
// raises AttributeError "property has no deleter".
struct GetterSpec {
  const char* name;
  getter get;
  const char* doc = nullptr;
  SetterFn set = nullptr;
};

// What a class shows to Python, written with designated initializers.
struct ClassSpec {
  const char* name;  // the Python name, e.g. "CancelToken"
  const char* doc;   // the class description
  newfunc constructor = nullptr;               // nullptr: the class refuses instantiation
  std::span<const Param> constructor_params = {};  // the constructor's signature line
  reprfunc repr = nullptr;
  lenfunc length = nullptr;
  std::span<const MethodSpec> methods = {};
  std::span<const GetterSpec> getters = {};
};

// Returns the class's type object (a borrowed reference that lives for the
// whole process), creating it on the first call. On failure returns nullptr
// with RuntimeError "An error occurred while initializing class {}" set.
PyTypeObject* type_object(ClassCell& cell, const ClassSpec& spec, int basic_size, destructor dealloc);

// Adds a module-level function: a built-in bound to the module, whose
// __module__ is the module's __name__.
int add_function(PyObject* module, PyMethodDef* def);
// The same from a spec; its method definition is made once per process.
int add_function(PyObject* module, const MethodSpec& spec);

// ---- Classes --------------------------------------------------------------
// One module class over the C++ value T: its spec, its process-wide type
// object, and wrapping and unwrapping of instances.
template <class T>
class PyClass {
 public:
  explicit PyClass(const ClassSpec& spec) : spec_(spec) {}
  PyClass(const PyClass&) = delete;
  PyClass& operator=(const PyClass&) = delete;

  const ClassSpec& spec() const noexcept { return spec_; }
  // The type object (borrowed, lives for the process), or nullptr with an error set.
  PyTypeObject* type() {
    return type_object(cell_, spec_, static_cast<int>(sizeof(Instance<T>)), dealloc_instance<T>);
  }
  // A new instance holding T constructed from `args`, or nullptr with an error set.
  template <class... A>
  PyObject* wrap(A&&... args) noexcept {
    PyTypeObject* t = type();
    if (t == nullptr) return nullptr;
    return guarded([&] { return new_instance<T>(t, std::forward<A>(args)...); });
  }
  // Whether `obj` is an instance (or of a subtype); false with an error set
  // when the type object cannot be made.
  bool check(PyObject* obj) {
    PyTypeObject* t = type();
    return t != nullptr && PyObject_TypeCheck(obj, t);
  }
  // The value of an instance, or nullptr with the wrong-type error naming the class.
  T* unwrap(PyObject* obj) {
    PyTypeObject* t = type();
    if (t == nullptr) return nullptr;
    if (!PyObject_TypeCheck(obj, t)) {
      raise_wrong_type(obj, spec_.name);
      return nullptr;
    }
    return &instance_value<T>(obj);
  }
  // Adds the class to the module under its Python name.
  int add_to(PyObject* module) {
    PyTypeObject* t = type();
    if (t == nullptr) return -1;
    return module_add(module, spec_.name, reinterpret_cast<PyObject*>(t));
  }

 private:
  const ClassSpec& spec_;
  ClassCell cell_;
};

}  // namespace viduvurar::python
