// A goal record as the dict handed to a Python verifier or proposal
// operator: "prompt" (str), "acceptance_criteria" and "constraints" (lists
// of str), "target" (str or None), inserted in that order. Made afresh for
// every call; needs the interpreter lock.
#pragma once

#include <Python.h>

#include "agent/graph/records.hpp"

namespace viduvurar::python {

// A new dict, or nullptr with the exception set.
PyObject* goal_to_py_dict(const agent::Goal& goal);

}  // namespace viduvurar::python
