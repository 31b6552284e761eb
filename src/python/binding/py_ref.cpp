#include "python/binding/py_ref.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace viduvurar::python {
namespace {

struct ReleaseQueue {
  std::mutex mu;
  std::vector<PyObject*> items;
  std::atomic<bool> pending{false};
};

ReleaseQueue& queue() {
  static ReleaseQueue* q = new ReleaseQueue();  // process lifetime: never destroyed at exit
  return *q;
}

}  // namespace

void release_later(PyObject* owned) noexcept {
  if (owned == nullptr) return;
  ReleaseQueue& q = queue();
  std::lock_guard lock(q.mu);
  try {
    q.items.push_back(owned);
  } catch (...) {
    return;  // out of memory: the reference is leaked rather than released without the lock
  }
  q.pending.store(true, std::memory_order_release);
}

void drain_released() noexcept {
  ReleaseQueue& q = queue();
  if (!q.pending.load(std::memory_order_acquire)) return;
  // A release may run Python code that queues more: loop until empty, never
  // holding the queue's mutex while releasing.
  for (;;) {
    std::vector<PyObject*> batch;
    {
      std::lock_guard lock(q.mu);
      batch.swap(q.items);
      q.pending.store(false, std::memory_order_release);
    }
    if (batch.empty()) return;
    for (PyObject* o : batch) Py_DECREF(o);
  }
}

}  // namespace viduvurar::python
