// A query prepared for ranking, and its lexemes looked up in a stored vector
// in place.
//
// `RankTerms` lists what the two rankers read of a query tree: the distinct
// exact lexemes in ascending unsigned byte order (the vector's own order), the
// lexemes TS_RANK scores (every lexeme under an even number of NOTs, in the
// walk order left before right) and the terms TS_RANK_CD covers (every lexeme
// with no NOT above it, in the same order); each names its distinct lexeme by
// slot and keeps its weight mask. A query with a prefix lexeme is not
// prepared (`in_place` false): a prefix gathers positions from many entries,
// which the general path sorts.
//
// `find_rank_lexemes` reads the encoded vector once, record by record, with
// the entry reader (so a damaged vector fails with the reader's errors, as a
// full read does) and meets the query's sorted lexemes in one merge walk: no
// list of entries, no copy of positions; each slot found gets a view of its
// positions in the vector's bytes. Every TSVECTOR is encoded from a
// `LexemeMap` (lexemes distinct and ascending), so the walk finds what a
// bisection over the entries finds.
//
// The plan of the calling thread's last query is kept with the decoded tree
// it was made from (`decode_tsquery_shared`), so one query ranked against
// many rows is prepared once; views into the tree's lexeme texts stay valid
// while the returned plan is held.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/fts/tsvector.hpp"
#include "sql/interrupt.hpp"

namespace viduvurar::sql {

struct RankTerm {
  std::uint32_t slot = 0;    // index into RankTerms::lexemes
  std::uint8_t weights = 0;  // A 8, B 4, C 2, D 1; 0 admits every weight
};

struct RankTerms {
  std::shared_ptr<const TsQueryNode> tree;  // owns the texts `lexemes` view
  bool in_place = false;
  std::vector<std::string_view> lexemes;  // distinct, ascending
  std::vector<RankTerm> scored;           // TS_RANK's lexemes, walk order
  std::vector<RankTerm> covered;          // TS_RANK_CD's terms, collection order
};

// The prepared form of `query` (decoded through the thread's shared cache);
// the decoder's errors unchanged.
Result<std::shared_ptr<const RankTerms>, SqlError> rank_terms_of(std::string_view query, InterruptContext* ctx);

// One slot's find: the positions of the lexeme's entry, when present.
struct FoundLexeme {
  TsPositionView positions;
  bool present = false;
};

// The document's length (the sum of all position counts) and its distinct
// words (the entries read).
struct RankDocument {
  std::uint64_t length = 0;
  std::uint64_t distinct = 0;
};

// Reads every record of `vector` (polling every 256 records) and fills
// `found` (one per slot of `terms.lexemes`, reset first).
Result<RankDocument, SqlError> find_rank_lexemes(std::string_view vector, const RankTerms& terms,
                                                  std::span<FoundLexeme> found, InterruptContext* ctx);

}  // namespace viduvurar::sql
