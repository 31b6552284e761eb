// The mock models: deterministic stand-ins for an embedding model and a
// cross-encoder, needing no model files and no network (tests, quick starts,
// the MCP server's "mock" embedder).
//
// Both cut a text into words the same way: a word is a maximal non-empty run
// of characters that are not Unicode White_Space (U+0009..U+000D, U+0020,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000), taken as its UTF-8 bytes: no case folding, no normalisation, no
// stripping of punctuation.
//
// MockEmbedder ("mock-fnv1a-bow-v1"): per text, `dim` zeros; each word adds
// 1.0 to component FNV-1a-64(word) mod dim. Plain counts, never normalised,
// whatever the declared metric; queries and passages embed alike.
// MockReranker ("mock-reranker"): a passage scores the number of its words
// (every occurrence) equal to some word of the query.
//
// Both test the token before each text or passage and once after the last,
// and answer the cancelled failure when it is tripped; they never fail
// otherwise.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "memory/embedder.hpp"
#include "memory/words.hpp"

namespace viduvurar::memory {

// The 64-bit FNV-1a hash of the bytes.
std::uint64_t fnv1a64(std::string_view bytes) noexcept;

class MockEmbedder final : public Embedder {
 public:
  static constexpr std::string_view kModelId = "mock-fnv1a-bow-v1";

  explicit MockEmbedder(std::uint64_t dim, Metric metric = Metric::Cosine) : dim_(dim), metric_(metric) {}

  std::uint64_t dim() const override { return dim_; }
  Metric metric() const override { return metric_; }
  std::string model_id() const override { return std::string(kModelId); }
  Result<EmbeddingVectors, EmbedError> embed_with_cancel(std::span<const std::string> texts,
                                                         const CancelTokenRef& token) override;

  // The vector of one text.
  std::vector<float> embed_one(std::string_view text) const;

 private:
  std::uint64_t dim_;
  Metric metric_;
};

class MockReranker final : public Reranker {
 public:
  static constexpr std::string_view kModelId = "mock-reranker";

  std::string model_id() const override { return std::string(kModelId); }
  Result<std::vector<float>, EmbedError> rerank_with_cancel(std::string_view query,
                                                            std::span<const std::string> passages,
                                                            const CancelTokenRef& token) override;
};

}  // namespace viduvurar::memory
