/*
 * Turns a goal record into a Python dict by chaining its four fields onto a DictBuilder, whose
 * finish gives the result.
 */
#include "python/agent/goal_dict.hpp"

#include "python/binding/build.hpp"

namespace viduvurar::python {

PyObject* goal_to_py_dict(const agent::Goal& goal) {
  return DictBuilder()
      .text("prompt", goal.prompt)
      .object("acceptance_criteria", py_list_from_strings(goal.acceptance_criteria))
      .object("constraints", py_list_from_strings(goal.constraints))
      .optional_text("target", goal.target)
      .finish();
}

}  // namespace viduvurar::python
