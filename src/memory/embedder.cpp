/*
 * Checks the shape and values of what embedding and reranking models return, and turns bad output
 * or a model failure into a MemError. The functions share no state, and the count checks do not
 * look inside a vector, so each vector still needs check_embedding.
 */
#include "memory/embedder.hpp"

#include <bit>
#include <cmath>

namespace viduvurar::memory {

namespace {

// Whether no component is an infinity or a NaN (exponent bits all set), in
// one pass without a branch per component: the compiler vectorizes it.
bool all_finite(std::span<const float> vector) noexcept {
  constexpr std::uint32_t kExponent = 0x7f800000u;
  std::uint32_t flagged = 0;
  for (const float x : vector) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    // 1.0f is 0x3f800000 and adds 0; infinity (0x7f800000) and NaN (say 0x7fc00000) keep all eight
    // masked bits and set the flag, whatever their sign.
    flagged |= static_cast<std::uint32_t>((bits & kExponent) == kExponent);
  }
  return flagged == 0;
}

}  // namespace

Result<void, MemError> check_embedding(std::string_view region, std::uint16_t dim, std::span<const float> vector,
                                       std::string_view role) {
  if (vector.size() != dim) return Err{MemError::dim_mismatch(std::string(region), dim, vector.size())};
  if (all_finite(vector)) return {};
  // Only a vector that failed the fast pass is scanned again, to find the first bad index for the
  // message.
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (!std::isfinite(vector[i])) {
      return Err{MemError::msg("{} embedding for region '{}' has a non-finite component at index {}", role, region, i)};
    }
  }
  return {};
}

MemError embed_failure(EmbedError error) {
  // Cancellation is tested before the move below gives the error away.
  if (error.is_cancelled()) return MemError::interrupted();
  return MemError(std::move(error));
}

Result<std::vector<float>, MemError> first_vector(EmbeddingVectors vectors) {
  // front() on an empty vector is undefined, so this test must come first.
  if (vectors.empty()) return Err{MemError::message("embedder returned no vector")};
  return std::move(vectors.front());
}

Result<void, MemError> check_vector_count(const EmbeddingVectors& vectors, std::size_t texts) {
  if (vectors.size() != texts) {
    return Err{MemError::msg("embedder returned {} vectors for {} texts", vectors.size(), texts)};
  }
  return {};
}

Result<void, MemError> check_rerank_scores(std::span<const float> scores, std::size_t passages) {
  if (scores.size() != passages) {
    return Err{MemError::msg("reranker returned {} scores for {} passages", scores.size(), passages)};
  }
  for (std::size_t i = 0; i < scores.size(); ++i) {
    // Stops at the first bad score: {0.2, NaN, inf} for three passages names passage 1.
    if (!std::isfinite(scores[i])) return Err{MemError::msg("reranker returned a non-finite score for passage {}", i)};
  }
  return {};
}

}  // namespace viduvurar::memory
