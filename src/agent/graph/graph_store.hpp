// GraphStore: the memory-store operations the belief graph and the agent's
// memory tools use, over one region of one memory engine.
//
// The belief graph keeps nothing of its own: every node is an atom and every
// relation a typed edge of the region. This interface names exactly the
// store operations it needs, in the graph's vocabulary (unsigned atom ids,
// GraphError); `memory_graph_store.hpp` serves it from the memory engine.
// An operation the engine of this build does not have yet answers
// GraphError::unsupported naming it: never an empty or made-up result.
//
// Every operation runs on the caller's thread under the database's
// cancellation token (the engine polls it); a tripped token fails with the
// engine's interrupted error, wrapped unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/graph/error.hpp"
#include "common/result.hpp"
#include "memory/atoms.hpp"
#include "memory/recall_query.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::agent {

// The memory store's eight edge kinds and their names.
using memory::edge_kind_name;
using memory::EdgeKind;
// Exact, case-sensitive.
inline std::optional<EdgeKind> parse_edge_kind(std::string_view name) noexcept {
  return memory::edge_kind_from_name(name);
}

// One stored atom as fetched or recalled.
struct GraphAtom {
  std::uint64_t id = 0;
  std::string kind;
  std::string text;
  sql::JsonValue payload;
  float importance = 0.0f;
  std::optional<float> relevance;
  std::optional<float> distance;
  std::optional<std::uint64_t> graph_depth;
  std::int64_t created_at = 0;
  bool immutable = false;
};

// An atom to store (the store embeds its text; no provenance ids).
struct NewGraphAtom {
  std::string kind;
  std::string text;
  sql::JsonValue payload;
  float importance = 0.0f;
  float confidence = 1.0f;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> expires_at;
  bool immutable = false;
};

struct GraphEdge {
  std::uint64_t src = 0;
  std::uint64_t dst = 0;
  EdgeKind kind = EdgeKind::Causes;
  bool operator==(const GraphEdge&) const = default;
};

struct EdgeFilter {
  std::optional<std::uint64_t> src;
  std::optional<std::uint64_t> dst;
  std::optional<EdgeKind> kind;
};

struct EdgePage {
  std::vector<GraphEdge> edges;
  std::optional<GraphEdge> cursor;  // present exactly when more edges follow
};

// An atom ranked by its payload score (the archive read of discovery).
struct ScoredAtom {
  std::uint64_t id = 0;
  std::string text;
  double score = 0.0;
};

// An atom's integrity verdict.
struct AtomVerdict {
  std::uint64_t atom_id = 0;
  std::string verdict;  // "authentic", "tampered", "key_erased", "missing", "plaintext_unattested"
  bool aad_bound = false;
  std::optional<std::uint64_t> key_slot;
  std::optional<std::uint64_t> key_gen;
};

// Recall requests are the memory store's own: its fusion weights, graph
// expansion, request and the context an agent (or a memory tool) stamps onto
// its requests (weights always; kinds when the context lists some; graph
// expansion, as-of anchor and payload filter where the context has them).
using FusionWeights = memory::FusionWeights;
using GraphExpansion = memory::GraphExpand;
using RecallRequest = memory::RecallQuery;
using RecallContext = memory::RecallContext;

class GraphStore {
 public:
  virtual ~GraphStore() = default;

  // The region's name as the caller gave it.
  virtual const std::string& region() const noexcept = 0;
  // Identifies the engine and region for locks shared by every handle of
  // this process over them (the region name lower-cased as the store does).
  virtual std::pair<const void*, std::string> lock_key() const = 0;

  virtual Result<std::uint64_t, GraphError> remember(const NewGraphAtom& atom) = 0;
  virtual Result<std::optional<GraphAtom>, GraphError> fetch_one(std::uint64_t id) = 0;
  virtual Result<std::optional<GraphAtom>, GraphError> fetch_last(std::string_view kind) = 0;
  // Live atoms of the kind whose payload contains `filter`, ascending id,
  // at most `limit`.
  virtual Result<std::vector<GraphAtom>, GraphError> fetch_by_kind(std::string_view kind,
                                                                   const sql::JsonValue* filter,
                                                                   std::uint64_t limit) = 0;
  // The best k live atoms of the kinds by payload "score": each kind in the
  // order given read in ascending id order (at most `per_kind_limit` of it),
  // a payload that is not an object or a "score" that is absent, not a
  // number or not finite counting 0, ranked highest first in the total order
  // of doubles with the read order kept among equals. This default reads
  // whole atoms with fetch_by_kind; a store that can rank on the score
  // alone overrides it (same answer, fewer bytes decoded).
  virtual Result<std::vector<ScoredAtom>, GraphError> top_by_score(const std::vector<std::string_view>& kinds,
                                                                   std::uint64_t k, std::uint64_t per_kind_limit);
  // False when the payload already was exactly that value.
  virtual Result<bool, GraphError> update_atom_payload(std::uint64_t id, const sql::JsonValue& payload) = 0;
  virtual Result<std::vector<AtomVerdict>, GraphError> verify(const std::vector<std::uint64_t>& ids) = 0;
  virtual Result<void, GraphError> link(std::uint64_t src, std::uint64_t dst, EdgeKind kind,
                                        float weight) = 0;
  virtual Result<EdgePage, GraphError> fetch_edge_page(const EdgeFilter& filter,
                                                       std::optional<GraphEdge> cursor,
                                                       std::uint64_t limit) = 0;
  // (source, target) of the live derived_from edges whose source is one of
  // `ids`, at most 10001 pairs.
  virtual Result<std::vector<std::pair<std::uint64_t, std::uint64_t>>, GraphError> fetch_edge_keys(
      const std::vector<std::uint64_t>& ids) = 0;
  // Deletes every atom of the region (purge_region), returning how many.
  virtual Result<std::uint64_t, GraphError> purge_region() = 0;
  virtual Result<std::vector<GraphAtom>, GraphError> recall(const RecallRequest& request) = 0;
};

}  // namespace viduvurar::agent
