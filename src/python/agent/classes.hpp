// The agent, language-model and tool classes of the module, added in their
// fixed order after the memory classes.
#pragma once

#include <Python.h>

namespace viduvurar::python {

// Adds the classes built so far; 0, or -1 with the exception set.
int add_agent_classes(PyObject* module);

}  // namespace viduvurar::python
