// The stages of the recall pipeline that work on the store: plaintext
// candidates, pinning candidates of an encrypted region, MMR selection,
// loading graph-expanded atoms, and the sealed candidate search.
//
// Locks: each stage takes the memory-operation lock only to re-validate the
// handle and register uses (plaintext work then runs under a region use),
// except the sealed stages, which hold it for their whole run. Atoms whose
// text an external callback sees (the reranker) are pinned in the
// database's atom-use map so their keys cannot be erased meanwhile.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "memory/engine.hpp"
#include "memory/plaintext.hpp"
#include "memory/recall_candidate.hpp"
#include "memory/recall_query.hpp"

namespace viduvurar::memory {

// The plaintext candidate statement on a fresh connection under a region
// use; the rows decoded in order (their texts and payloads as `contents`
// says, plaintext.hpp). `nearest`: the pool is the k nearest, measured
// exactly (recall_query.hpp, "Nearest pools").
Result<RecallCandidates, MemError> plain_recall_candidates(MemoryEngine& engine, std::string_view name,
                                                           const AttachedRegion& handle, const RecallQuery& query,
                                                           std::span<const float> vector, std::uint64_t pool,
                                                           bool nearest, const CancelTokenRef& token,
                                                           CandidateContents contents);

// Registers the candidates of an encrypted region as in use after checking
// they are still live ("atom id {} cannot name an atom key" for a negative id).
Result<storage::AtomUseGuard, MemError> pin_rerank_atoms(MemoryEngine& engine, std::string_view name,
                                                        const AttachedRegion& handle,
                                                        std::span<const RecallCandidate> candidates);

// Maximal marginal relevance over the hits' reloaded embeddings (mmr.hpp).
Result<std::vector<AtomHit>, MemError> mmr_select(MemoryEngine& engine, std::string_view name,
                                                  const AttachedRegion& handle, std::vector<AtomHit> hits,
                                                  float lambda, std::span<const float> query, std::uint64_t k,
                                                  const CancelTokenRef& token);

// The recall's expansion context.
struct ExpansionRequest {
  std::span<const std::string> kinds;
  const sql::JsonValue* payload_filter = nullptr;
  const GraphExpand* expand = nullptr;
  std::span<const std::int64_t> seeds;
};
// The atoms the walk reaches from the seeds, loaded, ordered by (hop, id),
// each carrying its hop as graph_depth and no relevance or distance.
Result<std::vector<AtomHit>, MemError> hydrate_expanded_plain(MemoryEngine& engine, std::string_view name,
                                                              const AttachedRegion& handle,
                                                              const ExpansionRequest& request,
                                                              const CancelTokenRef& token);
Result<std::vector<AtomHit>, MemError> hydrate_expanded_sealed(MemoryEngine& engine, std::string_view name,
                                                               const AttachedRegion& handle,
                                                               const ExpansionRequest& request,
                                                               const CancelTokenRef& token);

// The sealed candidate search of an encrypted region: windows of the sealed
// nearest-neighbour cache until `pool` candidates survive the filters or the
// index is exhausted; ordered by distance, keyword scores filled in. The
// caller holds the memory-operation lock (`guard`).
Result<RecallCandidates, MemError> ann_candidates(MemoryEngine& engine, const AttachedRegion& handle,
                                                  const RecallQuery& query, std::span<const float> vector,
                                                  Connection& c, OperationGuard& guard, std::uint64_t pool,
                                                  const CancelTokenRef& token);

}  // namespace viduvurar::memory
