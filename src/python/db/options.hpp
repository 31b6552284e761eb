// The Python DatabaseOptions class: create-time knobs for `connect`, fixed
// at construction, with no members to read them back.
#pragma once

#include "python/binding/object.hpp"
#include "storage/db/builder.hpp"

namespace viduvurar::python {

struct PyDatabaseOptions {
  storage::DatabaseOptions options;
};

extern PyClass<PyDatabaseOptions> database_options_class;

}  // namespace viduvurar::python
