#include "sql/fts/tokenizer.hpp"

#include <fmt/format.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <memory>

#include "common/panic.hpp"
#include "sql/fts/ascii_words.hpp"
#include "sql/fts/word_memo.hpp"

namespace viduvurar::sql {
namespace {

constexpr std::array<std::string_view, 127> kStopWords = {
    "a",        "about",   "above",  "after",     "again",    "against", "all",       "am",
    "an",       "and",     "any",    "are",       "as",       "at",      "be",        "because",
    "been",     "before",  "being",  "below",     "between",  "both",    "but",       "by",
    "can",      "did",     "do",     "does",      "doing",    "don",     "down",      "during",
    "each",     "few",     "for",    "from",      "further",  "had",     "has",       "have",
    "having",   "he",      "her",    "here",      "hers",     "herself", "him",       "himself",
    "his",      "how",     "i",      "if",        "in",       "into",    "is",        "it",
    "its",      "itself",  "just",   "me",        "more",     "most",    "my",        "myself",
    "no",       "nor",     "not",    "now",       "of",       "off",     "on",        "once",
    "only",     "or",      "other",  "our",       "ours",     "ourselves", "out",     "over",
    "own",      "s",       "same",   "she",       "should",   "so",      "some",      "such",
    "t",        "than",    "that",   "the",       "their",    "theirs",  "them",      "themselves",
    "then",     "there",   "these",  "they",      "this",     "those",   "through",   "to",
    "too",      "under",   "until",  "up",        "very",     "was",     "we",        "were",
    "what",     "when",    "where",  "which",     "while",    "who",     "whom",      "why",
    "will",     "with",    "you",    "your",      "yours",    "yourself", "yourselves"};

const icu::Normalizer2& nfkd() {
  static const icu::Normalizer2* n = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* p = icu::Normalizer2::getNFKDInstance(status);
    VIDU_ASSERT(U_SUCCESS(status) && p, "ICU NFKD is available");
    return p;
  }();
  return *n;
}

// One word iterator and one stemmer per thread: both keep state.
icu::BreakIterator& word_iterator() {
  thread_local std::unique_ptr<icu::BreakIterator> it = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> p(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    VIDU_ASSERT(U_SUCCESS(status) && p, "ICU word break iterator is available");
    return p;
  }();
  return *it;
}

// Points the thread's word iterator at `text` and back at an empty string
// when the scope ends, so that it never keeps a reference to freed text.
class IteratorScope {
 public:
  explicit IteratorScope(icu::BreakIterator& it) : it_(it) {}
  ~IteratorScope() { it_.setText(empty()); }
  IteratorScope(const IteratorScope&) = delete;
  IteratorScope& operator=(const IteratorScope&) = delete;

