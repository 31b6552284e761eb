// Recall: the records the engine's recall entries return, and the stages of
// the pipeline that need no engine.
//
// The pipeline (MemoryEngine::run_recall), stage by stage, with a cancel
// test between stages and inside every long stage; any stop returns no list:
//   1  lower-case the name (ASCII A-Z); resolve the attached handle
//   2  k = 0: an empty list (nothing else is checked or read)
//   3  MMR admission (cosine only; vector bytes and similarity work limits)
//   4  preflight: re-validate the handle, register a use of the region
//   5  fusion weights; the reranker snapshot and its RRF constant
//   6  the query vector: the request's own, or the embedder's (no lock held)
//   7  semantic candidates: one SQL statement for a plaintext region, the
//      sealed nearest-neighbour cache for an encrypted one (which also
//      scores keywords); a pool of max(4k, 4096), or the k nearest for a
//      caller that reads only ids and distances of a distance-ordered
//      request on a plaintext region (recall_query.hpp, "Nearest pools");
//      a plaintext pool that fusion ranks keeps its rows' text and payload
//      cells undecoded (recall_candidate.hpp, "Stored cells")
//   8  BM25 over the plaintext pool
//   9  fusion and the cut to k, or the rerank stage (at most 256 hits); on an
//      encrypted region the candidates are pinned while the reranker reads
//      their text. Only the k hits of fusion decode their stored cells; one
//      that fails has the pool read again decoded whole, whose first refused
//      row gives the error, as a pool decoded whole from the start would
//  10  MMR selection when asked
//  11  graph expansion: reached atoms appended after the ranked hits
//  12  the returned atoms recorded in the pending-access map
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "memory/atom_rows.hpp"
#include "memory/edges.hpp"
#include "memory/error.hpp"

namespace viduvurar::memory {

// Select `k` of the fused candidates by maximal marginal relevance.
struct MmrRequest {
  std::uint64_t k = 4;
  float lambda = 0.5f;
};

// The most candidates a recall_mmr may fuse before selecting.
inline constexpr std::uint64_t kMmrCandidateLimit = 4096;

// What profile returns: recall's hits and the live edges among them.
struct RecallProfile {
  std::vector<AtomHit> atoms;
  std::vector<MemoryEdge> edges;
  bool edges_truncated = false;
};

// Charges every hit to the caller's result budget, in order; the first
// refusal wipes every hit and fails the call.
Result<std::vector<AtomHit>, MemError> convert_hits(std::vector<AtomHit> hits);

}  // namespace viduvurar::memory
