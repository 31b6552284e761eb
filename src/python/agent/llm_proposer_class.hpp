// The Python LlmProposer class: the settings of the built-in language-model
// proposal operator, nothing more. It has no readable member; installing it
// with `AgentConfig.set_proposal_operator` copies the settings into a new
// engine operator.
//
// Constructor arguments, all keyword-only, converted in this order:
// `temperature` (a float conversion narrowed to 32 bits; 0.9), `max_tokens`
// (None or 0 ..= 2^32-1), `plain_json` (a bool; None refused),
// `artifact_schema` (None or anything the json module serialises, converted
// last, its exception unwrapped).
#pragma once

#include <Python.h>

#include "agent/propose/llm_proposer.hpp"
#include "python/binding/object.hpp"

namespace viduvurar::python {

struct PyLlmProposer {
  agent::LlmProposerOptions options;
};

extern PyClass<PyLlmProposer> llm_proposer_class;

}  // namespace viduvurar::python
