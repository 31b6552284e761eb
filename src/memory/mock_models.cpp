/*
 * Turns texts into hashed word-count vectors and scores passages by word overlap with a query.
 * Both batch calls build their results locally, so a cancelled call returns only the error, never
 * a partial list.
 */
#include "memory/mock_models.hpp"

#include <unordered_set>

namespace viduvurar::memory {

std::uint64_t fnv1a64(std::string_view bytes) noexcept {
  std::uint64_t h = 14695981039346656037ull;
  // Unsigned matters: a negative char would sign-extend and flip the upper bits of h.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::vector<float> MockEmbedder::embed_one(std::string_view text) const {
  std::vector<float> v(dim_, 0.0f);
  // Must precede the modulo below, which would otherwise divide by zero.
  if (dim_ == 0) return v;
  // With dim_ 4, hashes 6 and 10 both land in component 2, making it 2.0.
  for_each_word(text, [&](std::string_view w) { v[fnv1a64(w) % dim_] += 1.0f; });
  return v;
}

Result<EmbeddingVectors, EmbedError> MockEmbedder::embed_with_cancel(std::span<const std::string> texts,
                                                                     const CancelTokenRef& token) {
  EmbeddingVectors out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    if (is_cancelled(token)) return Err{EmbedError::cancelled()};
    out.push_back(embed_one(text));
  }
  // Also catches cancellation when texts is empty and the loop never ran.
  if (is_cancelled(token)) return Err{EmbedError::cancelled()};
  return out;
}

Result<std::vector<float>, EmbedError> MockReranker::rerank_with_cancel(std::string_view query,
                                                                        std::span<const std::string> passages,
                                                                        const CancelTokenRef& token) {
  // Repeated query words collapse here, so query "a a" scores passage "a b a" 2, not 4.
  std::unordered_set<std::string_view> query_words;
  for_each_word(query, [&](std::string_view w) { query_words.insert(w); });
  std::vector<float> scores;
  scores.reserve(passages.size());
  for (const std::string& passage : passages) {
    if (is_cancelled(token)) return Err{EmbedError::cancelled()};
    std::uint64_t hits = 0;
    if (!query_words.empty()) {
      for_each_word(passage, [&](std::string_view w) { hits += query_words.contains(w) ? 1 : 0; });
    }
    scores.push_back(static_cast<float>(hits));
  }
  if (is_cancelled(token)) return Err{EmbedError::cancelled()};
  return scores;
}

}  // namespace viduvurar::memory
