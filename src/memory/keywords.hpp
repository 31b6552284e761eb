// Keyword scoring: Okapi BM25 of the query text against each candidate's
// text, over the candidate pool alone (its size, document lengths and
// document frequencies enter the formula).
//
// Words, for the query and every candidate alike: the word-boundary rules of
// Unicode Standard Annex #29 (no dictionary segmentation: a Han or Thai
// character is a segment of its own), with the root locale's two tailorings
// that the SQL text search's ASCII rules share ('@' is a letter, ':' joins
// nothing); a segment is a word when it holds a letter or digit (Alphabetic,
// or general category Nd, Nl, No); each word is lower-cased with the full
// Unicode mapping of the segment. No stop words, no stemming. Pure ASCII
// text takes the SQL text search's ASCII word rules, which give the same
// words.
//
// Query terms: the distinct words of the query, ascending by bytes; term i
// is identified by its index. BM25 (single precision, k1 = 1.2, b = 0.75):
//   avgdl = max(sum dl / N, 1)
//   idf_t = logf((N - n_t + 0.5) / (n_t + 0.5) + 1)
//   score = sum over terms with f > 0, in term order, of
//           idf_t * (f * 2.2) / ((dl * 0.75 / avgdl + 0.25) * 1.2 + f)
//
// Every lower-cased word buffer is zeroed once it has been looked up;
// query terms are zeroed when released.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "memory/error.hpp"
#include "memory/recall_candidate.hpp"

namespace viduvurar::memory {

// Calls `word` with each lower-cased word of the text in order; the buffer
// it is handed is zeroed after the call. The first failure of `word` ends
// the walk.
using KeywordVisitor = std::function<Result<void, MemError>(std::string& word)>;
Result<void, MemError> for_each_keyword_word(std::string_view text, const KeywordVisitor& word);
// The same through the Unicode rules even for ASCII text (the tests hold the
// two paths equal).
Result<void, MemError> for_each_keyword_word_unicode(std::string_view text, const KeywordVisitor& word);

// The distinct words of a query text, ascending by bytes; zeroed when released.
class QueryTerms {
 public:
  QueryTerms() = default;
  QueryTerms(QueryTerms&&) noexcept = default;
  QueryTerms& operator=(QueryTerms&&) noexcept = default;
  ~QueryTerms();

  const std::vector<std::string>& terms() const noexcept { return terms_; }
  bool empty() const noexcept { return terms_.empty(); }
  std::size_t size() const noexcept { return terms_.size(); }

 private:
  friend QueryTerms query_terms(const std::optional<std::string>& text);
  std::vector<std::string> terms_;
};

QueryTerms query_terms(const std::optional<std::string>& text);

// Writes every candidate's `keyword` (nothing changes without candidates or
// terms); Interrupted when the token trips (scores written so far stay).
Result<void, MemError> bm25_scores(std::span<RecallCandidate> candidates, const QueryTerms& terms,
                                   const CancelTokenRef& token);

}  // namespace viduvurar::memory
