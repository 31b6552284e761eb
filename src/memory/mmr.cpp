/*
 * Scores candidates by cosine and picks them greedily. Relevance is computed once; each candidate
 * also carries a running maximum of its similarity to the picks so far, so a round compares
 * against the newest pick only and not against all of them.
 */
#include "memory/mmr.hpp"

#include <algorithm>
#include <cmath>

#include "memory/frame.hpp"

namespace viduvurar::memory {

Result<double, MemError> mmr_cosine(std::span<const float> a, std::span<const float> b, const CancelTokenRef& token) {
  const std::size_t n = std::min(a.size(), b.size());
  double dot = 0.0;
  double na = 0.0;
  double nb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 1024 == 0) VIDU_TRY(check_cancel(token));
    const double x = a[i];
    const double y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  const double denominator = std::sqrt(na) * std::sqrt(nb);
  // An all-zero or empty vector ends here, which avoids dividing zero by zero.
  if (denominator == 0.0) return 0.0;
  return dot / denominator;
}

Result<std::vector<std::size_t>, MemError> mmr_greedy_select(std::span<const float> query,
                                                             std::span<const std::span<const float>> embeddings,
                                                             float lambda, std::uint64_t k,
                                                             const CancelTokenRef& token) {
  std::vector<std::size_t> picks;
  const std::size_t n = embeddings.size();
  if (k == 0 || n == 0) return picks;
  std::vector<double> relevance(n);
  for (std::size_t i = 0; i < n; ++i) relevance[i] = VIDU_TRY(mmr_cosine(query, embeddings[i], token));
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
  picks.reserve(wanted);
  std::size_t first = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (relevance[i] > relevance[first]) first = i;
  }
  picks.push_back(first);
  if (wanted == 1) return picks;
  std::vector<std::uint8_t> chosen(n, 0);
  std::vector<double> max_similarity(n);
  chosen[first] = 1;
  for (std::size_t i = 0; i < n; ++i) max_similarity[i] = VIDU_TRY(mmr_cosine(embeddings[i], embeddings[first], token));
  const double l = lambda;
  const double rest = 1.0 - l;
  while (picks.size() < wanted) {
    VIDU_TRY(check_cancel(token));
    // The value n means no candidate yet. A score may be negative, so comparing with the initial
    // 0.0 alone could find none.
    std::size_t best = n;
    double best_score = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      if (chosen[i]) continue;
      // With lambda 0.5, relevance 0.8 and similarity 0.95 score -0.075, while relevance 0.6 and
      // similarity 0.1 score 0.25, so the less relevant but more distinct candidate wins.
      const double score = relevance[i] * l - max_similarity[i] * rest;
      if (best == n || score > best_score) {
        best = i;
        best_score = score;
      }
    }
    VIDU_ASSERT(best < n, "unselected MMR candidate remains");
    picks.push_back(best);
    chosen[best] = 1;
    // After the last pick the similarities are not needed again, so that pass is skipped.
    if (picks.size() < wanted) {
      for (std::size_t i = 0; i < n; ++i) {
        if (chosen[i]) continue;
        const double s = VIDU_TRY(mmr_cosine(embeddings[i], embeddings[best], token));
        max_similarity[i] = std::fmax(max_similarity[i], s);
      }
    }
  }
  return picks;
}

}  // namespace viduvurar::memory
