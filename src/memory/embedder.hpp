// Embedder and Reranker: the model interfaces the memory store calls. The
// store computes no embeddings or scores itself; callers supply objects
// (Python adapters, the mock models of mock_models.hpp) that implement these.
//
// Operations in dispatch order:
//   Embedder: dim, metric, model_id, embed_with_cancel, embed, embed_queries,
//             embed_queries_with_cancel
//   Reranker: model_id, rerank_with_cancel, rerank
//
// A call returns one vector (one score) per text (passage), in order, or an
// EmbedError; never a partial list. The query side falls back to the passage
// side: a model without a query encoding leaves embed_queries_with_cancel as
// it is here. Implementations are shared between threads and called from any
// thread, possibly at once; they only read the token they are handed (the
// token in force for the database on the calling thread, or none).
//
// What the engine checks of what comes back (the helpers below): a single
// text uses the first vector ("embedder returned no vector"); a batch needs
// one vector per text ("embedder returned {} vectors for {} texts"); every
// vector passes `check_embedding`; a reranker returns one finite score per
// passage. The engine calls models with no memory lock held and no
// transaction open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "memory/error.hpp"
#include "memory/metric.hpp"

namespace viduvurar::memory {

using EmbeddingVectors = std::vector<std::vector<float>>;

class Embedder {
 public:
  virtual ~Embedder() = default;

  // The vector dimension (a region accepts 1 to 65535).
  virtual std::uint64_t dim() const = 0;
  virtual Metric metric() const = 0;
  // The model's stable identifier.
  virtual std::string model_id() const = 0;
  // One vector per passage text.
  virtual Result<EmbeddingVectors, EmbedError> embed_with_cancel(std::span<const std::string> texts,
                                                                 const CancelTokenRef& token) = 0;
  Result<EmbeddingVectors, EmbedError> embed(std::span<const std::string> texts) {
    return embed_with_cancel(texts, nullptr);
  }
  Result<EmbeddingVectors, EmbedError> embed_queries(std::span<const std::string> texts) {
    return embed_queries_with_cancel(texts, nullptr);
  }
  // One vector per query text; by default the passage encoding.
  virtual Result<EmbeddingVectors, EmbedError> embed_queries_with_cancel(std::span<const std::string> texts,
                                                                         const CancelTokenRef& token) {
    return embed_with_cancel(texts, token);
  }
};

class Reranker {
 public:
  virtual ~Reranker() = default;

  virtual std::string model_id() const = 0;
  // One score per passage, in passage order; larger is a better match.
  virtual Result<std::vector<float>, EmbedError> rerank_with_cancel(std::string_view query,
                                                                    std::span<const std::string> passages,
                                                                    const CancelTokenRef& token) = 0;
  Result<std::vector<float>, EmbedError> rerank(std::string_view query, std::span<const std::string> passages) {
    return rerank_with_cancel(query, passages, nullptr);
  }
};

// A vector against its region: its length must be the region's dimension
// ("region '{}' exists with dim {}, embedder has dim {}") and every
// component finite ("{role} embedding for region '{}' has a non-finite
// component at index {}"). Roles: "passage", "query", "stored", "re-embedded".
Result<void, MemError> check_embedding(std::string_view region, std::uint16_t dim, std::span<const float> vector,
                                       std::string_view role);

// The memory store's reading of a model failure on the write paths: a
// cancelled model is the storage error Interrupted, a backend failure the
// embedding error.
MemError embed_failure(EmbedError error);

// The first vector of a single-text call ("embedder returned no vector").
Result<std::vector<float>, MemError> first_vector(EmbeddingVectors vectors);
// One vector per text of a batch ("embedder returned {} vectors for {} texts").
Result<void, MemError> check_vector_count(const EmbeddingVectors& vectors, std::size_t texts);
// One finite score per passage ("reranker returned {} scores for {} passages",
// "reranker returned a non-finite score for passage {}").
Result<void, MemError> check_rerank_scores(std::span<const float> scores, std::size_t passages);

}  // namespace viduvurar::memory
