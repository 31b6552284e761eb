// The recall request and what travels with it: RecallQuery with its fusion
// weights and graph-expansion option, the RecallContext that agents and the
// MCP recall tool stamp onto every request, and the checks and size
// arithmetic the recall pipeline applies to a request before any work.
//
// Defaults. A RecallQuery starts with no text, no embedding, every kind, no
// payload filter, weights (semantic 0.45, keyword 0.20, recency 0.20,
// importance 0.15), no as_of, no graph expansion and superseded atoms
// hidden; `k` is the caller's. A RecallContext starts with the kinds
// "evidence", "fact", "reflection" and the same weights with recency 0.0,
// which keeps replays of an agent run stable.
//
// Sizes. The pipeline gathers a pool of max(4k, 4096) candidates; the sealed
// search ranks windows of max(64, pool, 8k) and searches the index with a
// breadth of max(4 window, 128). Every product saturates, and every size is
// then clamped to 2^63 - 1, the largest count SQL's LIMIT and the index
// accept, so k = 2^64 - 1 ("everything") still runs.
//
// Nearest pools. A caller that reads only its hits' ids and distances, in
// order (evolve's neighbour search), asks for RecallPool::Nearest. When the
// fused order of the request is the distance order (distance_ordered: no
// text, a positive semantic weight, recency and importance weights 0, so
// the fused score falls as the distance grows and equal scores go by id),
// the first k of the pool are its k nearest, and a plaintext pool is then
// the k nearest rows alone, measured exactly by the vector index (every row
// of the region, graph or not): k rows read instead of max(4k, 4096), and
// no graph walk whose breadth would follow the row limit. These are the
// true k nearest, which the full pool's first k are wherever its wide
// search finds them. The hits' relevance is then normalised over those k,
// so only such callers may ask for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "memory/atoms.hpp"
#include "memory/error.hpp"
#include "memory/metric.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::memory {

// The four fused signals' weights, in validation and report order. Each
// must be finite; negative weights count a signal against a candidate.
struct FusionWeights {
  float semantic = 0.45f;
  float keyword = 0.20f;
  float recency = 0.20f;
  float importance = 0.15f;
  bool operator==(const FusionWeights&) const = default;
};

// The most atoms (and edge rows) a graph expansion may admit.
inline constexpr std::uint64_t kGraphExpansionLimit = 100000;

// Follow typed edges from the ranked hits: `depth` hops of the listed kinds
// (every kind when empty), admitting at most `limit` atoms in all.
struct GraphExpand {
  std::vector<EdgeKind> edge_kinds;
  std::uint64_t depth = 0;
  std::uint64_t limit = kGraphExpansionLimit;
  bool operator==(const GraphExpand&) const = default;
};

struct RecallQuery {
  std::optional<std::string> text;
  std::optional<std::vector<float>> embedding;  // when present the text is not embedded
  std::uint64_t k = 0;
  std::vector<std::string> kinds;  // empty: every kind
  std::optional<sql::JsonValue> payload_filter;
  FusionWeights weights;
  std::optional<std::int64_t> as_of;  // recency anchor, microseconds; absent: now
  std::optional<GraphExpand> graph_expand;
  bool include_superseded = false;

  RecallQuery() = default;
  explicit RecallQuery(std::uint64_t wanted) : k(wanted) {}
  RecallQuery(RecallQuery&&) noexcept = default;
  RecallQuery& operator=(RecallQuery&&) noexcept = default;
  RecallQuery(const RecallQuery&) = default;
  RecallQuery& operator=(const RecallQuery&) = default;
  // The query text is user content; it is zeroed when the request goes.
  ~RecallQuery();

  RecallQuery with_payload_filter(sql::JsonValue filter) &&;
  RecallQuery with_kinds(std::vector<std::string> kinds) &&;
};

// The settings an agent or the MCP recall tool copies onto its requests.
struct RecallContext {
  std::optional<std::int64_t> as_of;
  std::vector<std::string> kinds{"evidence", "fact", "reflection"};
  std::optional<GraphExpand> graph_expand;
  std::optional<sql::JsonValue> payload_filter;
  FusionWeights weights{0.45f, 0.20f, 0.0f, 0.15f};

  // Copies the context onto the request: weights always; kinds when the
  // context has some; graph expansion, as_of and payload filter when the
  // context has one. Nothing in the context clears a request's option.
  RecallQuery apply(RecallQuery query) const;
};

// "recall fusion weight '{}' must be finite" for the first non-finite
// weight; "recall fusion weights exceed the finite score range" when the
// negative parts' sum is not finite or the positive parts' sum is infinite.
Result<void, MemError> validate_fusion_weights(const FusionWeights& weights);

// The pool, window and index breadth of a recall of k hits (see the header
// comment).
std::uint64_t recall_pool_size(std::uint64_t k) noexcept;

// Which pool a recall gathers (see "Nearest pools" above).
enum class RecallPool : std::uint8_t { Full, Nearest };

// Whether the request's fused order is the distance order.
bool distance_ordered(const RecallQuery& query) noexcept;
std::uint64_t sealed_window_size(std::uint64_t k, std::uint64_t pool) noexcept;
std::uint64_t sealed_search_breadth(std::uint64_t window, std::uint64_t beam_width) noexcept;
// A window twice as large: at or above 2^63 the largest count.
std::uint64_t doubled_window(std::uint64_t window) noexcept;
// Any count cut to 2^63 - 1.
std::uint64_t clamp_count(std::uint64_t n) noexcept;

// The MMR limits of a request that fuses `fetch_k` candidates and selects
// `k` in a region of `dim` on `metric`: cosine only ("MMR recall currently
// requires a cosine region"); fetch_k x dim x 4 at most 16 MiB ("MMR
// candidate-vector bytes"); fetch_k x min(fetch_k, k) x dim at most 64 Mi
// ("MMR similarity components"); overflows of either product are their own
// messages.
inline constexpr std::uint64_t kMmrVectorBytesLimit = 16777216;
inline constexpr std::uint64_t kMmrSimilarityLimit = 67108864;
Result<void, MemError> check_mmr_limits(Metric metric, std::uint16_t dim, std::uint64_t fetch_k, std::uint64_t k);

}  // namespace viduvurar::memory
