// The Python class MemoryMaintenance: the model-free capability over the
// memory store of one open database. An instance holds one shared holder of
// a strong reference to the engine Database and nothing else (no engine, no
// embedder, no connection); it may be used from any thread and keeps the
// data file open after the Database handle that made it is closed. Every
// method converts its arguments with the interpreter lock held and runs the
// memory store's model-free operation with it released.
#pragma once

#include <Python.h>

#include <memory>

#include "memory/maintenance.hpp"
#include "python/binding/object.hpp"

namespace viduvurar::python {

struct PyMemoryMaintenance {
  std::shared_ptr<memory::MemoryMaintenance> state;
};

extern PyClass<PyMemoryMaintenance> memory_maintenance_class;

}  // namespace viduvurar::python
