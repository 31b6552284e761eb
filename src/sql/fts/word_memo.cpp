/*
 * Turns words into lexeme ids, remembering the answers for short words. words_ numbers each word,
 * word_lexeme_ holds at that number what compute returned, and lexemes_ stores the lexeme bytes
 * behind the ids.
 */
#include "sql/fts/word_memo.hpp"

#include <libstemmer.h>

#include <memory>

#include "common/panic.hpp"
#include "sql/fts/tokenizer.hpp"

namespace viduvurar::sql {
namespace {

struct StemmerDeleter {
  void operator()(sb_stemmer* s) const noexcept { sb_stemmer_delete(s); }
};

// The Snowball English stem of a word; one stemmer per thread (it keeps state).
std::string_view stem_english(std::string_view word) {
  thread_local std::unique_ptr<sb_stemmer, StemmerDeleter> stemmer(sb_stemmer_new("english", "UTF_8"));
  VIDU_ASSERT(stemmer != nullptr, "the Snowball English stemmer is available");
  const sb_symbol* out = sb_stemmer_stem(stemmer.get(), reinterpret_cast<const sb_symbol*>(word.data()),
                                         static_cast<int>(word.size()));
  VIDU_ASSERT(out != nullptr, "the stemmer has memory");
  // The view points into the stemmer's own buffer, which the next stem on this thread overwrites;
  // compute interns it straight away.
  return std::string_view(reinterpret_cast<const char*>(out), static_cast<std::size_t>(sb_stemmer_length(stemmer.get())));
}

}  // namespace

WordMemo& WordMemo::for_thread(std::uint8_t config) {
  thread_local WordMemo simple(0), english(1);
  return config == 0 ? simple : english;
}

std::uint32_t WordMemo::compute(std::string_view word) {
  std::string_view lexeme = word;
  // Configuration 0 skips both the stop words and the stemmer, so the word is its own lexeme.
  if (config_ != 0) {
    if (is_stop_word(word)) return kStopWord;
    lexeme = stem_english(word);
  }
  if (lexeme.empty()) return kNoLexeme;
  bool added = false;
  return lexemes_.intern(lexeme, hash_word(lexeme), added);
}

std::uint32_t WordMemo::lexeme_of(std::string_view word) {
  if (word.size() > kMaxWordBytes) return compute(word);
  bool added = false;
  const std::uint32_t w = words_.intern(word, hash_word(word), added);
  // A new word's number must equal the old size of word_lexeme_ for this push to land at index
  // `w`.
  if (added) word_lexeme_.push_back(compute(word));
  return word_lexeme_[w];
}

void WordMemo::trim() {
  if (words_.size() < kMaxWords && words_.bytes() + lexemes_.bytes() < kMaxBytes) return;
  // All three are cleared together, since word_lexeme_ is indexed by words_ and holds ids from
  // lexemes_.
  words_.clear();
  word_lexeme_.clear();
  lexemes_.clear();
}

}  // namespace viduvurar::sql
