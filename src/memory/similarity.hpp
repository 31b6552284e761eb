// The similar_to web: for a source atom, managed similar_to edges to its
// nearest neighbours in the region, described by one similarity policy.
//
// Tables:
//   memory_similarity_policies (region_id, src_id PRIMARY KEY, neighbors,
//       max_distance REAL, kinds JSONB: a JSON array of strings, [] = every kind)
//   memory_similarity_edges (src_id, dst_id): the memory_edges row
//       (src_id, dst_id, 'similar_to') was written by the web (a mark).
//
// Invariants: a mark is inserted only in the transaction that wrote its
// edge; the web deletes only marked similar_to rows, always with their
// marks; an explicit similar_to edge (link) carries no mark and the web
// neither deletes nor marks it; both ends of every edge the web writes were
// live atoms of the region when it was written. Nothing here opens or ends
// a transaction: the reweave runs inside the caller's, which rolls back on
// any failure, so a failed reweave leaves nothing.
//
// Arithmetic is single precision as written: a candidate weighs
// 1 / (max(d, 0) + 1); evolve's importance is (log1pf(c) + 1) * expf(x) with
// x = ((age / 1e6) / 86400) * -0.6931472 / 30.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "memory/atom_rows.hpp"
#include "memory/error.hpp"
#include "memory/frame.hpp"
#include "memory/recall_candidate.hpp"
#include "memory/recall_query.hpp"
#include "sql/json/document.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::memory {

class MemoryEngine;
struct AttachedRegion;

struct SimilarityPolicy {
  std::int64_t src_id = 0;
  std::uint64_t neighbors = 0;
  float max_distance = 0.0f;
  std::vector<std::string> kinds;  // ascending by bytes, no duplicates
};

struct SimilarityCandidate {
  std::int64_t dst_id = 0;
  float weight = 1.0f;
  std::optional<sql::JsonValue> evidence;
};

struct ReweaveCounts {
  std::uint64_t rewoven = 0;
  std::uint64_t cleared = 0;
  bool operator==(const ReweaveCounts&) const = default;
};

struct AtomVectorStats {
  std::vector<float> vector;
  std::int64_t access_count = 0;  // negative stored values read as 0
  std::int64_t created_at = 0;
};

struct EvolveOutcome {
  std::uint64_t links_added = 0;
  float importance = 0.0f;
};

// One stored policy row (src_id, neighbors, max_distance, kinds as TEXT).
Result<SimilarityPolicy, MemError> decode_similarity_policy(std::span<const sql::Value> row);
// The kinds as compact JSON text ("[]" when empty).
std::string render_policy_kinds(std::span<const std::string> kinds);

// One live atom's vector and access statistics ("atom {} is not live in
// region '{}'" when missing, expired or, encrypted, without a usable key).
Result<AtomVectorStats, MemError> read_atom_vector(storage::Database& db, Connection& c, std::string_view name,
                                                   const AttachedRegion& region, std::int64_t atom_id);

// The candidate rule: hits other than the source, with a distance at most
// the ceiling (NaN never passes), in order, at most `neighbors`.
std::vector<SimilarityCandidate> take_similarity_candidates(std::vector<AtomHit> hits,
                                                            const SimilarityPolicy& policy);

// The weight of a neighbour at distance d: 1 / (max(d, 0) + 1).
float similarity_weight(float distance) noexcept;
// Evolve's importance from the access count and the age in microseconds.
float evolved_importance(std::int64_t access_count, std::int64_t created_at, std::int64_t now) noexcept;
// Whether the ceiling is finite and not below zero (-0.0 passes).
bool valid_distance_ceiling(float max_distance) noexcept;

// Writes one similar_to edge ("edge weight must be finite", a self edge is
// the link-cycle error).
Result<void, MemError> upsert_similar_edge(Connection& c, std::int64_t src, std::int64_t dst,
                                           const std::optional<sql::JsonValue>& evidence, float weight);

// The nearest atoms of a plaintext region by one statement (the query's
// kinds, k and superseded switch; ordered by distance, then id).
Result<RecallCandidates, MemError> query_plaintext_neighbours(const AttachedRegion& handle, const RecallQuery& query,
                                                              std::span<const float> vector, Connection& c,
                                                              const CancelTokenRef& token);

// Replaces the managed edges of `src_id` by the candidates, inside the
// caller's transaction.
Result<ReweaveCounts, MemError> reweave_similar_edges(MemoryEngine& engine, Connection& c, std::string_view name,
                                                      const AttachedRegion& region, std::int64_t src_id,
                                                      std::span<const SimilarityCandidate> candidates,
                                                      const CancelTokenRef& token, bool allow_reembed_repair);

}  // namespace viduvurar::memory
