// Correcting the model id a region records (Memory.reclassify_region): the
// one UPDATE of the region row's model_id, run without the interpreter
// lock under the memory-operation lock, refused while the region is in use
// or part-way through a re-embed. A changed model id detaches the region
// from every engine over the database (through the region listeners), so
// it must be attached again with an embedder reporting the new id; an
// unchanged one touches no handle.
#pragma once

#include <string_view>

#include "common/result.hpp"
#include "memory/engine.hpp"
#include "memory/error.hpp"

namespace viduvurar::python {

Result<void, memory::MemError> reclassify_region_model(memory::MemoryEngine& engine, std::string_view name,
                                                       std::string_view model_id);

}  // namespace viduvurar::python