 private:
  static const icu::UnicodeString& empty() {
    static const icu::UnicodeString e;
    return e;
  }
  icu::BreakIterator& it_;
};

// The english lexeme of one normalised, lower-cased word; none for a stop
// word (the thread's word memory remembers both).
std::optional<std::string> english_lexeme(std::string_view word) {
  WordMemo& memo = WordMemo::for_thread(1);
  memo.trim();
  const std::uint32_t id = memo.lexeme_of(word);
  if (id == WordMemo::kStopWord) return std::nullopt;
  if (id == WordMemo::kNoLexeme) return std::string();
  return std::string(memo.lexeme(id));
}

void lower_ascii(std::string& s) noexcept {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
}

// The word segments of ASCII text by the same rules: a word segment as above,
// a carriage return with the line feed after it, a run of spaces, and any
// other character alone.
std::vector<TextSegment> ascii_segments(std::string_view text) {
  std::vector<TextSegment> out;
  out.reserve(text.size() / 4 + 1);
  for (std::size_t i = 0; i < text.size();) {
    const AsciiBreak c = ascii_break_class(static_cast<unsigned char>(text[i]));
    std::size_t end = i + 1;
    if (c == AsciiBreak::Letter || c == AsciiBreak::Numeric || c == AsciiBreak::ExtendNumLet) {
      end = ascii_word_end(text, i);
    } else if (text[i] == ' ') {
      while (end < text.size() && text[end] == ' ') ++end;
    } else if (text[i] == '\r' && end < text.size() && text[end] == '\n') {
      ++end;
    }
    out.push_back({i, end});
    i = end;
  }
  return out;
}

// Text cut into runs that are tokenized and segmented apart: ASCII runs take
// the ASCII rules, the others the Unicode services. A cut is made only at a
// space between two ASCII characters other than spaces: no word-boundary
// rule joins across such a space, NFKD and the lower-casing context (final
// sigma) stop at it, and it is a segment of its own on either side.
struct TextRun {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool ascii = false;
};

bool ascii_non_space(char c) noexcept { return static_cast<unsigned char>(c) < 0x80 && c != ' '; }

bool cut_at(std::string_view text, std::size_t i) noexcept {
  return text[i] == ' ' && i > 0 && i + 1 < text.size() && ascii_non_space(text[i - 1]) &&
         ascii_non_space(text[i + 1]);
}

std::vector<TextRun> text_runs(std::string_view text) {
  std::vector<TextRun> runs;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t p = i;
    while (p < text.size() && static_cast<unsigned char>(text[p]) < 0x80) ++p;
    if (p == text.size()) {
      runs.push_back({i, p, true});
      break;
    }
    // The ASCII stretch before the first other byte keeps the part up to its
    // last cut; the rest of it starts the Unicode run.
    std::size_t start = i;
    for (std::size_t s = p; s > i; --s)
      if (cut_at(text, s - 1)) {
        start = s - 1;
        break;
      }
    if (start > i) runs.push_back({i, start, true});
    std::size_t end = p + 1;
    while (end < text.size() && !cut_at(text, end)) ++end;
    runs.push_back({start, end, false});
    i = end;
  }
  return runs;
}

// NFKD of the whole text, in pieces of about 256 code points that end at a
// normalisation boundary, polling before each piece.
Result<icu::UnicodeString, SqlError> decompose(std::string_view text, InterruptContext* ctx) {
  const icu::UnicodeString src = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::Normalizer2& n = nfkd();
  icu::UnicodeString out;
  UErrorCode status = U_ZERO_ERROR;
  if (!ctx) {
    n.normalize(src, out, status);
    VIDU_ASSERT(U_SUCCESS(status), "NFKD succeeds");
    return out;
  }
  const int32_t len = src.length();
  int32_t start = 0;
  while (start < len) {
    VIDU_TRY(ctx->poll());
    int32_t end = start;
    for (int k = 0; k < 256 && end < len; ++k) end = src.moveIndex32(end, 1);
    while (end < len && !n.hasBoundaryBefore(src.char32At(end))) end = src.moveIndex32(end, 1);
    icu::UnicodeString piece;
    n.normalize(src.tempSubStringBetween(start, end), piece, status);
    VIDU_ASSERT(U_SUCCESS(status), "NFKD succeeds");
    out.append(piece);
    start = end;
  }
  return out;
}

bool has_word_character(const icu::UnicodeString& s, int32_t begin, int32_t end) {
  for (int32_t i = begin; i < end; i = s.moveIndex32(i, 1))
    if (is_word_character(static_cast<std::uint32_t>(s.char32At(i)))) return true;
  return false;
}

// The lexeme of one normalised, lower-cased word; none for an english stop word.
std::optional<std::string> word_lexeme(std::uint8_t config, std::string_view word) {
  if (config == 0) return std::string(word);
  return english_lexeme(word);
}

// Appends the token of one word; false when its stem is empty (no position).
Result<bool, SqlError> push_token(std::uint8_t config, std::string_view word, bool check_size, std::uint32_t& emitted,
                                  std::vector<FtsToken>& tokens) {
  std::optional<std::string> lexeme = word_lexeme(config, word);
  if (lexeme && lexeme->empty()) return false;  // an empty stem uses no position
  ++emitted;
  FtsToken t;
  t.position = static_cast<std::uint16_t>(std::min<std::uint32_t>(emitted, kFtsPositionOverflow));
  if (!lexeme) {
    t.is_stop_word = true;
  } else {
    if (check_size && lexeme->size() > kFtsMaxLexemeBytes) return Err{lexeme_too_long(lexeme->size())};
    t.text = std::move(*lexeme);
  }
  tokens.push_back(std::move(t));
  return true;
}

