// The recall family's requests as the memory store takes them: the
// RecallQuery built from the Python arguments (`build_recall_query`), and
// the checks of the diversified recall and its preflight that the bindings
// run before the engine call (token, lambda, candidate count, graph
// expansion, the empty shortcut) and, for the preflight, after it (the
// region's revalidation under the operation lock, the token again).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "memory/atom_rows.hpp"
#include "memory/engine.hpp"
#include "memory/error.hpp"
#include "memory/recall_query.hpp"
#include "python/memory/options.hpp"
#include "sql/exec/ann/ann_persist.hpp"

namespace viduvurar::python {

memory::RecallQuery build_recall_query(RecallArgs&& args);

// recall_mmr: `query.k` is the candidate pool (fetch_k), `k` the selection.
Result<std::vector<memory::AtomHit>, memory::MemError> recall_mmr_checked(memory::MemoryEngine& engine,
                                                                          std::string_view region,
                                                                          memory::RecallQuery query,
                                                                          std::uint64_t k, float lambda);
Result<void, memory::MemError> preflight_mmr_checked(memory::MemoryEngine& engine, std::string_view region,
                                                     std::uint64_t k, std::uint64_t fetch_k, float lambda);

// Memory.persist_ann_index. A plaintext region's index is its shape table's
// SQL ANN index (shared by every plaintext region of that shape), persisted
// by the SQL engine with a use of the region held; an encrypted region's
// index is sealed and persisted by the memory store (sealed_segment.hpp).
Result<exec::AnnSegmentManifest, memory::MemError> persist_region_ann_index(memory::MemoryEngine& engine,
                                                                            std::string_view region);

}  // namespace viduvurar::python
