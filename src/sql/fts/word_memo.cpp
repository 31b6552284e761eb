#include "sql/fts/word_memo.hpp"

#include <libstemmer.h>
#include <xxhash.h>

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
  return std::string_view(reinterpret_cast<const char*>(out), static_cast<std::size_t>(sb_stemmer_length(stemmer.get())));
}

}  // namespace

std::uint64_t hash_word(std::string_view s) noexcept { return XXH3_64bits(s.data(), s.size()); }

std::uint32_t StringTable::find(std::string_view s, std::uint64_t hash) const noexcept {
  if (slots_.empty()) return kNone;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.index == kNone) return kNone;
    if (slot.hash == hash && at_equals(slot.index, s)) return slot.index;
  }
}

std::uint32_t StringTable::intern(std::string_view s, std::uint64_t hash, bool& added) {
  if (2 * (spans_.size() + 1) > slots_.size()) grow();
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  for (;; at = (at + 1) & mask) {
    const Slot& slot = slots_[at];
    if (slot.index == kNone) break;
    if (slot.hash == hash && at_equals(slot.index, s)) {
      added = false;
      return slot.index;
    }
  }
  const auto index = static_cast<std::uint32_t>(spans_.size());
  spans_.emplace_back(static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(s.size()));
  arena_.append(s);
  slots_[at] = Slot{hash, index};
  added = true;
  return index;
}

bool StringTable::at_equals(std::uint32_t i, std::string_view s) const noexcept { return at(i) == s; }

void StringTable::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(old.empty() ? 256 : 2 * old.size(), Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.index == kNone) continue;
    std::size_t at = slot.hash & mask;
    while (slots_[at].index != kNone) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

void StringTable::clear() {
  slots_.clear();
  arena_.clear();
  spans_.clear();
}

WordMemo& WordMemo::for_thread(std::uint8_t config) {
  thread_local WordMemo simple(0), english(1);
  return config == 0 ? simple : english;
}

std::uint32_t WordMemo::compute(std::string_view word) {
  std::string_view lexeme = word;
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
  if (added) word_lexeme_.push_back(compute(word));
  return word_lexeme_[w];
}

void WordMemo::trim() {
  if (words_.size() < kMaxWords && words_.bytes() + lexemes_.bytes() < kMaxBytes) return;
  words_.clear();
  word_lexeme_.clear();
  lexemes_.clear();
}

}  // namespace viduvurar::sql
