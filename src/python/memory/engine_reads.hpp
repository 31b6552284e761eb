// The memory-store work that the Python bindings do themselves, from the
// engine's building blocks: the live-region listing of `Memory.regions`,
// the per-kind count of `Memory.count`, and the schema check that
// `Database.memory_maintenance()` runs before handing out its capability.
// Each runs without the interpreter lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "memory/attached_region.hpp"
#include "memory/engine.hpp"
#include "memory/error.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::python {

// Every region row, sorted by name, under the memory-operation lock; an
// encrypted row whose content key is not Live, owned by its region and at
// its generation fails the whole call (RegionForgotten). Names and model
// ids are charged to the result budget after the lock is released.
Result<std::vector<memory::RegionIdentity>, memory::MemError> live_region_identities(
    memory::MemoryEngine& engine);

// The live, unexpired atoms of `kind` (matched exactly) in an attached
// region. Plaintext: one COUNT(*) outside the operation lock, with a use of
// the region held ("COUNT returned no integer: {}" when no INTEGER comes
// back). Encrypted: the rows' key slots are read in one batch and a row
// counts only when its key is still usable; the token is polled per row.
Result<std::uint64_t, memory::MemError> count_atoms_of_kind(memory::MemoryEngine& engine,
                                                            std::string_view region, std::string_view kind);

// The checks of memory_maintenance(): the token (twice), a connection, the
// table memory_regions ("memory schema is not present") and its columns
// ("incompatible memory schema: memory_regions lacks '{}'").
Result<void, memory::MemError> check_memory_schema(const std::shared_ptr<storage::Database>& database);

}  // namespace viduvurar::python
