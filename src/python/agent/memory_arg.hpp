// A `Memory` argument of an agent binding: its engine, taken under a
// shared borrow of the object.
#pragma once

#include <Python.h>

#include <memory>

#include "memory/engine.hpp"

namespace viduvurar::python {

// The engine of the Memory `obj`; false with the wrong-type error (or the
// borrow conflict) set, carrying the note naming the argument `name`.
bool memory_engine_arg(const char* name, PyObject* obj, std::shared_ptr<memory::MemoryEngine>& out);

}  // namespace viduvurar::python
