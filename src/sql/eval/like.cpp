/*
 * Decides whether a text matches a LIKE pattern, in two separate ways that must give the same
 * answer. eval_like checks the arguments, then runs like_match over raw bytes when everything is
 * ASCII and over decoded code points otherwise. LikeRuns::prepare cuts a simple pattern into
 * folded literal runs, which matches then looks for without walking the pattern again. Both ways
 * fold case through fold, so a change there reaches both. The decoded characters live in two
 * buffers kept per thread.
 */
#include "sql/eval/like.hpp"

#include <fmt/format.h>

#include "sql/eval/binary_ops.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::eval {

using sql::SqlError;
using sql::Value;
using sql::ValueTag;

namespace {

// Larger than any code point and than the 0x800000xx values decode gives invalid bytes, so it
// equals no pattern character and the escape branch stays off.
constexpr char32_t kNoEscape = 0xFFFFFFFF;

constexpr char32_t fold(char32_t c) noexcept { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Decodes UTF-8 into `out` (reused between calls on one thread).
void decode(std::string_view text, std::vector<char32_t>& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size();) {
    const sql::Utf8Char c = sql::decode_utf8_char(text, i);
    // An invalid byte gets the top bit, so 0xFF becomes 0x800000FF and can equal only the same
    // invalid byte, not the code point U+00FF.
    out.push_back(c.valid ? c.code_point : static_cast<unsigned char>(text[i]) | 0x80000000u);
    i += c.length;
  }
}

bool ascii_only(std::string_view s) noexcept {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// The matcher over two character sequences (bytes for ASCII input).
template <class T, class P>
bool like_match(const T* t, std::size_t n, const P* p, std::size_t m, char32_t esc) {
  std::size_t ti = 0, pi = 0;
  std::size_t star = SIZE_MAX, star_t = 0;
  while (ti < n) {
    if (pi < m) {
      const char32_t pc = static_cast<char32_t>(p[pi]);
      // The escape is tested before the wildcards, so an escaped "%" or "_" is compared literally,
      // and a mismatch there goes to the backtrack instead of being read as a wildcard.
      if (pc == esc && pi + 1 < m) {
        if (fold(static_cast<char32_t>(p[pi + 1])) == fold(static_cast<char32_t>(t[ti]))) {
          pi += 2;
          ++ti;
          continue;
        }
      } else if (pc == '%') {
        // Records the "%" as matching nothing yet; a later "%" replaces an earlier one, since
        // giving the earlier one more text could not help.
        star = pi;
        star_t = ti;
        ++pi;
        continue;
      } else if (pc == '_' || fold(pc) == fold(static_cast<char32_t>(t[ti]))) {
        ++pi;
        ++ti;
        continue;
      }
    }
    if (star == SIZE_MAX) return false;
    // On a mismatch the last "%" takes one more character and the pattern restarts just after it:
    // for "%ab" over "aab", the failure at text index 1 resumes at index 1 with "a".
    ++star_t;
    ti = star_t;
    pi = star + 1;
    // Skip ahead to the next text position that can match the character after the "%".
    if (pi < m) {
      const char32_t next = static_cast<char32_t>(p[pi]);
      if (next != '%' && next != '_' && next != esc) {
        const char32_t f = fold(next);
        while (ti < n && fold(static_cast<char32_t>(t[ti])) != f) ++ti;
        star_t = ti;
      }
    }
    if (ti >= n || pi >= m) break;
  }
  // Only unprotected "%" may remain: an escape character that protects a
  // following character ends the skip.
  while (pi < m && static_cast<char32_t>(p[pi]) == '%' && !(esc == '%' && pi + 1 < m)) ++pi;
  return pi == m;
}

// Whether `text` at `at` holds `run` (already folded) under ASCII folding.
bool run_at(std::string_view text, std::size_t at, std::string_view run) noexcept {
  // No bounds check: the caller makes sure that at + run.size() does not pass the end of the text.
  for (std::size_t i = 0; i < run.size(); ++i)
    if (static_cast<char>(fold(static_cast<unsigned char>(text[at + i]))) != run[i]) return false;
  return true;
}

// The first position at or after `from` where `run` (folded, not empty) starts.
std::size_t find_run(std::string_view text, std::size_t from, std::string_view run) noexcept {
  // Keeps the subtraction for `last` from wrapping below zero.
  if (run.size() > text.size()) return std::string_view::npos;
  const char first = run[0];
  const char upper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 32) : first;
  const std::size_t last = text.size() - run.size();
  for (std::size_t at = from; at <= last; ++at) {
    const char c = text[at];
    if ((c == first || c == upper) && run_at(text, at + 1, run.substr(1)))
      return at;
  }
  return std::string_view::npos;
}

}  // namespace

