// Text search configurations and the tokenizer that cuts text into lexemes.
//
// Configuration 0 "simple" keeps every word as it is after normalisation;
// configuration 1 "english" drops the 127 English stop words (keeping their
// positions) and stems the rest with the Snowball English (Porter2) stemmer.
//
// The word step, for every configuration: NFKD (no recomposition), full
// lower-casing with the root locale (a final capital sigma becomes the final
// small sigma), UAX #29 word segments of which only those holding a letter or
// digit (`is_word_character`) are words. A typed query word goes through the
// same `normalize_lexeme`, so a stored word and a query word always meet.
//
// ASCII needs none of the Unicode services (NFKD leaves it alone, lower-casing
// maps A-Z only, the word-boundary rules reduce to a few character classes),
// so text is cut into runs at spaces standing between two ASCII characters
// other than spaces — no boundary rule, decomposition or casing context
// crosses such a space — and only the runs holding other characters go
// through ICU. Either way the tokens and segments are those of ICU over the
// whole text (the `_unicode` forms below, compared in the tests).
//
// Whether a word is a stop word and its stem are kept per thread for recent
// words (both depend on the word alone). Positions are 1-based and saturate
// at 16,384 (`kFtsPositionOverflow`); a lexeme holds at most 65,535 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"

namespace viduvurar::sql {

enum class TextSearchConfig : std::uint8_t { Simple = 0, English = 1 };

inline constexpr std::uint16_t kFtsPositionOverflow = 16384;
inline constexpr std::size_t kFtsMaxLexemeBytes = 65535;

struct FtsToken {
  std::string text;  // empty for a stop word
  std::uint16_t position = 0;
  bool is_stop_word = false;
};

// "FTS lexeme is {} bytes; the maximum is 65535".
SqlError lexeme_too_long(std::size_t bytes);

// Whether `word` (normalised, lower-cased) is one of the English stop words.
bool is_stop_word(std::string_view word) noexcept;

// Alphabetic, or general category Nd, Nl or No.
bool is_word_character(std::uint32_t code_point) noexcept;

// The tokens of `text` in order; never fails, no lexeme-size check.
std::vector<FtsToken> tokenize_words(std::uint8_t config, std::string_view text);
// The same tokens through the Unicode services even for ASCII text, which
// otherwise takes a path of its own (no normalisation, A-Z lower-cased, the
// word-boundary rules over ASCII classes); tests compare the two.
std::vector<FtsToken> tokenize_words_unicode(std::uint8_t config, std::string_view text);
// The same with the lexeme-size check and, with a context, cancellation.
Result<std::vector<FtsToken>, SqlError> tokenize_fts(std::uint8_t config, std::string_view text,
                                                     InterruptContext* ctx);

// Tokens grouped by lexeme without comparing every pair: `heads` holds, in
// ascending unsigned byte order of the lexemes, the first token of each
// distinct lexeme; `next[i]` is the following token with token i's lexeme
// (kNoToken after the last). Only the tokens listed in `members` (ascending
// indices) take part, so each group lists its tokens in text order.
inline constexpr std::uint32_t kNoToken = 0xFFFFFFFFu;
struct TokenGroups {
  std::vector<std::uint32_t> heads;
  std::vector<std::uint32_t> next;
};
void group_tokens(const std::vector<FtsToken>& tokens, const std::vector<std::uint32_t>& members, TokenGroups& out);

// The lexeme one word becomes: NFKD, lower-case, then under english none for
// a stop word, else its stem. ASCII words skip the Unicode services (NFKD
// leaves them alone, lower-casing maps A-Z only); the `_unicode` forms always
// use them, for the tests that hold the two equal.
std::optional<std::string> normalize_lexeme(std::uint8_t config, std::string_view word);
std::optional<std::string> normalize_lexeme_unicode(std::uint8_t config, std::string_view word);

// Full lower-casing (root locale) of UTF-8 text.
std::string lower_case_text(std::string_view text);
std::string lower_case_text_unicode(std::string_view text);

// The UAX #29 word segments of UTF-8 text as byte ranges [begin, end) that
// cover the whole text, punctuation and spaces included.
struct TextSegment {
  std::size_t begin = 0;
  std::size_t end = 0;
};
// ASCII text is cut by the word-boundary rules over ASCII classes, which the
// tests hold equal to the Unicode path (`word_segments_unicode`).
std::vector<TextSegment> word_segments(std::string_view text);
std::vector<TextSegment> word_segments_unicode(std::string_view text);

}  // namespace viduvurar::sql
