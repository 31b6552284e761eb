// The Python class Memory: the capability over one MemoryEngine.
//
// An instance holds one shared reference to the engine and nothing else;
// it never changes, no member borrows it exclusively, and it may be used
// from any thread (no member compares threads). The engine holds the engine
// Database strongly, so a Memory keeps the data file open after the
// Database handle that made it is closed.
//
// Every data method converts all of its arguments (texts, JSON, atom dicts,
// edge kinds, options, the embedder adapter) with the interpreter lock
// held, then releases the lock for the engine operation alone and converts
// the result, or raises the one exception of the engine error, with the
// lock held again. A method whose engine operation does not exist yet
// converts its arguments as it will and then raises NotSupportedError
// "unsupported: Memory.{method}".
#pragma once

#include <Python.h>

#include <memory>

#include "memory/engine.hpp"
#include "python/binding/object.hpp"

namespace viduvurar::python {

struct PyMemory {
  std::shared_ptr<memory::MemoryEngine> engine;
};

extern PyClass<PyMemory> memory_class;

}  // namespace viduvurar::python