std::optional<LikeRuns> LikeRuns::prepare(std::string_view pattern) {
  if (pattern.size() > kMaxLikePatternBytes || !ascii_only(pattern)) return std::nullopt;
  LikeRuns r;
  std::string run;
  for (char c : pattern) {
    if (c == '_') return std::nullopt;
    if (c == '%') {
      r.wildcard_ = true;
      if (!run.empty()) r.runs_.push_back(std::move(run));
      run.clear();
      continue;
    }
    run.push_back(static_cast<char>(fold(static_cast<unsigned char>(c))));
  }
  if (!run.empty()) r.runs_.push_back(std::move(run));
  r.anchored_start_ = !pattern.empty() && pattern.front() != '%';
  r.anchored_end_ = !pattern.empty() && pattern.back() != '%';
  return r;
}

bool LikeRuns::matches(std::string_view text) const noexcept {
  if (!wildcard_) {
    // Without a "%" there is at most one run, and none at all means the empty pattern, which
    // matches only empty text.
    if (runs_.empty()) return text.empty();
    return text.size() == runs_[0].size() && run_at(text, 0, runs_[0]);
  }
  std::size_t first = 0, last = runs_.size();
  std::size_t pos = 0, end = text.size();
  if (anchored_start_) {
    if (runs_[0].size() > end || !run_at(text, 0, runs_[0])) return false;
    pos = runs_[0].size();
    ++first;
  }
  if (anchored_end_ && last > first) {
    const std::string& tail = runs_[last - 1];
    // Measured against what the first run left, so the two cannot overlap: "ab%ba" rejects "aba",
    // where one byte remains for a two-byte tail.
    if (tail.size() > end - pos || !run_at(text, end - tail.size(), tail)) return false;
    end -= tail.size();
    --last;
  }
  const std::string_view body = text.substr(0, end);
  for (std::size_t i = first; i < last; ++i) {
    // Taking the leftmost hit leaves the most text for the later runs, so no backtracking is
    // needed; `body` stops before the tail.
    const std::size_t at = find_run(body, pos, runs_[i]);
    if (at == std::string_view::npos) return false;
    pos = at + runs_[i].size();
  }
  return true;
}

Result<Value, SqlError> eval_like(const Value& value, const Value& pattern, const Value* escape,
                                  bool negated) {
  // NULL wins over the type checks, so NULL LIKE 5 is NULL and not an error.
  if (value.is_null() || pattern.is_null()) return Value::null();
  if (!value.is(ValueTag::Text)) return Err{SqlError::type_mismatch("TEXT", type_name(value))};
  if (!pattern.is(ValueTag::Text)) return Err{SqlError::type_mismatch("TEXT", type_name(pattern))};
  const std::string_view t = value.bytes_unchecked();
  const std::string_view p = pattern.bytes_unchecked();
  if (p.size() > kMaxLikePatternBytes)
    return Err{SqlError::invalid_value(
        fmt::format("LIKE pattern too long ({} chars, max {})", p.size(), kMaxLikePatternBytes))};
  char32_t esc = kNoEscape;
  if (escape) {
    if (escape->is_null()) return Value::null();
    if (!escape->is(ValueTag::Text)) return Err{SqlError::type_mismatch("TEXT", "non-text")};
    const std::string_view e = escape->bytes_unchecked();
    if (e.empty()) return Err{SqlError::invalid_value("ESCAPE must be a single character")};
    const sql::Utf8Char c = sql::decode_utf8_char(e, 0);
    if (c.length != e.size()) return Err{SqlError::invalid_value("ESCAPE must be a single character")};
    esc = c.valid ? c.code_point : static_cast<unsigned char>(e[0]) | 0x80000000u;
  }
  bool matched;
  if (ascii_only(t) && ascii_only(p) && (esc == kNoEscape || esc < 0x80)) {
    matched = like_match(reinterpret_cast<const unsigned char*>(t.data()), t.size(),
                         reinterpret_cast<const unsigned char*>(p.data()), p.size(), esc);
  } else {
    thread_local std::vector<char32_t> tc, pc;
    decode(t, tc);
    decode(p, pc);
    matched = like_match(tc.data(), tc.size(), pc.data(), pc.size(), esc);
  }
  return Value::boolean(matched != negated);
}

}  // namespace viduvurar::eval
