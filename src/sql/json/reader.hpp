// JsonReader: the one JSON text reader behind every consumer of JSON text.
// It owns the grammar, the failure texts with their line and column, the
// 127-level limit and the polling under a token; what is made of the text is
// the handler's business. The tree parser (parse.cpp) builds a JsonValue;
// the tree-less scanners (scan.cpp) validate, encode JSONB directly or find
// one member. Because they share this reader they accept exactly the same
// texts and fail with exactly the same errors.
//
// Grammar and failure texts: see parse.hpp. Under a token the input is made
// available in 8,192-byte chunks with one flag read before each; a set flag
// ends the read and `run` gives the interrupted error whatever the handler
// saw.
//
// Handler events, in document order (all inline, no return value):
//   value_begin(pos, depth)        first byte of a value (depth 0 is the root)
//   value_end(pos, depth)          one past its last byte, after its own event(s)
//   null_value(), bool_value(b)
//   number(mantissa, exp_sign, exp_digits)
//       mantissa: "-"?, integer digits, "." and fraction as written;
//       exp_sign is 0 without an exponent, else '+' or '-' (a '+' also when
//       none was written) and exp_digits the exponent's digits as written
//   string_begin(is_key), then either string_whole(content) for a string
//   without escapes, or string_piece(bytes) and string_code_point(cp) in
//   order (an escape arrives as one code point, U+0000 possible) and then
//   string_end()
//   array_begin(), array_end(), object_begin(), object_end()
// A failed read may stop in the middle of a value: handlers keep nothing of
// their own that a failure could leave inconsistent for their caller.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "sql/error.hpp"
#include "sql/interrupt.hpp"

namespace viduvurar::sql {

inline constexpr int kJsonMaxDepth = 127;

namespace json_reader_detail {

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

inline int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace json_reader_detail

// The first byte in [p, end) that ends a run of plain string content ('"',
// '\\' or a byte below 0x20), or `end`: the bytes a reader must look at and
// a writer must escape. Eight bytes at a time; in each word the lowest
// flagged byte is exact (a borrow only ever flags bytes above a true one).
inline const char* find_json_string_stop(const char* p, const char* end) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
    const std::uint64_t t = (((w - ones * 0x20) & ~w) | ((q - ones) & ~q) | ((b - ones) & ~b)) & highs;
    if (t) return p + (std::countr_zero(t) >> 3);
    p += 8;
  }
  while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
  return p;
}

template <class Handler>
class JsonReader {
 public:
  JsonReader(std::string_view text, const InterruptContext* ctx, Handler& handler)
      : text_(text), ctx_(ctx && ctx->token ? ctx : nullptr), limit_(ctx_ ? 0 : text.size()), h_(handler) {}

  // Success, the read failure ("invalid JSON: ..."), or the interrupted error.
  Result<void, SqlError> run() {
    bool ok = parse_value(0);
    if (ok) {
      skip_ws();
      if (more()) ok = fail("trailing characters");
    }
    if (interrupted_) return Err{SqlError::interrupted()};
    if (!ok) return Err{error()};
    return {};
  }

 private:
  bool more() {
    if (pos_ < limit_) return true;
    return refill();
  }

  bool refill() {
    if (pos_ >= text_.size() || !ctx_ || interrupted_) return false;
    if (ctx_->cancelled()) {
      interrupted_ = true;
      return false;
    }
    limit_ = std::min(text_.size(), pos_ + kInterruptChunk);
    return true;
  }

  char peek() const { return text_[pos_]; }

