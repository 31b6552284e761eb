/*
 * Splits SQL text at its top-level semicolons and strips the trailing WITH NO DATA from
 * materialized view definitions, working on raw bytes without the tokenizer. Both entry points run
 * on scan, which steps over quoted text, dollar-quoted text and comments and feeds the remaining
 * words to a TriggerBodyTracker, so that semicolons inside a trigger body do not split. scan
 * reports only semicolons, so each caller has to handle the text after the last one itself.
 */
#include "sql/parser/script_splitter.hpp"

#include <cstdint>

namespace viduvurar::sql::parser {
namespace {

// Bytes from 0x80 up count as letters, which keeps UTF-8 identifiers in one piece.
inline bool is_word_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
// Accepting '$' inside a word keeps a name such as a$b$c from being taken for the start of a
// dollar quote in scan.
inline bool is_word_char(unsigned char c) { return is_word_start(c) || (c >= '0' && c <= '9') || c == '$'; }
inline bool is_tag_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
inline bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Ignores ASCII case in w only; upper must already be in capitals.
bool word_is(std::string_view w, std::string_view upper) {
  if (w.size() != upper.size()) return false;
  for (size_t i = 0; i < w.size(); ++i) {
    char c = w[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (c != upper[i]) return false;
  }
  return true;
}

// Tracks whether the statement being scanned is a CREATE TRIGGER and whether
// the scanner is inside its BEGIN ... END body.
class TriggerBodyTracker {
 public:
  void reset() { *this = TriggerBodyTracker{}; }
  void word(std::string_view w) {
    ++count_;
    switch (state_) {
      case State::Start: state_ = word_is(w, "CREATE") ? State::Create : State::Other; return;
      case State::Create:
        // These modifiers keep the state at Create, so "CREATE OR REPLACE TEMP TRIGGER" still
        // reaches Trigger. A different word before TRIGGER ends the tracking until reset.
        if (word_is(w, "OR") || word_is(w, "REPLACE") || word_is(w, "TEMP") || word_is(w, "TEMPORARY"))
          return;
        state_ = word_is(w, "TRIGGER") ? State::Trigger : State::Other;
        return;
      case State::Trigger:
        if (word_is(w, "BEGIN")) state_ = State::Body;
        return;
      case State::Body:
        // CASE also closes with END, so the two are paired by depth. In "BEGIN SELECT CASE ...
        // END; END;" the depth goes to 1 and back to 0, the first semicolon is still in the body,
        // and the second END leaves it, so the last semicolon splits.
        if (word_is(w, "CASE")) {
          ++case_depth_;
        } else if (word_is(w, "END")) {
          if (case_depth_ > 0)
            --case_depth_;
          else
            state_ = State::Other;
        }
        return;
      case State::Other: return;
    }
  }
  bool in_body() const { return state_ == State::Body; }

 private:
  enum class State : uint8_t { Start, Create, Trigger, Body, Other };
  State state_ = State::Start;
  int case_depth_ = 0;
  int count_ = 0;
};

// Calls `on_split(pos)` at every splitting semicolon of `s`.
template <class F>
void scan(std::string_view s, F&& on_split) {
  TriggerBodyTracker trig;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    char c = s[i];
    if (c == '\'' || c == '"') {
      ++i;
      while (i < n) {
        if (s[i] == c) {
          // A doubled quote is an escaped one and does not close the text: 'it''s; ok' is skipped
          // as a whole.
          if (i + 1 < n && s[i + 1] == c) {
            i += 2;
            continue;
          }
          break;
        }
        ++i;
      }
      // Steps past the closing quote. An unterminated quote swallows the rest of the input, as do
      // an open dollar quote and an open block comment below.
      i = i < n ? i + 1 : n;
      continue;
    }
    if (c == '$') {
      size_t j = i + 1;
      while (j < n && is_tag_char(s[j])) ++j;
      // A second '$' after the tag characters makes this an opening delimiter, and the same tag
      // must close it: in "$f$ a; $$ b $f$" the inner "$$" is plain content. Otherwise, as with
      // "$1", only the '$' is skipped.
      if (j < n && s[j] == '$') {
        std::string_view tag = s.substr(i, j + 1 - i);
        size_t end = s.find(tag, j + 1);
        i = end == std::string_view::npos ? n : end + tag.size();
      } else {
        ++i;
      }
      continue;
    }
    if (c == '-' && i + 1 < n && s[i + 1] == '-') {
      size_t end = s.find('\n', i + 2);
      i = end == std::string_view::npos ? n : end;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      size_t end = s.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
      continue;
    }
    if (is_word_start(static_cast<unsigned char>(c))) {
      size_t j = i + 1;
      while (j < n && is_word_char(static_cast<unsigned char>(s[j]))) ++j;
      trig.word(s.substr(i, j - i));
      i = j;
      continue;
    }
    // Inside a trigger body the semicolon is passed over like any other character. The reset after
    // a split lets the next statement be recognised from its own first word.
    if (c == ';' && !trig.in_body()) {
      on_split(i);
      trig.reset();
    }
    ++i;
  }
}

// Empty input counts as blank, but a comment does not, so a piece holding only a comment is kept
// by split_script.
bool is_unicode_blank(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      ++i;
      continue;
    }
    // U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
    if (c == 0xC2 && i + 1 < s.size() &&
        (static_cast<unsigned char>(s[i + 1]) == 0x85 || static_cast<unsigned char>(s[i + 1]) == 0xA0)) {
      i += 2;
      continue;
    }
    // substr shortens its result at the end of the text, so a cut-off sequence compares unequal
    // instead of reading out of bounds.
    if (c == 0xE1 && s.substr(i, 3) == "\xE1\x9A\x80") {
      i += 3;
      continue;
    }
    if (c == 0xE2 && i + 2 < s.size()) {
      unsigned char b1 = s[i + 1], b2 = s[i + 2];
      // In UTF-8, U+2000..U+200A are E2 80 80 to E2 80 8A, U+2028, U+2029 and U+202F end in A8, A9
      // and AF, and U+205F is E2 81 9F.
      if ((b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) ||
          (b1 == 0x81 && b2 == 0x9F)) {
        i += 3;
        continue;
      }
    }
    if (c == 0xE3 && s.substr(i, 3) == "\xE3\x80\x80") {
      i += 3;
      continue;
    }
    return false;
  }
  return true;
}

