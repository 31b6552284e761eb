#include "python/binding/gil.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace viduvurar::python {
namespace {

std::atomic<unsigned long> g_main_thread{0};
// Engine work running without the interpreter lock, and whether the
// process has begun to exit (our exit handler ran).
std::atomic<long> g_in_flight{0};
std::atomic<bool> g_exiting{false};

// Runs in exit(), after the interpreter finalized and before the libraries'
// own exit handlers (registered earlier, so run later): lets the daemon
// threads' engine work that is under way finish (for at most two seconds)
// before OpenSSL and the other libraries tear their state down, and turns
// every later return from engine work into a park.
void settle_engine_work_at_exit() {
  g_exiting.store(true);
  for (int i = 0; i < 2000 && g_in_flight.load() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PyObject* register_exit_handler(PyObject*, PyObject*) {
  std::atexit(settle_engine_work_at_exit);
  Py_RETURN_NONE;
}

}  // namespace

void engine_work_started() noexcept { g_in_flight.fetch_add(1); }
void engine_work_ended() noexcept { g_in_flight.fetch_sub(1); }

int remember_main_thread() {
  PyObject* threading = PyImport_ImportModule("threading");
  if (threading == nullptr) return -1;
  PyObject* main = PyObject_CallMethod(threading, "main_thread", nullptr);
  Py_DECREF(threading);
  if (main == nullptr) return -1;
  PyObject* ident = PyObject_GetAttrString(main, "ident");
  Py_DECREF(main);
  if (ident == nullptr) return -1;
  const unsigned long id = PyLong_AsUnsignedLong(ident);
  Py_DECREF(ident);
  if (id == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
  g_main_thread.store(id, std::memory_order_relaxed);
  // Exit handlers run last-registered first. Ours must run before those of
  // the libraries (OpenSSL registers its own when first used), so it is
  // registered as late as possible: from a Python atexit callback, which the
  // interpreter runs when it begins to finalize.
  static PyMethodDef def = {"_settle_engine_work_at_exit", register_exit_handler, METH_NOARGS, nullptr};
  static std::once_flag registered;
  int rc = 0;
  std::call_once(registered, [&] {
    PyObject* atexit_module = PyImport_ImportModule("atexit");
    PyObject* fn = atexit_module ? PyCFunction_New(&def, nullptr) : nullptr;
    PyObject* out = fn ? PyObject_CallMethod(atexit_module, "register", "O", fn) : nullptr;
    rc = out ? 0 : -1;
    Py_XDECREF(out);
    Py_XDECREF(fn);
    Py_XDECREF(atexit_module);
  });
  return rc;
}

bool must_not_take_gil() noexcept {
  if (g_exiting.load()) return true;
  if (!Py_IsFinalizing()) return false;
  const unsigned long main = g_main_thread.load(std::memory_order_relaxed);
  return main != 0 && PyThread_get_thread_ident() != main;
}

void park_for_exit() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace viduvurar::python
