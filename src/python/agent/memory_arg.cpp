/*
 * Unwraps a Python `Memory` argument into a shared reference to its engine.
 */
#include "python/agent/memory_arg.hpp"

#include "python/binding/args.hpp"
#include "python/memory/memory_class.hpp"

namespace viduvurar::python {

bool memory_engine_arg(const char* name, PyObject* obj, std::shared_ptr<memory::MemoryEngine>& out) {
  PyMemory* memory = memory_class.unwrap(obj);
  if (memory == nullptr) return add_arg_note(name);
  BorrowScope borrow(instance_borrow<PyMemory>(obj), Borrow::Shared);
  if (!borrow.ok()) {
    borrow.raise_conflict();
    return add_arg_note(name);
  }
  // Copying the shared pointer keeps the engine alive after the borrow ends on return.
  out = memory->engine;
  return true;
}

}  // namespace viduvurar::python
