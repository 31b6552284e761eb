#include "sql/json/parse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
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

// A recursive-descent reader over the whole text. `limit_` is the end of the
// bytes made available so far: the whole text without a token, else the
// current 8,192-byte chunk, refilled (after one flag read) when used up.
class Parser {
 public:
  Parser(std::string_view text, const InterruptContext* ctx)
      : text_(text), ctx_(ctx && ctx->token ? ctx : nullptr), limit_(ctx_ ? 0 : text.size()) {}

  Result<JsonValue, SqlError> run() {
    JsonValue doc;
    bool ok = parse_value(doc, 0);
    if (ok) {
      skip_ws();
      if (more()) ok = fail("trailing characters");
    }
    if (interrupted_) return Err{SqlError::interrupted()};
    if (!ok) return Err{error()};
    return doc;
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

  void skip_ws() {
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

  bool parse_value(JsonValue& out, int depth) {
    skip_ws();
    if (!more()) return fail("EOF while parsing a value");
    switch (peek()) {
      case 'n': return literal("null") && (out = JsonValue::null(), true);
      case 't': return literal("true") && (out = JsonValue::boolean(true), true);
      case 'f': return literal("false") && (out = JsonValue::boolean(false), true);
      case '"': {
        std::string s;
        if (!parse_string(s)) return false;
        out = JsonValue::string(std::move(s));
        return true;
      }
      case '[': return parse_array(out, depth);
      case '{': return parse_object(out, depth);
      default:
        if (peek() == '-' || is_digit(peek())) return parse_number(out);
        return fail("expected value");
    }
  }

  bool literal(std::string_view word) {
    for (char w : word) {
      if (!more() || peek() != w) return fail("expected ident");
      ++pos_;
    }
    return true;
  }

  bool digits() {
    while (more() && is_digit(peek())) ++pos_;
    return true;
  }

  bool parse_number(JsonValue& out) {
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
    const std::size_t int_end = pos_;
    if (more() && peek() == '.') {
      ++pos_;
      if (!more()) return fail("EOF while parsing a value");
      if (!is_digit(peek())) return fail("invalid number");
      digits();
    }
    const std::size_t mantissa_end = pos_;
    if (mantissa_end == int_end && !(more() && (peek() == 'e' || peek() == 'E'))) {
      std::string_view t = text_.substr(start, pos_ - start);
      out = JsonValue::number(t == "-0" ? std::string("0") : std::string(t));
      return true;
    }
    std::string text(text_.substr(start, mantissa_end - start));
    if (more() && (peek() == 'e' || peek() == 'E')) {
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
      text.push_back('e');
      text.push_back(sign);
      text.append(text_.substr(exp_start, pos_ - exp_start));
    }
    out = JsonValue::number(std::move(text));
    return true;
  }

  bool hex4(std::uint32_t& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (!more()) return fail("EOF while parsing a string");
      const int h = hex_value(peek());
      if (h < 0) return fail("invalid escape");
      cp = cp * 16 + static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return true;
  }

  bool escape(std::string& out) {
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
      out.push_back(plain);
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
    append_utf8(out, cp);
    return true;
  }

  // At the opening quote; leaves the position after the closing one.
  bool parse_string(std::string& out) {
    ++pos_;
    std::size_t run = pos_;
    while (true) {
      if (!more()) return fail("EOF while parsing a string");
      // Scan the available bytes for the next byte that needs attention.
      const char* p = text_.data() + pos_;
      const char* end = text_.data() + limit_;
      while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
      pos_ = static_cast<std::size_t>(p - text_.data());
      if (p == end) continue;
      const char c = *p;
      if (static_cast<unsigned char>(c) < 0x20)
        return fail("control character (\\u0000-\\u001F) found while parsing a string");
      out.append(text_.substr(run, pos_ - run));
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (!escape(out)) return false;
      run = pos_;
    }
  }

  bool open_container(int depth) {
    if (depth >= kJsonMaxDepth) return fail("recursion limit exceeded");
    ++pos_;
    skip_ws();
    return true;
  }

  bool parse_array(JsonValue& out, int depth) {
    if (!open_container(depth)) return false;
    out = JsonValue::array();
    if (!more()) return fail("EOF while parsing a list");
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      JsonValue item;
      if (!parse_value(item, depth + 1)) return false;
      out.push(std::move(item));
      skip_ws();
      if (!more()) return fail("EOF while parsing a list");
      const char c = peek();
      if (c == ']') {
        ++pos_;
        return true;
      }
      if (c != ',') return fail("expected `,` or `]`");
      ++pos_;
      skip_ws();
      if (!more()) return fail("EOF while parsing a value");
      if (peek() == ']') return fail("trailing comma");
    }
  }

  bool parse_object(JsonValue& out, int depth) {
    if (!open_container(depth)) return false;
    out = JsonValue::object();
    if (!more()) return fail("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    if (peek() != '"') return fail("key must be a string");
    auto& members = out.members();
    while (true) {
      std::string key;
      if (!parse_string(key)) return false;
      skip_ws();
      if (!more()) return fail("EOF while parsing an object");
      if (peek() != ':') return fail("expected `:`");
      ++pos_;
      JsonValue value;
      if (!parse_value(value, depth + 1)) return false;
      members.push_back(JsonMember{std::move(key), std::move(value)});
      skip_ws();
      if (!more()) return fail("EOF while parsing an object");
      const char c = peek();
      if (c == '}') {
        ++pos_;
        out.normalize_members();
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
  bool interrupted_ = false;
  const char* what_ = "";
  std::size_t at_ = 0;
};

}  // namespace

Result<JsonValue, SqlError> parse_json(std::string_view text, const InterruptContext* ctx) {
  return Parser(text, ctx).run();
}

std::string describe_invalid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Char c = decode_utf8_char(bytes, i);
    if (!c.valid)
      return fmt::format("invalid UTF-8 sequence starting with byte 0x{:02x} at offset {}",
                         static_cast<unsigned char>(bytes[i]), i);
    i += c.length;
  }
  return {};
}

Result<std::string, SqlError> json_read_string(std::string_view bytes, const CancelToken* token) {
  std::string out;
  if (!token) {
    out.assign(bytes);
  } else {
    out.reserve(bytes.size());
    for (std::size_t at = 0; at < bytes.size(); at += kInterruptChunk) {
      if (token->is_cancelled()) return Err{SqlError::interrupted()};
      out.append(bytes.substr(at, kInterruptChunk));
    }
  }
  if (!is_valid_utf8(out))
    return Err{SqlError::invalid_value(fmt::format("JSON string was not UTF-8: {}", describe_invalid_utf8(out)))};
  return out;
}

}  // namespace viduvurar::sql