// Skips whitespace and comments at the start of a statement.
size_t skip_leading_noise(std::string_view s, size_t i) {
  while (i < s.size()) {
    if (ascii_space(s[i]) || s[i] == '\v') {
      ++i;
    } else if (s.substr(i, 2) == "--") {
      size_t e = s.find('\n', i);
      i = e == std::string_view::npos ? s.size() : e + 1;
    } else if (s.substr(i, 2) == "/*") {
      size_t e = s.find("*/", i + 2);
      i = e == std::string_view::npos ? s.size() : e + 2;
    } else {
      break;
    }
  }
  return i;
}

// CREATE [OR REPLACE] [TEMP|TEMPORARY] MATERIALIZED VIEW at the start of `s`.
bool is_create_matview(std::string_view s) {
  size_t i = skip_leading_noise(s, 0);
  // Takes the text up to the next whitespace and moves i to the word after it. An empty word,
  // meaning the text has ended, gives false.
  auto next_word = [&](std::string_view& w) -> bool {
    size_t j = i;
    while (j < s.size() && !ascii_space(s[j])) ++j;
    w = s.substr(i, j - i);
    if (j < s.size() && !ascii_space(s[j])) return false;
    i = j;
    while (i < s.size() && ascii_space(s[i])) ++i;
    return !w.empty();
  };
  std::string_view w;
  if (!next_word(w) || !word_is(w, "CREATE")) return false;
  if (!next_word(w)) return false;
  if (word_is(w, "OR")) {
    if (!next_word(w) || !word_is(w, "REPLACE")) return false;
    if (!next_word(w)) return false;
  }
  if (word_is(w, "TEMP") || word_is(w, "TEMPORARY")) {
    if (!next_word(w)) return false;
  }
  if (!word_is(w, "MATERIALIZED")) return false;
  std::string_view v;
  if (!next_word(v)) return false;
  return word_is(v, "VIEW");
}

// Removes a trailing "WITH NO DATA" from buf[start, end); returns true when removed.
bool strip_with_no_data(std::string& buf, size_t start) {
  size_t end = buf.size();
  while (end > start && ascii_space(buf[end - 1])) --end;
  static constexpr std::string_view kWords[] = {"DATA", "NO", "WITH"};
  size_t pos = end;
  // Matches backwards from the end, and buf is changed only after all three words have matched.
  for (std::string_view w : kWords) {
    // Keeps the subtraction below from wrapping around and the match from reaching into the
    // previous statement.
    if (pos < start + w.size()) return false;
    size_t b = pos - w.size();
    if (!word_is(std::string_view(buf).substr(b, w.size()), w)) return false;
    if (b == start || !ascii_space(buf[b - 1])) return false;
    pos = b;
    while (pos > start && ascii_space(buf[pos - 1])) --pos;
  }
  // The whitespace before WITH goes too, while whitespace after DATA stays: "SELECT 1 WITH NO DATA
  // " becomes "SELECT 1 ".
  buf.erase(pos, end - pos);
  return true;
}

}  // namespace

// Pieces are half-open byte ranges of script without the semicolon. For "a;;b" the result is {0,1}
// and {3,4}; the empty range between the semicolons is dropped.
std::vector<ScriptPiece> split_script(std::string_view script) {
  std::vector<ScriptPiece> out;
  size_t start = 0;
  auto emit = [&](size_t end) {
    if (!is_unicode_blank(script.substr(start, end - start))) out.push_back({start, end});
  };
  scan(script, [&](size_t semi) {
    emit(semi);
    start = semi + 1;
  });
  emit(script.size());
  return out;
}

MatviewRewrite rewrite_matview_syntax(std::string_view script) {
  MatviewRewrite r;
  r.text.reserve(script.size());
  size_t copied = 0;      // bytes of script already copied
  size_t stmt_start = 0;  // start of the current statement in r.text
  // Works on the copy in r.text, so script offsets stay valid while text is removed. One flag is
  // added per materialized view, in script order, true if the clause was removed. stmt must not be
  // used after the strip, which edits the buffer it points into.
  auto examine = [&] {
    std::string_view stmt = std::string_view(r.text).substr(stmt_start);
    if (!is_create_matview(stmt)) return;
    r.no_data_flags.push_back(strip_with_no_data(r.text, stmt_start));
  };
  scan(script, [&](size_t semi) {
    // The semicolon is held back until after examine, because strip_with_no_data expects the
    // statement to end where the buffer ends.
    r.text.append(script.substr(copied, semi - copied));
    examine();
    r.text.push_back(';');
    copied = semi + 1;
    // Taken from the buffer's size, since a removed clause makes it differ from the position in
    // script.
    stmt_start = r.text.size();
  });
  r.text.append(script.substr(copied));
  if (!is_unicode_blank(std::string_view(r.text).substr(stmt_start))) examine();
  return r;
}

}  // namespace viduvurar::sql::parser
