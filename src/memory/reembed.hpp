// Re-embedding a region with a new embedder: what one call reports.
//
// model_id: the new embedder's; atoms_migrated: atoms of the pages this call
// committed (0 when it only ran the repair); similarity_edges_rewoven and
// _cleared: the rebuild of the similar_to web (0 when no mark was left when
// the repair began); ann_rebuilt: a plaintext region's persisted ANN
// segment of its new shape table was rebuilt.
#pragma once

#include <cstdint>
#include <string>

namespace viduvurar::memory {

struct ReembedReport {
  std::string model_id;
  std::uint64_t atoms_migrated = 0;
  std::uint64_t similarity_edges_rewoven = 0;
  std::uint64_t similarity_edges_cleared = 0;
  bool ann_rebuilt = false;
};

// The state of one re-embedding's page loop (reembed.cpp).
struct ReembedRun;

}  // namespace viduvurar::memory
