/*
 * Turns a recall request into the numbers the pipeline runs on and rejects requests it cannot
 * score or afford. A context is stamped onto a request first, its weights are checked for
 * finiteness, and the count k then drives the chain pool, window, search breadth. The size
 * functions are pure and noexcept: they saturate and clamp instead of failing, while the weight
 * and MMR checks report errors.
 */
#include "memory/recall_query.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "memory/secret_text.hpp"

namespace viduvurar::memory {

namespace {

constexpr std::uint64_t kMaxCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The builtin reports a product that does not fit 64 bits, and the maximum stands in for it, so a
// huge k gives a huge size and never a small wrapped one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
  return out;
}

}  // namespace

RecallQuery::~RecallQuery() {
  if (text) wipe(*text);
}

RecallQuery RecallQuery::with_payload_filter(sql::JsonValue filter) && {
  payload_filter = std::move(filter);
  return std::move(*this);
}

RecallQuery RecallQuery::with_kinds(std::vector<std::string> new_kinds) && {
  kinds = std::move(new_kinds);
  return std::move(*this);
}

RecallQuery RecallContext::apply(RecallQuery query) const {
  query.weights = weights;
  if (!kinds.empty()) query.kinds = kinds;
  if (graph_expand) query.graph_expand = graph_expand;
  if (as_of) query.as_of = as_of;
  if (payload_filter) query.payload_filter = payload_filter;
  return query;
}

Result<void, MemError> validate_fusion_weights(const FusionWeights& w) {
  const std::pair<const char*, float> named[] = {
      {"semantic", w.semantic}, {"keyword", w.keyword}, {"recency", w.recency}, {"importance", w.importance}};
  for (const auto& [name, value] : named) {
    // Written as a negated <= so that NaN fails too: every comparison with NaN is false.
    if (!(std::fabs(value) <= std::numeric_limits<float>::max())) {
      return Err{MemError::msg("recall fusion weight '{}' must be finite", name)};
    }
  }
  // Finite weights can still add up to infinity: two weights of 3e38 pass the loop above, but
  // their float sum overflows. Signs are summed apart so that a large negative weight cannot hide
  // a large positive one.
  float negative = 0.0f;
  float positive = 0.0f;
  for (const auto& [name, value] : named) {
    negative += std::min(value, 0.0f);
    positive += std::max(value, 0.0f);
  }
  if (!std::isfinite(negative) || std::isinf(positive)) {
    return Err{MemError::message("recall fusion weights exceed the finite score range")};
  }
  return {};
}

std::uint64_t clamp_count(std::uint64_t n) noexcept { return std::min(n, kMaxCount); }

// For k = 10 the product 40 loses to the floor of 4096; for k = 2000 the pool is 8000.
std::uint64_t recall_pool_size(std::uint64_t k) noexcept {
  return clamp_count(std::max<std::uint64_t>(saturating_mul(k, 4), 4096));
}

bool distance_ordered(const RecallQuery& query) noexcept {
  const FusionWeights& w = query.weights;
  // The keyword weight is not tested, because without query text there is nothing to score
  // keywords against.
  return !query.text && w.semantic > 0.0f && w.recency == 0.0f && w.importance == 0.0f;
}

// k = 2000 with a pool of 8000 gives 16000; k = 10 with a pool of 4096 stays at 4096.
std::uint64_t sealed_window_size(std::uint64_t k, std::uint64_t pool) noexcept {
  return clamp_count(std::max({std::uint64_t{64}, pool, saturating_mul(k, 8)}));
}

std::uint64_t sealed_search_breadth(std::uint64_t window, std::uint64_t beam_width) noexcept {
  return clamp_count(std::max(saturating_mul(window, 4), beam_width));
}

std::uint64_t doubled_window(std::uint64_t window) noexcept {
  // Doubling 2^63 would wrap to 0, so such windows go straight to the clamp.
  if (window >= (std::uint64_t{1} << 63)) return clamp_count(std::numeric_limits<std::uint64_t>::max());
  return clamp_count(window * 2);
}

Result<void, MemError> check_mmr_limits(Metric metric, std::uint16_t dim, std::uint64_t fetch_k, std::uint64_t k) {
  if (metric != Metric::Cosine) return Err{MemError::message("MMR recall currently requires a cosine region")};
  std::uint64_t bytes = 0;
  // Four bytes per float component. At dim 768 a vector takes 3072 bytes, so 5461 candidates pass
  // and 5462 exceed the limit.
  if (__builtin_mul_overflow(fetch_k, std::uint64_t{dim} * 4, &bytes)) {
    return Err{MemError::mmr_candidate_overflow()};
  }
  if (bytes > kMmrVectorBytesLimit) {
    return Err{MemError::work_limit_exceeded(kMmrVectorBytesLimit, "MMR candidate-vector bytes")};
  }
  std::uint64_t pairs = 0;
  std::uint64_t components = 0;
  // No more than fetch_k hits can be selected, hence the min. With fetch_k 1000, k 100 and dim 768
  // the product is 76,800,000, over the limit although the vectors alone would fit.
  if (__builtin_mul_overflow(fetch_k, std::min(fetch_k, k), &pairs) ||
      __builtin_mul_overflow(pairs, std::uint64_t{dim}, &components)) {
    return Err{MemError::mmr_similarity_overflow()};
  }
  if (components > kMmrSimilarityLimit) {
    return Err{MemError::work_limit_exceeded(kMmrSimilarityLimit, "MMR similarity components")};
  }
  return {};
}

}  // namespace viduvurar::memory
