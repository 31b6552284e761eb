// The mock embedder and reranker.
#include <gtest/gtest.h>

#include "memory/mock_models.hpp"
#include "memory/words.hpp"

namespace viduvurar::memory {
namespace {

// The callback receives views into the text, so each word is copied into a string that outlives
// the call.
std::vector<std::string> mock_models_words(std::string_view text) {
  std::vector<std::string> out;
  for_each_word(text, [&](std::string_view w) { out.emplace_back(w); });
  return out;
}

std::vector<float> embed(MockEmbedder& e, std::string text) {
  std::vector<std::string> texts{std::move(text)};
  auto r = e.embed_with_cancel(texts, nullptr);
  EXPECT_TRUE(r.ok());
  // EXPECT_TRUE does not stop the helper, so a failed result is turned into an empty vector
  // instead of being dereferenced.
  return r.ok() ? r->front() : std::vector<float>{};
}

TEST(MockModels, Words) {
  using V = std::vector<std::string>;
  EXPECT_EQ(mock_models_words("  a\tb\n\nc "), (V{"a", "b", "c"}));
  // Words are split at white space only: case and punctuation stay, which gives three different
  // words here.
  EXPECT_EQ(mock_models_words("Cat cat cat,"), (V{"Cat", "cat", "cat,"}));
  EXPECT_EQ(mock_models_words("a\u00a0b\u3000c\u2028d\u205fe\u1680f\u0085g\u2009h"), (V{"a", "b", "c", "d", "e", "f", "g", "h"}));
  EXPECT_EQ(mock_models_words("a\u200bb"), (V{"a\u200bb"}));  // zero-width space is no separator
  EXPECT_EQ(mock_models_words(" \t\r\n\v\f"), V{});
  // Bytes that are not valid UTF-8 are kept as part of a word, neither dropped nor treated as
  // separators.
  EXPECT_EQ(mock_models_words("\xff\xfe x"), (V{"\xff\xfe", "x"}));
  EXPECT_EQ(trim_white_space("\u3000 model \t"), "model");
  EXPECT_EQ(trim_white_space("a b"), "a b");
  EXPECT_EQ(trim_white_space(" \u00a0 "), "");
}

TEST(MockModels, EmbedderCountsHashedWords) {
  MockEmbedder e(8);
  EXPECT_EQ(e.model_id(), "mock-fnv1a-bow-v1");
  EXPECT_EQ(e.metric(), Metric::Cosine);
  EXPECT_EQ(fnv1a64(""), 14695981039346656037ull);
  // Fixed hash values are needed because the bucket check below calls fnv1a64 itself and would not
  // notice a changed hash.
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  std::vector<float> v = embed(e, "a a b");
  std::vector<float> want(8, 0.0f);
  // Each word adds 1 to the bucket given by its hash modulo the dimension. Adding instead of
  // assigning keeps the expectation right even if both words share a bucket, which would then hold
  // 3.
  want[fnv1a64("a") % 8] += 2;
  want[fnv1a64("b") % 8] += 1;
  EXPECT_EQ(v, want);
  EXPECT_EQ(embed(e, " \u3000 "), std::vector<float>(8, 0.0f));

  MockEmbedder one(1, Metric::L2);
  // With one dimension all words share bucket 0, so the four words give 4, the repeated x
  // included.
  EXPECT_EQ(embed(one, "x y z x"), std::vector<float>{4.0f});
  // Queries embed as passages, and the result is deterministic.
  std::vector<std::string> texts{"hello world"};
  EXPECT_EQ(e.embed_queries(texts)->front(), e.embed(texts)->front());
  // No texts is a success with an empty result, not an error.
  EXPECT_TRUE(e.embed(std::span<const std::string>{})->empty());
}

TEST(MockModels, RerankerCountsQueryWords) {
  MockReranker r;
  EXPECT_EQ(r.model_id(), "mock-reranker");
  std::vector<std::string> passages{"the cat sat", "cat cat dog", "Cat", "", "cat, cat"};
  // The score counts passage words that occur in the query: "the cat sat" has cat and sat, "cat
  // cat dog" has cat twice, "Cat" differs in case, and in "cat, cat" only the second word matches.
  EXPECT_EQ(*r.rerank("cat sat", passages), (std::vector<float>{2, 2, 0, 0, 1}));
  // Repeating a word in the query does not raise the score.
  EXPECT_EQ(*r.rerank("cat cat sat", passages), *r.rerank("cat sat", passages));
  // A query without words still yields one zero for each passage.
  EXPECT_EQ(*r.rerank("   ", passages), std::vector<float>(5, 0.0f));
  EXPECT_TRUE(r.rerank("q", {})->empty());
}

TEST(MockModels, Cancellation) {
  auto token = std::make_shared<CancelToken>();
  // The token is tripped before the calls, so the outcome does not depend on timing.
  token->cancel();
  MockEmbedder e(4);
  MockReranker r;
  std::vector<std::string> texts{"a"};
  auto embedded = e.embed_with_cancel(texts, token);
  ASSERT_FALSE(embedded.ok());
  EXPECT_TRUE(embedded.error().is_cancelled());
  EXPECT_FALSE(r.rerank_with_cancel("a", texts, token).ok());
  // A token tripped with no texts at all still ends the call.
  EXPECT_FALSE(e.embed_with_cancel({}, token).ok());
  EXPECT_EQ(embed_failure(embedded.error()).message(), "the operation was cancelled");
}

}  // namespace
}  // namespace viduvurar::memory
