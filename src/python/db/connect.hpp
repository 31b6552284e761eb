// The module function `connect`.
#pragma once

#include "python/binding/object.hpp"

namespace viduvurar::python {

extern const MethodSpec connect_spec;

}  // namespace viduvurar::python
