#include "python/binding/gil.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace viduvurar::python {
namespace {

std::atomic<unsigned long> g_main_thread{0};

}  // namespace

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
  return 0;
}

bool must_not_take_gil() noexcept {
  if (!Py_IsFinalizing()) return false;
  const unsigned long main = g_main_thread.load(std::memory_order_relaxed);
  return main != 0 && PyThread_get_thread_ident() != main;
}

void park_for_exit() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace viduvurar::python
