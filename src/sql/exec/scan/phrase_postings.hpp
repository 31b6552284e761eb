// Phrase matching over full-text postings: the documents in which the
// lexemes of a phrase query stand at the query's distances, decided from
// the index's position words alone.
//
// A pure phrase query is made of phrase operators over plain lexemes (no
// prefix flag, no weight restriction). The documents holding every lexeme
// are found by walking the posting lists together, the list with the fewest
// documents driving; per document the phrase program walks the ascending
// position runs. A phrase node yields the right positions found at the
// distance from a left position, so a nested phrase measures from where its
// inner phrase ended. Distances compare the 14 position bits only.
//
// Positions that cannot meet a phrase are not walked: a word at position 0
// (a TEXT word past the 16,383rd, which a vector would not hold) never pairs,
// and over a TEXT column only a lexeme's first 255 positions count, as in
// the vector @@ compares. The step counter advances per comparison and
// copied position; the token is tested whenever its low eight bits are zero.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/error.hpp"
#include "sql/exec/scan/posting_lists.hpp"
#include "sql/fts/tsquery.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

bool is_pure_phrase_query(const sql::TsQueryNode& node) noexcept;

// The leaves' lexemes, left to right, repeats kept.
std::vector<std::string> phrase_leaf_lexemes(const sql::TsQueryNode& node);

struct PhraseNode {
  std::size_t slot = 0;  // a leaf: the first index of its lexeme in the lexeme list
  std::uint16_t distance = 0;
  std::unique_ptr<PhraseNode> left, right;  // both set for a phrase node
  bool is_leaf() const noexcept { return !left; }
};

// The program of a pure phrase query over its lexeme list.
PhraseNode build_phrase_program(const sql::TsQueryNode& node, const std::vector<std::string>& lexemes);

// The positions where the program's phrase ends in one document whose
// positions per slot are `slots`; empty when the phrase does not occur.
Result<std::vector<std::uint16_t>, sql::SqlError> eval_phrase_program(
    const PhraseNode& program, const std::vector<std::vector<std::uint16_t>>& slots, const CancelToken* token,
    std::uint64_t& steps);

// Which position words count for phrases: never position 0; over a TEXT
// column only the first 255 of a document's words.
struct PhrasePositionRule {
  bool text_column = false;
};

// The matching documents of a table keyed by one INTEGER column, ascending;
// none when a lexeme of the phrase has no entries at all.
Result<std::optional<std::vector<std::int64_t>>, sql::SqlError> phrase_match_ids(storage::ReadView txn, std::string_view tree,
                                                                  const sql::TsQueryNode& query,
                                                                  PhrasePositionRule rule);
// The matching documents by row key bytes, in key order (none as above).
Result<std::optional<PostingKeys>, sql::SqlError> phrase_match_keys(storage::ReadView txn, std::string_view tree,
                                                     const sql::TsQueryNode& query, PhrasePositionRule rule);

}  // namespace viduvurar::exec
