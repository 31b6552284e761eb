/*
 * Splits text into lower-cased words and scores candidate texts against the words of a query.
 * for_each_keyword_word takes a byte walk for ASCII text or a code point walk with Unicode
 * boundary rules for the rest, and hands each word to a visitor. query_terms collects those words
 * into a sorted set, whose indexes then serve as term ids. bm25_scores looks the ids up in each
 * candidate through AsciiTermMatcher and scores only after counting the whole pool, since average
 * length and document frequencies depend on every candidate. Buffers that held words are zeroed
 * along the way.
 */
#include "memory/keywords.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "common/secret.hpp"
#include "memory/ascii_keyword_spans.hpp"
#include "memory/frame.hpp"
#include "memory/secret_text.hpp"
#include "sql/fts/ascii_words.hpp"
#include "sql/fts/tokenizer.hpp"

namespace viduvurar::memory {

namespace {

// ---------------------------------------------------------------------------
// UAX #29 word boundaries
// ---------------------------------------------------------------------------

enum class Wb : std::uint8_t {
  None,  // before the start or after the end
  Other,
  CR,
  LF,
  Newline,
  Extend,
  ZWJ,
  RegionalIndicator,
  Format,
  Katakana,
  HebrewLetter,
  ALetter,
  SingleQuote,
  DoubleQuote,
  MidNumLet,
  MidLetter,
  MidNum,
  Numeric,
  ExtendNumLet,
  WSegSpace,
};

Wb word_break_class(UChar32 c) noexcept {
  // The root locale's tailoring: '@' joins letters; colons join nothing.
  if (c == '@') return Wb::ALetter;
  // The Unicode data classes ':' as MidLetter, so without this line WB6 and WB7 would keep a:b as
  // one word; as Other it splits into a and b. The test must stand before the property lookup.
  if (c == ':' || c == 0xFE55 || c == 0xFF1A) return Wb::Other;
  switch (u_getIntPropertyValue(c, UCHAR_WORD_BREAK)) {
    case U_WB_CR: return Wb::CR;
    case U_WB_LF: return Wb::LF;
    case U_WB_NEWLINE: return Wb::Newline;
    case U_WB_EXTEND: return Wb::Extend;
    case U_WB_ZWJ: return Wb::ZWJ;
    case U_WB_REGIONAL_INDICATOR: return Wb::RegionalIndicator;
    case U_WB_FORMAT: return Wb::Format;
    case U_WB_KATAKANA: return Wb::Katakana;
    case U_WB_HEBREW_LETTER: return Wb::HebrewLetter;
    case U_WB_ALETTER: return Wb::ALetter;
    case U_WB_SINGLE_QUOTE: return Wb::SingleQuote;
    case U_WB_DOUBLE_QUOTE: return Wb::DoubleQuote;
    case U_WB_MIDNUMLET: return Wb::MidNumLet;
    case U_WB_MIDLETTER: return Wb::MidLetter;
    case U_WB_MIDNUM: return Wb::MidNum;
    case U_WB_NUMERIC: return Wb::Numeric;
    case U_WB_EXTENDNUMLET: return Wb::ExtendNumLet;
    case U_WB_WSEGSPACE: return Wb::WSegSpace;
    default: return Wb::Other;
  }
}

bool ignorable(Wb c) noexcept { return c == Wb::Extend || c == Wb::Format || c == Wb::ZWJ; }
bool ah_letter(Wb c) noexcept { return c == Wb::ALetter || c == Wb::HebrewLetter; }
bool mid_num_let_q(Wb c) noexcept { return c == Wb::MidNumLet || c == Wb::SingleQuote; }
bool newline(Wb c) noexcept { return c == Wb::CR || c == Wb::LF || c == Wb::Newline; }

struct CodePoint {
  UChar32 c;
  Wb wb;
  std::int32_t offset;  // UTF-16 index in the string
};

// The index of the nearest character before `i` that WB4 does not absorb
// (or the first character), or -1 before the start.
std::ptrdiff_t effective_before(const std::vector<CodePoint>& cps, std::ptrdiff_t i) noexcept {
  // For a, a combining mark and b with i = 2, the mark at 1 is skipped and the result is 0, so the
  // rules see a directly before b. With i = 0 the loop does not run and -1 comes back.
  std::ptrdiff_t j = i - 1;
  while (j > 0 && ignorable(cps[static_cast<std::size_t>(j)].wb)) --j;
  return j;
}

// The class of the nearest character after `i` that WB4 does not absorb.
Wb effective_after(const std::vector<CodePoint>& cps, std::size_t i) noexcept {
  // A line break is not ignorable, so the scan ends there and returns its class, which no
  // lookahead rule accepts: a quote followed by a line break and a letter is not joined to the
  // letter before it.
  for (std::size_t j = i + 1; j < cps.size(); ++j) {
    if (!ignorable(cps[j].wb)) return cps[j].wb;
  }
  return Wb::None;
}

// Whether a word boundary stands between cps[i - 1] and cps[i] (0 < i < n).
bool is_boundary(const std::vector<CodePoint>& cps, std::size_t i) noexcept {
  // The first rule that matches decides, so their order matters: a combining mark after a line
  // feed must meet WB3a before WB4 would attach it. Up to WB4 the rules look at the direct
  // neighbours; the later ones use p, pp and next, which skip absorbed characters.
  const Wb before = cps[i - 1].wb;
  const Wb cur = cps[i].wb;
  if (before == Wb::CR && cur == Wb::LF) return false;                                     // WB3
  if (newline(before) || newline(cur)) return true;                                          // WB3a, WB3b
  if (before == Wb::ZWJ && u_hasBinaryProperty(cps[i].c, UCHAR_EXTENDED_PICTOGRAPHIC)) return false;  // WB3c
  if (before == Wb::WSegSpace && cur == Wb::WSegSpace) return false;                         // WB3d
  // An absorbed character stays with whatever stands before it. Past this line cur is never
  // Extend, Format or ZWJ.
  if (ignorable(cur)) return false;                                                           // WB4
  const std::ptrdiff_t ip = effective_before(cps, static_cast<std::ptrdiff_t>(i));
  const Wb p = cps[static_cast<std::size_t>(ip)].wb;
  const std::ptrdiff_t ipp = ip > 0 ? effective_before(cps, ip) : -1;
  // None matches no rule below, so WB7, WB7c and WB11, which need two characters before the gap,
  // fail when p is the first character.
  const Wb pp = ipp >= 0 && !newline(p) ? cps[static_cast<std::size_t>(ipp)].wb : Wb::None;
  const Wb next = effective_after(cps, i);
  if (ah_letter(p) && ah_letter(cur)) return false;                                           // WB5
  // WB6 and WB7 are the two sides of one join: in can't, WB6 looks ahead from the quote to t, and
  // WB7 looks back from t over the quote to n. With no letter after it, as in cats', the quote
  // splits off.
  if (ah_letter(p) && (cur == Wb::MidLetter || mid_num_let_q(cur)) && ah_letter(next)) return false;  // WB6
  if (ah_letter(pp) && (p == Wb::MidLetter || mid_num_let_q(p)) && ah_letter(cur)) return false;        // WB7
  if (p == Wb::HebrewLetter && cur == Wb::SingleQuote) return false;                          // WB7a
  if (p == Wb::HebrewLetter && cur == Wb::DoubleQuote && next == Wb::HebrewLetter) return false;  // WB7b
  if (pp == Wb::HebrewLetter && p == Wb::DoubleQuote && cur == Wb::HebrewLetter) return false;    // WB7c
  if (p == Wb::Numeric && cur == Wb::Numeric) return false;                                   // WB8
  if (ah_letter(p) && cur == Wb::Numeric) return false;                                       // WB9
  if (p == Wb::Numeric && ah_letter(cur)) return false;                                       // WB10
  // The same kind of pair for numbers: 3.14 stays whole because the stop has a digit on both
  // sides. A comma is MidNum, which only WB11 and WB12 accept, so 1,000 is one word but a,b gives
  // two.
  if (pp == Wb::Numeric && (p == Wb::MidNum || mid_num_let_q(p)) && cur == Wb::Numeric) return false;  // WB11
  if (p == Wb::Numeric && (cur == Wb::MidNum || mid_num_let_q(cur)) && next == Wb::Numeric) return false;  // WB12
  if (p == Wb::Katakana && cur == Wb::Katakana) return false;                                 // WB13
  if ((ah_letter(p) || p == Wb::Numeric || p == Wb::Katakana || p == Wb::ExtendNumLet) && cur == Wb::ExtendNumLet) {
    return false;  // WB13a
  }
  if (p == Wb::ExtendNumLet && (ah_letter(cur) || cur == Wb::Numeric || cur == Wb::Katakana)) return false;  // WB13b
  if (p == Wb::RegionalIndicator && cur == Wb::RegionalIndicator) {  // WB15, WB16
    // Regional indicators form flags in pairs, so the run that ends just before cur is counted and
    // a boundary falls only after an even number. For four in a row the run is 1, 2 and 3 at i =
    // 1, 2 and 3, which gives one boundary, at 2.
    std::size_t run = 0;
    for (std::ptrdiff_t j = ip; j >= 0;) {
      const Wb w = cps[static_cast<std::size_t>(j)].wb;
      if (ignorable(w)) {
        --j;
        continue;
      }
      if (w != Wb::RegionalIndicator) break;
      ++run;
      --j;
    }
    return run % 2 == 0;
  }
  return true;  // WB999
}

// Spaces and punctuation form segments too; this test tells them from words. An empty range gives
// false.
bool has_word_character(const std::vector<CodePoint>& cps, std::size_t begin, std::size_t end) noexcept {
  for (std::size_t i = begin; i < end; ++i) {
    if (sql::is_word_character(static_cast<std::uint32_t>(cps[i].c))) return true;
  }
  return false;
}

void wipe_unicode(icu::UnicodeString& s) noexcept {
  // The whole capacity is cleared, not just the current length, because a short word may sit where
  // a longer one was. releaseBuffer(0) ends the access opened by getBuffer and leaves the string
  // empty for reuse.
  const int32_t capacity = s.getCapacity();
  if (char16_t* buffer = s.getBuffer(capacity)) {
    secure_zero(buffer, static_cast<std::size_t>(capacity) * sizeof(char16_t));
    s.releaseBuffer(0);
  }
}

// Like StringWipe below, this clears its string on every way out of the scope, early returns
// included. It must be declared after the string it refers to, so that it is destroyed first.
struct UnicodeWipe {
  icu::UnicodeString& s;
  ~UnicodeWipe() { wipe_unicode(s); }
};

struct StringWipe {
  std::string& s;
  ~StringWipe() { wipe(s); }
};

}  // namespace

Result<void, MemError> for_each_keyword_word_unicode(std::string_view text, const KeywordVisitor& word) {
  icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UnicodeWipe s_wipe{s};
  std::vector<CodePoint> cps;
  // There are never more code points than UTF-16 units, so push_back does not reallocate. A
  // reallocation would leave a copy of the text in freed memory that cps_wipe could not reach.
  cps.reserve(static_cast<std::size_t>(s.length()));
  // moveIndex32 steps over a whole surrogate pair, so offsets count UTF-16 units while positions
  // in cps count code points: for an emoji outside the BMP followed by a, the positions are 0 and
  // 1 but the offsets 0 and 2.
  for (int32_t i = 0; i < s.length(); i = s.moveIndex32(i, 1)) {
    const UChar32 c = s.char32At(i);
    cps.push_back({c, word_break_class(c), i});
  }
  struct CodePointWipe {
    std::vector<CodePoint>& v;
    ~CodePointWipe() { secure_zero(v.data(), v.capacity() * sizeof(CodePoint)); }
  } cps_wipe{cps};
  std::string utf8;
  StringWipe utf8_wipe{utf8};
  icu::UnicodeString segment;
  UnicodeWipe segment_wipe{segment};
  std::size_t begin = 0;
  // The end of the text counts as a boundary and closes the last segment; the size test comes
  // first because is_boundary reads cps[i]. For an empty text the loop does not run.
  for (std::size_t i = 1; i <= cps.size(); ++i) {
    if (i < cps.size() && !is_boundary(cps, i)) continue;
    const std::size_t end = i;
    if (has_word_character(cps, begin, end)) {
      const int32_t from = cps[begin].offset;
      const int32_t to = end < cps.size() ? cps[end].offset : s.length();
      segment.setTo(s, from, to - from);
      // The segment is lower-cased as a whole because a Unicode mapping can change the length or
      // depend on the neighbours, as with the Greek final sigma.
      segment.toLower(icu::Locale::getRoot());
      // toUTF8String appends, so this relies on the wipe after the previous word having left utf8
      // empty.
      segment.toUTF8String(utf8);
      // The outcome is held until both buffers are wiped and only then passed on. A visitor that
      // needs the word later must copy it.
      auto visited = word(utf8);
      wipe(utf8);
      wipe_unicode(segment);
      VIDU_TRY(std::move(visited));
    }
    begin = end;
  }
  return {};
}

Result<void, MemError> for_each_keyword_word(std::string_view text, const KeywordVisitor& word) {
  if (!sql::is_ascii(text)) return for_each_keyword_word_unicode(text, word);
  std::string buffer;
  StringWipe buffer_wipe{buffer};
  for (std::size_t i = 0; i < text.size();) {
    // A byte that cannot start a word is stepped over alone; otherwise i jumps to the end of the
    // word, so no byte is part of two words.
    if (!sql::starts_ascii_word(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    const std::size_t end = sql::ascii_word_end(text, i);
    const bool has_word = sql::lower_ascii_word(text, i, end, buffer);
    i = end;
    if (!has_word) {
      wipe(buffer);
      continue;
    }
    auto visited = word(buffer);
    wipe(buffer);
    VIDU_TRY(std::move(visited));
  }
  return {};
}

QueryTerms::~QueryTerms() {
  for (std::string& t : terms_) wipe(t);
}

QueryTerms query_terms(const std::optional<std::string>& text) {
  QueryTerms out;
  if (!text) return out;
  auto split = for_each_keyword_word(*text, [&](std::string& w) -> Result<void, MemError> {
    // The word is copied because the walk wipes its buffer after this call. Repeated words are
    // still stored here.
    out.terms_.emplace_back(w);
    return {};
  });
  (void)split;  // the visitor never fails
  std::vector<std::string>& terms = out.terms_;
  // Bytes compare as unsigned values, so terms that start with a non-ASCII character come after
  // the ASCII ones. Sorting brings equal words together, which the pass below needs, and fixes the
  // term indexes.
  std::sort(terms.begin(), terms.end(), [](const std::string& a, const std::string& b) {
    return std::string_view(a) < std::string_view(b);
  });
  // Unique, zeroing every removed copy.
  std::size_t kept = 0;
  // Entries below kept are distinct and final. For cat, cat, dog the second cat is wiped, then dog
  // is swapped from index 2 to 1 and kept ends at 2. Swapping moves the leftover string to the
  // tail, which is wiped and cut off.
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (kept > 0 && terms[i] == terms[kept - 1]) {
      wipe(terms[i]);
      continue;
    }
    if (kept != i) {
      std::swap(terms[kept], terms[i]);
    }
    ++kept;
  }
  for (std::size_t i = kept; i < terms.size(); ++i) wipe(terms[i]);
  terms.resize(kept);
  return out;
}

namespace {

// The query terms by byte length, for walking ASCII texts in place: a word
// is compared only with the terms of its own length, without a lower-cased
// copy. Lengths with many terms go through the hash lookup instead.
class AsciiTermMatcher {
 public:
  // terms_ is a reference and the keys of lookup_ are views into its strings, so the QueryTerms
  // object must outlive the matcher and stay unchanged. by_length_ is indexed by length in bytes
  // and grows to fit the longest term.
  explicit AsciiTermMatcher(const QueryTerms& terms) : terms_(terms.terms()) {
    for (std::uint32_t t = 0; t < terms_.size(); ++t) {
      const std::size_t length = terms_[t].size();
      if (length >= by_length_.size()) by_length_.resize(length + 1);
      by_length_[length].push_back(t);
    }
    for (std::uint32_t t = 0; t < terms_.size(); ++t) lookup_.emplace(terms_[t], t);
  }
  ~AsciiTermMatcher() { wipe(lowered_); }
  AsciiTermMatcher(const AsciiTermMatcher&) = delete;
  AsciiTermMatcher& operator=(const AsciiTermMatcher&) = delete;

  // The index of the term equal to the lower-cased word text[begin, end), or -1.
  std::int64_t find(std::string_view text, std::size_t begin, std::size_t end) {
    const std::size_t length = end - begin;
    // A word longer than every term, or of a length that no term has, is turned away without its
    // bytes being read.
    if (length >= by_length_.size()) return -1;
    const std::vector<std::uint32_t>& same = by_length_[length];
    if (same.empty()) return -1;
    if (same.size() > kLinearTerms) {
      lowered_.assign(text.substr(begin, length));
      for (char& ch : lowered_) ch = lower(ch);
      const auto it = lookup_.find(std::string_view(lowered_));
      // The iterator points into the map and not at lowered_, so it can still be used once the
      // buffer is zeroed.
      secure_zero(lowered_.data(), lowered_.size());
      return it == lookup_.end() ? -1 : static_cast<std::int64_t>(it->second);
    }
    // With the terms cat and dog and the text "the Dog", begin = 4 and end = 7: cat fails at its
    // first byte, dog matches all three, and the result is 1. Each term here has exactly length
    // bytes, so term[j] stays in range.
    for (const std::uint32_t t : same) {
      const std::string& term = terms_[t];
      std::size_t j = 0;
      while (j < length && lower(text[begin + j]) == term[j]) ++j;
      if (j == length) return t;
    }
    return -1;
  }

  // The index of the term equal to a lower-cased word, or -1.
  std::int64_t find_word(std::string_view word) const {
    const auto it = lookup_.find(word);
    return it == lookup_.end() ? -1 : static_cast<std::int64_t>(it->second);
  }

 private:
  static constexpr std::size_t kLinearTerms = 8;
  static char lower(char ch) noexcept { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

  const std::vector<std::string>& terms_;
  std::vector<std::vector<std::uint32_t>> by_length_;
  std::unordered_map<std::string_view, std::uint32_t> lookup_;
  std::string lowered_;
};

}  // namespace

Result<void, MemError> bm25_scores(std::span<RecallCandidate> candidates, const QueryTerms& terms,
                                   const CancelTokenRef& token) {
  if (candidates.empty() || terms.empty()) return {};
  AsciiTermMatcher matcher(terms);

  // Per candidate: its (term, count) pairs sorted by term, a run of the one
  // shared `counts` buffer (no buffer per candidate), and the length.
  struct Document {
    std::size_t begin = 0;
    std::size_t end = 0;
    float length = 0.0f;
  };
  std::vector<Document> documents(candidates.size());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> counts;
  // Holds the current candidate's count for each term and must be all zero when the next one
  // starts. touched lists the non-zero entries, so the reset visits only those and not every term.
  std::vector<std::uint32_t> scratch(terms.size(), 0);
  std::vector<std::uint32_t> touched;
  // The first bytes a term can start an ASCII word with (a lower-case
  // letter or a digit; a term of '_' or '@' only matches a text holding
  // one, which is walked word by word); past 16 of them every word is
  // looked up.
  std::vector<unsigned char> firsts;
  for (const std::string& term : terms.terms()) {
    // front() needs a non-empty term, which holds because a word is stored only if it contains a
    // word character.
    const auto f = static_cast<unsigned char>(term.front());
    const bool word_start = (f >= 'a' && f <= 'z') || (f >= '0' && f <= '9');
    if (word_start && std::find(firsts.begin(), firsts.end(), f) == firsts.end()) firsts.push_back(f);
  }
  const bool tally = firsts.size() <= 16;
  std::vector<std::uint64_t> tally_bits;
  for (std::size_t d = 0; d < candidates.size(); ++d) {
    VIDU_TRY(check_cancel(token));
    // Every word counts towards the length; the token is read before the
    // 1st, 65th, 129th, ... word.
    std::uint64_t words = 0;
    const auto note = [&](std::int64_t found) noexcept {
      if (found >= 0) {
        const auto t = static_cast<std::uint32_t>(found);
        if (scratch[t]++ == 0) touched.push_back(t);
      }
    };
    const auto count = [&](std::int64_t found) noexcept -> bool {
      if (words++ % 64 == 0 && is_cancelled(token)) return false;
      note(found);
      return true;
    };
    const std::string_view text = candidates[d].text_view();
    // Unsure is the starting value so that, when no tally is made, ASCII text still goes to the
    // span walk; non-ASCII text falls through to the walk with a visitor.
    AsciiTally tallied = AsciiTally::Unsure;
    if (tally) {
      std::uint64_t tallied_words = 0;
      tallied = ascii_keyword_tally(text, firsts, tally_bits, tallied_words,
                                    [&](std::size_t begin, std::size_t end) { note(matcher.find(text, begin, end)); });
      if (tallied == AsciiTally::Counted) {
        words = tallied_words;
        // The same reads of the token as a walk over the words would make.
        for (std::uint64_t read = 0; read < words; read += 64) {
          // For 130 words, read takes the values 0, 64 and 128, which gives three reads, as for
          // words 1, 65 and 129 in a walk.
          if (is_cancelled(token)) return Err{MemError::interrupted()};
        }
      }
    }
    if (tallied == AsciiTally::Counted) {
      // Counted, its candidates looked up.
    } else if (tallied == AsciiTally::Unsure && sql::is_ascii(text)) {
      const bool walked = for_each_ascii_keyword_span(
          text, [&](std::size_t begin, std::size_t end) { return count(matcher.find(text, begin, end)); });
      if (!walked) return Err{MemError::interrupted()};
    } else {
      VIDU_TRY(for_each_keyword_word(text, [&](std::string& w) -> Result<void, MemError> {
        if (!count(matcher.find_word(std::string_view(w)))) return Err{MemError::interrupted()};
        return {};
      }));
    }
    Document& doc = documents[d];
    doc.length = static_cast<float>(words);
    // Scores are float sums, whose rounding depends on the order of addition, so the pairs are put
    // in term order and not left in order of first appearance.
    std::sort(touched.begin(), touched.end());
    doc.begin = counts.size();
    for (std::uint32_t t : touched) {
      counts.emplace_back(t, scratch[t]);
      scratch[t] = 0;
    }
    doc.end = counts.size();
    touched.clear();
  }
  const float n = static_cast<float>(candidates.size());
  float total = 0.0f;
  for (const Document& doc : documents) total += doc.length;
  // The floor of 1 avoids a division by zero below when every text is without words.
  const float avgdl = std::max(total / n, 1.0f);
  std::vector<std::uint32_t> frequency(terms.size(), 0);
  // A candidate adds at most one pair per term, so counting pairs gives the number of candidates
  // that hold the term, not its total occurrences.
  for (const auto& [t, count] : counts) ++frequency[t];
  std::vector<float> idf(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    VIDU_TRY(check_cancel(token));
    const float nt = static_cast<float>(frequency[t]);
    // The added 1 keeps the value positive for common terms: with n = 2, a term in both texts
    // gives log(0.5 / 2.5 + 1), about 0.18, and a term in one gives log(2), about 0.69.
    idf[t] = std::log((n - nt + 0.5f) / (nt + 0.5f) + 1.0f);
  }
  for (std::size_t d = 0; d < candidates.size(); ++d) {
    VIDU_TRY(check_cancel(token));
    const Document& doc = documents[d];
    // A candidate without matching terms has an empty run and is given 0, replacing what keyword
    // held before.
    float score = 0.0f;
    for (std::size_t i = doc.begin; i < doc.end; ++i) {
      const auto [t, count] = counts[i];
      const float f = static_cast<float>(count);
      // With idf 0.69, f = 2 and a text of average length, the numerator is about 3.05, the
      // denominator 1.2 + 2 = 3.2 and the term adds about 0.95. A longer text raises the
      // denominator and so lowers the share.
      const float numerator = idf[t] * (f * 2.2f);
      const float denominator = ((doc.length * 0.75f / avgdl + 0.25f) * 1.2f) + f;
      score += numerator / denominator;
    }
    candidates[d].keyword = score;
  }
  VIDU_TRY(check_cancel(token));
  return {};
}

}  // namespace viduvurar::memory
