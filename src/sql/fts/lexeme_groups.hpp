// The tokens of a text grouped by lexeme: what a vector and the entries of a
// full-text index are built from.
//
// Each group is one distinct lexeme (stop words and empty stems have none)
// with the positions of its tokens in text order: 1 .. 16,384, ascending, a
// saturated position (16,384) repeated at the tail for every word past the
// 16,383rd. Groups come in ascending unsigned byte order of their lexemes.
// Positions, stop words and errors are exactly those of `tokenize_fts`.
//
// ASCII text is tokenized against the thread's word memory (word_memo.hpp)
// and grouped by lexeme id, so a repeated word is neither stemmed nor copied
// again; other text goes through `tokenize_fts` and `group_tokens`.
//
// The lexemes are views into the thread's word memory or into `tokens`:
// valid until the next tokenization on this thread or until `out` changes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/fts/tokenizer.hpp"
#include "sql/interrupt.hpp"

namespace viduvurar::sql {

struct LexemeGroups {
  struct Group {
    std::string_view lexeme;
    std::uint32_t first = 0;  // positions[first .. first + count)
    std::uint32_t count = 0;
  };
  std::vector<Group> groups;
  std::vector<std::uint16_t> positions;
  // Working storage, kept so that a reused value allocates nothing.
  std::vector<FtsToken> tokens;
  std::vector<std::uint64_t> scratch;
};

// The grouped tokens of `text` under configuration `config` (0 or 1),
// polling like tokenize_fts; errors are its errors.
Result<void, SqlError> group_text_lexemes(std::uint8_t config, std::string_view text, InterruptContext* ctx,
                                          LexemeGroups& out);

// The same through tokenize_fts and group_tokens for every text (tests hold
// the two equal).
Result<void, SqlError> group_text_lexemes_general(std::uint8_t config, std::string_view text, InterruptContext* ctx,
                                                  LexemeGroups& out);

}  // namespace viduvurar::sql
