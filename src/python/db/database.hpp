// The Python Database handle that `connect` returns.
//
// A handle holds the identity of the thread that opened it, a shared
// reference to that thread's ThreadConnection (empty once closed) and a
// set-once memory-engine slot. Every member except close, __exit__,
// __repr__, is_closed and the static restore_key_from_backup runs, after
// its arguments are read and converted, the thread check and then the
// closed-handle check (`check_handle_thread`) before any engine work.
// close and __exit__ take the handle's exclusive borrow, so they fail with
// "Already borrowed" while another call on the handle runs.
#pragma once

#include <Python.h>

#include <memory>

#include "common/result.hpp"
#include "python/binding/call.hpp"
#include "python/binding/object.hpp"
#include "python/db/registry.hpp"

namespace viduvurar::python {

struct PyDatabase {
  ThreadId owner;
  std::shared_ptr<ThreadConnection> connection;  // empty once closed
  std::shared_ptr<void> memory_engine;           // set by the memory store's capability
};

extern PyClass<PyDatabase> database_class;

// The thread check, then the closed check; the handle's ThreadConnection.
Result<std::shared_ptr<ThreadConnection>, PendingError> check_handle_thread(PyDatabase& handle);

// A guarded member: shared borrow, check_handle_thread, `work(connection)`
// under `gil`, `build(connection, result...)`.
template <class Work, class Build>
PyObject* database_call(PyObject* self, Gil gil, Work&& work, Build&& build) noexcept {
  return engine_call<PyDatabase>(self, Borrow::Shared, gil, check_handle_thread, std::forward<Work>(work),
                                 std::forward<Build>(build));
}

}  // namespace viduvurar::python
