// The per-thread memory of what recent words became under one text search
// configuration: a normalised, lower-cased word maps to the id of its lexeme
// (or to "stop word" / "no lexeme"), and lexemes are interned, so the words
// of one stem share one id. Text repeats its words, and whether a word is a
// stop word and what its stem is depend on the word alone, so a word is
// stemmed once while it is remembered.
//
// Invariants:
// - An id stays valid, and `lexeme(id)` names the same bytes, until `trim`
//   forgets everything; `trim` is called only between uses of ids (at the
//   start of a tokenization), never while a caller still holds one.
// - A string_view from `lexeme` is valid until the next `lexeme_of` (which
//   may grow the arena) or `trim`.
// - Words longer than kMaxWordBytes are not remembered (their lexemes still
//   get ids); the memory is forgotten once it holds kMaxWords words or
//   kMaxBytes bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sql/fts/string_table.hpp"

namespace viduvurar::sql {

class WordMemo {
 public:
  static constexpr std::uint32_t kStopWord = 0xFFFFFFFFu;
  static constexpr std::uint32_t kNoLexeme = 0xFFFFFFFEu;  // the stem is empty: no token
  static constexpr std::size_t kMaxWordBytes = 64;
  static constexpr std::size_t kMaxWords = 1 << 16;
  static constexpr std::size_t kMaxBytes = 8u << 20;

  // The memory of configuration `config` (0 simple, 1 english) on this thread.
  static WordMemo& for_thread(std::uint8_t config);

  // The lexeme id of a normalised, lower-cased word, kStopWord or kNoLexeme.
  std::uint32_t lexeme_of(std::string_view word);
  std::string_view lexeme(std::uint32_t id) const noexcept { return lexemes_.at(id); }
  std::size_t lexeme_count() const noexcept { return lexemes_.size(); }
  // Forgets everything once past the bounds (see the invariants).
  void trim();

 private:
  explicit WordMemo(std::uint8_t config) : config_(config) {}
  std::uint32_t compute(std::string_view word);

  std::uint8_t config_;
  StringTable words_;
  std::vector<std::uint32_t> word_lexeme_;  // by word number
  StringTable lexemes_;
};

}  // namespace viduvurar::sql