// The tokens of one text, gathered piece by piece: positions and the word
// count (which paces polling) run on across pieces.
struct TokenSink {
  std::uint8_t config = 0;
  bool check_size = false;
  std::uint64_t words = 0;
  std::uint32_t emitted = 0;
  std::vector<FtsToken> tokens;
};

// ASCII text needs no normalisation, lower-cases A-Z alone and segments by
// the rules above; the tokens are those of the Unicode path.
Result<void, SqlError> ascii_piece(TokenSink& sink, std::string_view text, InterruptContext* ctx) {
  return for_each_ascii_word(text, ctx, sink.words, [&](std::string_view word) -> Result<void, SqlError> {
    VIDU_TRY(push_token(sink.config, word, sink.check_size, sink.emitted, sink.tokens));
    return {};
  });
}

// Any text through the Unicode services: NFKD, lower-casing, UAX #29.
Result<void, SqlError> unicode_piece(TokenSink& sink, std::string_view text, InterruptContext* ctx) {
  icu::UnicodeString s = VIDU_TRY(decompose(text, ctx));
  if (ctx) VIDU_TRY(ctx->poll());
  s.toLower(icu::Locale::getRoot());
  if (ctx) VIDU_TRY(ctx->poll());
  icu::BreakIterator& it = word_iterator();
  IteratorScope scope(it);
  it.setText(s);
  std::string utf8;
  for (int32_t begin = it.first(), end = it.next(); end != icu::BreakIterator::DONE; begin = end, end = it.next()) {
    if (!has_word_character(s, begin, end)) continue;
    if (ctx && sink.words % 256 == 0) VIDU_TRY(ctx->poll());
    ++sink.words;
    utf8.clear();
    s.tempSubStringBetween(begin, end).toUTF8String(utf8);
    VIDU_TRY(push_token(sink.config, utf8, sink.check_size, sink.emitted, sink.tokens));
  }
  return {};
}

Result<std::vector<FtsToken>, SqlError> run_tokenizer(std::uint8_t config, std::string_view text,
                                                      InterruptContext* ctx, bool check_size, bool ascii_path = true) {
  if (ctx) VIDU_TRY(ctx->poll());
  TokenSink sink;
  sink.config = config;
  sink.check_size = check_size;
  if (!ascii_path) {
    VIDU_TRY(unicode_piece(sink, text, ctx));
  } else {
    for (const TextRun& run : text_runs(text)) {
      const std::string_view piece = text.substr(run.begin, run.end - run.begin);
      if (run.ascii) {
        VIDU_TRY(ascii_piece(sink, piece, ctx));
      } else {
        VIDU_TRY(unicode_piece(sink, piece, ctx));
      }
    }
  }
  if (ctx) VIDU_TRY(ctx->poll());
  return std::move(sink.tokens);
}

}  // namespace

SqlError lexeme_too_long(std::size_t bytes) {
  return SqlError::invalid_value(fmt::format("FTS lexeme is {} bytes; the maximum is {}", bytes, kFtsMaxLexemeBytes));
}

bool is_stop_word(std::string_view word) noexcept {
  // The list is sorted, so the words of one first letter form one run; a
  // word is looked for only in its letter's run, lengths compared first.
  static constexpr auto kRuns = [] {
    std::array<std::pair<std::uint8_t, std::uint8_t>, 26> runs{};
    for (std::size_t i = 0; i < kStopWords.size(); ++i) {
      auto& r = runs[static_cast<std::size_t>(kStopWords[i][0] - 'a')];
      if (r.second == 0) r.first = static_cast<std::uint8_t>(i);
      r.second = static_cast<std::uint8_t>(i + 1);
    }
    return runs;
  }();
  static constexpr std::size_t kLongest = 10;
  static_assert(std::is_sorted(kStopWords.begin(), kStopWords.end()));
  static_assert(std::all_of(kStopWords.begin(), kStopWords.end(), [](std::string_view w) {
    return !w.empty() && w.size() <= kLongest && w[0] >= 'a' && w[0] <= 'z';
  }));
  if (word.empty() || word.size() > kLongest || word[0] < 'a' || word[0] > 'z') return false;
  const auto [begin, end] = kRuns[static_cast<std::size_t>(word[0] - 'a')];
  for (std::size_t i = begin; i < end; ++i)
    if (kStopWords[i].size() == word.size() && kStopWords[i] == word) return true;
  return false;
}