  // Inlined at every use: most calls find no whitespace or one space.
  [[gnu::always_inline]] void skip_ws() {
    while (pos_ < limit_) {
      const unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c > ' ' || (c != ' ' && c != '\t' && c != '\n' && c != '\r')) return;
      ++pos_;
    }
    skip_ws_past_limit();
  }

  // At the end of the bytes made available: the same loop through more(),
  // which makes the next chunk available under a token.
  [[gnu::noinline]] void skip_ws_past_limit() {
    while (more()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool fail(const char* what) {
    what_ = what;
    at_ = pos_;
    return false;
  }

  SqlError error() const {
    std::size_t line = 1, line_start = 0;
    const std::size_t end = std::min(at_, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    const std::size_t column = at_ < text_.size() ? at_ - line_start + 1 : text_.size() - line_start;
    return SqlError::invalid_value(fmt::format("invalid JSON: {} at line {} column {}", what_, line, column));
  }

  bool parse_value(int depth) {
    skip_ws();
    if (!more()) return fail("EOF while parsing a value");
    h_.value_begin(pos_, depth);
    bool ok;
    switch (peek()) {
      case 'n': ok = literal("null") && (h_.null_value(), true); break;
      case 't': ok = literal("true") && (h_.bool_value(true), true); break;
      case 'f': ok = literal("false") && (h_.bool_value(false), true); break;
      case '"': ok = parse_string(false); break;
      case '[': ok = parse_array(depth); break;
      case '{': ok = parse_object(depth); break;
      default:
        if (peek() == '-' || json_reader_detail::is_digit(peek())) {
          ok = parse_number();
          break;
        }
        return fail("expected value");
    }
    if (ok) h_.value_end(pos_, depth);
    return ok;
  }

  bool literal(std::string_view word) {
    for (char w : word) {
      if (!more() || peek() != w) return fail("expected ident");
      ++pos_;
    }
    return true;
  }

  void digits() {
    while (more() && json_reader_detail::is_digit(peek())) ++pos_;
  }

  bool parse_number() {
    using json_reader_detail::is_digit;
    const std::size_t start = pos_;
    if (peek() == '-') {
      ++pos_;
      if (!more()) return fail("EOF while parsing a value");
    }
    if (peek() == '0') {
      ++pos_;
      if (more() && is_digit(peek())) return fail("invalid number");
    } else if (is_digit(peek())) {
      digits();
    } else {
      return fail("invalid number");
    }
    if (more() && peek() == '.') {
      ++pos_;
      if (!more()) return fail("EOF while parsing a value");
      if (!is_digit(peek())) return fail("invalid number");
      digits();
    }
    const std::string_view mantissa = text_.substr(start, pos_ - start);
    if (!(more() && (peek() == 'e' || peek() == 'E'))) {
      h_.number(mantissa, 0, std::string_view());
      return true;
    }
    ++pos_;
    if (!more()) return fail("EOF while parsing a value");
    char sign = '+';
    if (peek() == '+' || peek() == '-') {
      sign = peek();
      ++pos_;
      if (!more()) return fail("EOF while parsing a value");
    }
    if (!is_digit(peek())) return fail("invalid number");
    const std::size_t exp_start = pos_;
    digits();
    h_.number(mantissa, sign, text_.substr(exp_start, pos_ - exp_start));
    return true;
  }

  bool hex4(std::uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (!more()) return fail("EOF while parsing a string");
      const int h = json_reader_detail::hex_value(peek());
      if (h < 0) return fail("invalid escape");
      cp = cp * 16 + static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return true;
  }

  bool escape() {
    ++pos_;  // the backslash
    if (!more()) return fail("EOF while parsing a string");
    const char c = peek();
    char plain = 0;
    switch (c) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return fail("invalid escape");
    }
    ++pos_;
    if (c != 'u') {
      h_.string_code_point(static_cast<unsigned char>(plain));
      return true;
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      --pos_;
      return fail("lone leading surrogate in hex escape");
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (!more()) return fail("EOF while parsing a string");
      if (peek() != '\\') return fail("unexpected end of hex escape");
      ++pos_;
      if (!more()) return fail("EOF while parsing a string");
      if (peek() != 'u') return fail("unexpected end of hex escape");
      ++pos_;
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) {
        --pos_;
        return fail("lone leading surrogate in hex escape");
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    h_.string_code_point(cp);
    return true;
  }

  // At the opening quote; leaves the position after the closing one.
  bool parse_string(bool is_key) {
    ++pos_;
    h_.string_begin(is_key);
    std::size_t run = pos_;
    bool escaped = false;
    while (true) {
      if (!more()) return fail("EOF while parsing a string");
      // Scan the available bytes for the next byte that needs attention.
      const char* p = text_.data() + pos_;
      const char* end = text_.data() + limit_;
      p = find_json_string_stop(p, end);
      pos_ = static_cast<std::size_t>(p - text_.data());
      if (p == end) continue;
      const char c = *p;
      if (static_cast<unsigned char>(c) < 0x20)
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c == '"' && !escaped) {
        h_.string_whole(text_.substr(run, pos_ - run));
        ++pos_;
        return true;
      }
      if (pos_ > run) h_.string_piece(text_.substr(run, pos_ - run));
      if (c == '"') {
        ++pos_;
        h_.string_end();
        return true;
      }
      escaped = true;
      if (!escape()) return false;
      run = pos_;
    }
  }

  bool open_container(int depth) {
    if (depth >= kJsonMaxDepth) return fail("recursion limit exceeded");
    ++pos_;
    skip_ws();
    return true;
  }

  bool parse_array(int depth) {
    if (!open_container(depth)) return false;
    h_.array_begin();
    if (!more()) return fail("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      h_.array_end();
      return true;
    }
    while (true) {
      if (!parse_value(depth + 1)) return false;
      skip_ws();
      if (!more()) return fail("EOF while parsing a list");
      const char c = peek();
      if (c == ']') {
        ++pos_;
        h_.array_end();
        return true;
      }
      if (c != ',') return fail("expected `,` or `]`");
      ++pos_;
      skip_ws();
      if (!more()) return fail("EOF while parsing a value");
      if (peek() == ']') return fail("trailing comma");
    }
  }

  bool parse_object(int depth) {
    if (!open_container(depth)) return false;
    h_.object_begin();
    if (!more()) return fail("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      h_.object_end();
      return true;
    }
    if (peek() != '"') return fail("key must be a string");
    while (true) {
      if (!parse_string(true)) return false;
      skip_ws();
      if (!more()) return fail("EOF while parsing an object");
      if (peek() != ':') return fail("expected `:`");
      ++pos_;
      if (!parse_value(depth + 1)) return false;
      skip_ws();
      if (!more()) return fail("EOF while parsing an object");
      const char c = peek();
      if (c == '}') {
        ++pos_;
        h_.object_end();
        return true;
      }
      if (c != ',') return fail("expected `,` or `}`");
      ++pos_;
      skip_ws();
      if (!more()) return fail("EOF while parsing a value");
      if (peek() == '}') return fail("trailing comma");
      if (peek() != '"') return fail("key must be a string");
    }
  }

  std::string_view text_;
  const InterruptContext* ctx_;
  std::size_t pos_ = 0;
  std::size_t limit_;
  Handler& h_;
  bool interrupted_ = false;
  const char* what_ = "";
  std::size_t at_ = 0;
};

// A handler that ignores every event: the reader alone validates.
struct JsonNoEvents {
  void value_begin(std::size_t, int) {}
  void value_end(std::size_t, int) {}
  void null_value() {}
  void bool_value(bool) {}
  void number(std::string_view, char, std::string_view) {}
  void string_begin(bool) {}
  void string_whole(std::string_view) {}
  void string_piece(std::string_view) {}
  void string_code_point(std::uint32_t) {}
  void string_end() {}
  void array_begin() {}
  void array_end() {}
  void object_begin() {}
  void object_end() {}
};

// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
template <class Out>
inline void append_utf8_code_point(Out& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The number text the parser holds for a scanned number: a plain integer that
// fits u64 (or i64 when negative) in canonical form, anything else as written
// with the exponent spelled "e" and an explicit sign. Appended to `out`.
template <class Out>
inline void append_json_number_text(Out& out, std::string_view mantissa, char exp_sign, std::string_view exp_digits) {
  if (exp_sign == 0) {
    if (mantissa == "-0") out.push_back('0');
    else out.append(mantissa);
    return;
  }
  out.append(mantissa);
  out.push_back('e');
  out.push_back(exp_sign);
  out.append(exp_digits);
}

}  // namespace viduvurar::sql
