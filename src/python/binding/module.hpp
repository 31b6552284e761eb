// Adding names to the module: every name also goes into __all__, in order.
#pragma once

#include <Python.h>

namespace viduvurar::python {

// Appends `name` to the module's __all__ (creating the list when missing),
// then sets the attribute. Steals no reference. Returns 0 or -1 with an error set.
int module_add(PyObject* module, const char* name, PyObject* value);

}  // namespace viduvurar::python