bool is_word_character(std::uint32_t c) noexcept {
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto cat = u_charType(static_cast<UChar32>(c));
  return cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

std::vector<FtsToken> tokenize_words_unicode(std::uint8_t config, std::string_view text) {
  auto r = run_tokenizer(config, text, nullptr, false, false);
  VIDU_ASSERT(r.ok(), "tokenizing without a token or size check cannot fail");
  return std::move(*r);
}

std::vector<FtsToken> tokenize_words(std::uint8_t config, std::string_view text) {
  auto r = run_tokenizer(config, text, nullptr, false);
  VIDU_ASSERT(r.ok(), "tokenizing without a token or size check cannot fail");
  return std::move(*r);
}

Result<std::vector<FtsToken>, SqlError> tokenize_fts(std::uint8_t config, std::string_view text,
                                                     InterruptContext* ctx) {
  return run_tokenizer(config, text, ctx, true);
}

void group_tokens(const std::vector<FtsToken>& tokens, const std::vector<std::uint32_t>& members, TokenGroups& out) {
  out.heads.clear();
  out.next.assign(tokens.size(), kNoToken);
  // Open addressing over the lexemes: a slot holds 1 + the index in `heads`.
  std::size_t size = 16;
  while (size < 2 * members.size()) size *= 2;
  std::vector<std::uint32_t> slots(size, 0);
  std::vector<std::uint32_t> tails;
  const std::hash<std::string_view> hash;
  for (const std::uint32_t t : members) {
    const std::string_view lexeme = tokens[t].text;
    std::size_t at = hash(lexeme) & (size - 1);
    while (slots[at] != 0 && tokens[out.heads[slots[at] - 1]].text != lexeme) at = (at + 1) & (size - 1);
    if (slots[at] == 0) {
      out.heads.push_back(t);
      tails.push_back(t);
      slots[at] = static_cast<std::uint32_t>(out.heads.size());
    } else {
      std::uint32_t& tail = tails[slots[at] - 1];
      out.next[tail] = t;
      tail = t;
    }
  }
  std::sort(out.heads.begin(), out.heads.end(),
            [&](std::uint32_t a, std::uint32_t b) { return tokens[a].text < tokens[b].text; });
}

std::string lower_case_text(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    lower_ascii(out);
    return out;
  }
  return lower_case_text_unicode(text);
}

std::string lower_case_text_unicode(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::string out;
  s.toUTF8String(out);
  return out;
}

std::optional<std::string> normalize_lexeme(std::uint8_t config, std::string_view word) {
  if (is_ascii(word)) {
    // NFKD leaves ASCII alone and the root locale lower-cases A-Z only.
    std::string lowered(word);
    lower_ascii(lowered);
    return word_lexeme(config, lowered);
  }
  return normalize_lexeme_unicode(config, word);
}

std::optional<std::string> normalize_lexeme_unicode(std::uint8_t config, std::string_view word) {
  auto s = decompose(word, nullptr);
  icu::UnicodeString u = std::move(*s);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return word_lexeme(config, out);
}

std::vector<TextSegment> word_segments(std::string_view text) {
  if (is_ascii(text)) return ascii_segments(text);
  std::vector<TextSegment> out;
  for (const TextRun& run : text_runs(text)) {
    const std::string_view piece = text.substr(run.begin, run.end - run.begin);
    for (const TextSegment& seg : run.ascii ? ascii_segments(piece) : word_segments_unicode(piece))
      out.push_back({run.begin + seg.begin, run.begin + seg.end});
  }
  return out;
}

std::vector<TextSegment> word_segments_unicode(std::string_view text) {
  std::vector<TextSegment> out;
  if (text.empty()) return out;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  VIDU_ASSERT(U_SUCCESS(status), "UText over UTF-8 opens");
  icu::BreakIterator& it = word_iterator();
  IteratorScope scope(it);
  it.setText(ut, status);
  VIDU_ASSERT(U_SUCCESS(status), "the word iterator takes the text");
  for (int32_t begin = it.first(), end = it.next(); end != icu::BreakIterator::DONE; begin = end, end = it.next())
    out.push_back({static_cast<std::size_t>(begin), static_cast<std::size_t>(end)});
  utext_close(ut);
  return out;
}

}  // namespace viduvurar::sql
