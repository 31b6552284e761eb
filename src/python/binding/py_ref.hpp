// Owned references to Python objects held by engine-side objects (the
// embedder and reranker adapters), which the engine may drop on any thread,
// under its own locks, without the interpreter lock.
//
// Dropping such a reference never takes the interpreter lock: the object
// goes onto a process-wide queue, and the queue is emptied by the next
// binding call that re-acquires the lock after engine work (run_engine), a
// point where the thread holds no engine lock, so whatever the release runs
// (a __del__, say) cannot wait for one. References still queued when the
// interpreter finalizes are left unreleased.
#pragma once

#include <Python.h>

#include <utility>

namespace viduvurar::python {

// Queues one owned reference for release. Never takes the interpreter lock.
void release_later(PyObject* owned) noexcept;
// Releases every queued reference. The interpreter lock must be held.
void drain_released() noexcept;

class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference (or nothing).
  explicit PyRef(PyObject* owned) noexcept : p_(owned) {}
  // A new reference to a borrowed object; needs the interpreter lock.
  static PyRef borrow(PyObject* obj) noexcept { return PyRef(Py_XNewRef(obj)); }
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Gives the reference up to the queue.
  void reset() noexcept {
    if (p_ != nullptr) release_later(std::exchange(p_, nullptr));
  }

 private:
  PyObject* p_ = nullptr;
};

}  // namespace viduvurar::python
