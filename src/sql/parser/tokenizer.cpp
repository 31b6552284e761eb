/*
 * Cuts SQL text into tokens that hold only a kind, a keyword code and a byte range, and later
 * recovers the content of a quoted token from the same text. tokenize checks the length, then a
 * Lexer alternates between skipping blanks and reading one token until the text ends. Both steps
 * move one shared cursor, and a token's length is the distance the cursor has moved since its
 * start. The first error stops the run and carries a line and column. The lexer and unquote_token
 * share continuation_quote, so they agree on where a constant split over lines goes on.
 */
#include <fmt/format.h>

#include "sql/parser/token.hpp"

namespace viduvurar::sql::parser {

std::string describe_position(std::string_view source, size_t offset) {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < offset && i < source.size(); ++i) {
    if (source[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return fmt::format("line {}, column {}", line, col);
}

namespace {

// Bytes from 0x80 up are accepted unchecked, so a UTF-8 name stays in one word.
inline bool is_ident_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
// A $ may continue a word but not start one: a$1 is a single Word, while $1 goes to the '$' case
// of next().
inline bool is_ident_char(unsigned char c) { return is_ident_start(c) || (c >= '0' && c <= '9') || c == '$'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Where the next part of a continued string constant opens: a string
// constant followed by white space (and "--" comments) that holds at least
// one line break, then another single quote, continues in that quote, as in
// PostgreSQL. `i` is just past a closing quote; npos when no part follows
// (a block comment in between also ends the constant).
size_t continuation_quote(std::string_view s, size_t i) {
  // Set by a '\n' only. The "--" skip below stops in front of its '\n', so the line end of a
  // comment counts too.
  bool newline = false;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\n') {
      newline = true;
      ++i;
    } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      while (i < s.size() && s[i] != '\n') ++i;
    } else {
      break;
    }
  }
  // Without a line break the quote opens a separate token: 'a' 'b' on one line gives two String
  // tokens.
  return newline && i < s.size() && s[i] == '\'' ? i : std::string_view::npos;
}

// One pass over one text. It keeps a view, so the text must outlive it, and run() works once,
// since the cursor is not set back.
class Lexer {
 public:
  Lexer(std::string_view s, Dialect d) : s_(s), d_(d) {}

  Result<std::vector<Token>, ParserError> run() {
    std::vector<Token> out;
    // Short statements average about one token per three bytes; room for
    // one per two keeps them from regrowing (tokens are 12 bytes).
    out.reserve(s_.size() / 2 + 2);
    // Blanks go first, so that trailing ones lead to Eof and next() always has a byte to read. The
    // loop ends because each successful next() moves the cursor by at least one byte.
    while (true) {
      VIDU_TRY(skip_space());
      if (i_ >= s_.size()) break;
      Token t = VIDU_TRY(next());
      out.push_back(t);
    }
    out.push_back(Token{Tok::Eof, Kw::None, static_cast<uint32_t>(s_.size()), 0});
    return out;
  }

 private:
  ParserError err(size_t at, std::string_view what) const {
    return ParserError{ParserError::Kind::Tokenizer,
                       fmt::format("{} at {}", what, describe_position(s_, at))};
  }

  Result<void, ParserError> skip_space() {
    while (i_ < s_.size()) {
      unsigned char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
      } else if (c == '-' && i_ + 1 < s_.size() && s_[i_ + 1] == '-') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        size_t start = i_;
        size_t end = s_.find("*/", i_ + 2);
        if (end == std::string_view::npos) return Err{err(start, "unterminated block comment")};
        i_ = end + 2;
      } else {
        break;
      }
    }
    return {};
  }

  // Call it only after the cursor has passed the token, since the length is i_ - start.
  Token make(Tok k, size_t start, Kw kw = Kw::None) {
    return Token{k, kw, static_cast<uint32_t>(start), static_cast<uint32_t>(i_ - start)};
  }

  // Scans a quoted run starting at the opening quote q; doubled quotes stay
  // inside. With `backslash`, a backslash escapes the next character.
  Result<void, ParserError> scan_quoted(char q, bool backslash, std::string_view what) {
    size_t start = i_;
    ++i_;
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (backslash && c == '\\') {
        // A backslash as the last byte takes the cursor past the end; the loop then stops and the
        // run is reported as unterminated.
        i_ += 2;
        continue;
      }
      if (c == q) {
        // The pair is stepped over as a unit, so 'it''s' stays one token; unquote_token later
        // reduces the pair to one quote.
        if (i_ + 1 < s_.size() && s_[i_ + 1] == q) {
          i_ += 2;
          continue;
        }
        ++i_;
        return {};
      }
      ++i_;
    }
    return Err{err(start, fmt::format("unterminated {}", what))};
  }

  // Needs the cursor on a byte that is neither blank nor the start of a comment. The order of the
  // tests matters: prefixed literals come before words, or E'x' would split into a word and a
  // string, and numbers come before the switch, or .5 would start with a Dot.
  Result<Token, ParserError> next() {
    size_t start = i_;
    unsigned char c = s_[i_];
    // Gives 0 past the end, which equals none of the characters tested for, so callers need no
    // length check.
    auto peek = [&](size_t k) -> unsigned char { return i_ + k < s_.size() ? s_[i_ + k] : 0; };

    // Prefixed string literals: E'..', N'..', X'..', B'..', U&'..'.
    if ((c == 'E' || c == 'e') && peek(1) == '\'') {
      // Only the cursor moves to the quote; start stays on the prefix, so the token includes it
      // and unquote_token has to drop it.
      ++i_;
      VIDU_TRY(scan_quoted('\'', true, "string literal"));
      return make(Tok::EString, start);
    }
    if ((c == 'N' || c == 'n' || c == 'X' || c == 'x' || c == 'B' || c == 'b') && peek(1) == '\'') {
      ++i_;
      VIDU_TRY(scan_quoted('\'', false, "string literal"));
      Tok k = (c == 'N' || c == 'n') ? Tok::NString : (c == 'X' || c == 'x') ? Tok::XString : Tok::BString;
      return make(k, start);
    }
    if ((c == 'U' || c == 'u') && peek(1) == '&' && peek(2) == '\'') {
      i_ += 2;
      VIDU_TRY(scan_quoted('\'', false, "string literal"));
      return make(Tok::UString, start);
    }
    if (is_ident_start(c)) {
      ++i_;
      while (i_ < s_.size() && is_ident_char(static_cast<unsigned char>(s_[i_]))) ++i_;
      return make(Tok::Word, start, lookup_keyword(s_.substr(start, i_ - start)));
    }
    if (is_digit(c) || (c == '.' && is_digit(peek(1)))) {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      // A dot followed by another dot is left alone: 1..2 gives 1, two Dots and 2, whereas 1.5 and
      // 1. are single numbers.
      if (i_ < s_.size() && s_[i_] == '.' && !(i_ + 1 < s_.size() && s_[i_ + 1] == '.')) {
        ++i_;
        while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      }
      // The exponent is tried with j and taken only if a digit follows. 1e+5 is one Number, but
      // 1e+ gives the Number 1, the Word e and the Op +.
      if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        size_t j = i_ + 1;
        if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
        if (j < s_.size() && is_digit(s_[j])) {
          i_ = j;
          while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
        }
      }
      return make(Tok::Number, start);
    }
    switch (c) {
      case '\'':
        VIDU_TRY(scan_quoted('\'', false, "string literal"));
        // Continued parts join the token; unquote_token joins their contents.
        for (size_t q = continuation_quote(s_, i_); q != std::string_view::npos; q = continuation_quote(s_, i_)) {
          // The token grows over the gap, line breaks and comments included, up to the end of the
          // next part.
          i_ = q;
          VIDU_TRY(scan_quoted('\'', false, "string literal"));
        }
        return make(Tok::String, start);
      case '"': VIDU_TRY(scan_quoted('"', false, "quoted identifier")); return make(Tok::QuotedIdent, start);
      case '`':
        if (d_ == Dialect::Generic) {
          VIDU_TRY(scan_quoted('`', false, "quoted identifier"));
          return make(Tok::QuotedIdent, start);
        }
        // In the other dialect the backquote goes on to the operator scan below, where is_op_char
        // accepts it.
        break;
      case '$': {
        size_t j = i_ + 1;
        // Digits are tested first, so a dollar-quote tag cannot begin with one: $1 is always a
        // placeholder.
        if (j < s_.size() && is_digit(s_[j])) {
          while (j < s_.size() && is_digit(s_[j])) ++j;
          i_ = j;
          return make(Tok::Placeholder, start);
        }
        while (j < s_.size() && (is_ident_start(s_[j]) || is_digit(s_[j]))) ++j;
        if (j < s_.size() && s_[j] == '$') {
          // The tag keeps both dollar signs, as in $fn$ or the bare $$, so only the same complete
          // tag closes the string. Text between them is not examined.
          std::string_view tag = s_.substr(i_, j + 1 - i_);
          size_t end = s_.find(tag, j + 1);
          if (end == std::string_view::npos) return Err{err(start, "unterminated dollar-quoted string")};
          i_ = end + tag.size();
          return make(Tok::DollarString, start);
        }
        i_ = j;
        return make(Tok::Placeholder, start);
      }
      case '(': ++i_; return make(Tok::LParen, start);
      case ')': ++i_; return make(Tok::RParen, start);
      case '[': ++i_; return make(Tok::LBracket, start);
      case ']': ++i_; return make(Tok::RBracket, start);
      case '{': ++i_; return make(Tok::LBrace, start);
      case '}': ++i_; return make(Tok::RBrace, start);
      case ',': ++i_; return make(Tok::Comma, start);
      case ';': ++i_; return make(Tok::Semicolon, start);
      case '.': ++i_; return make(Tok::Dot, start);
      case ':':
        if (peek(1) == ':') {
          i_ += 2;
          return make(Tok::DoubleColon, start);
        }
        if (peek(1) == '=') {
          i_ += 2;
          return make(Tok::ColonEquals, start);
        }
        ++i_;
        return make(Tok::Colon, start);
      default: break;
    }
    if (is_op_char(c)) {
      size_t j = i_;
      while (j < s_.size() && is_op_char(static_cast<unsigned char>(s_[j]))) {
        // A comment may directly follow an operator: in "=--x" the operator is "=" and the rest is
        // left to skip_space. The test on j keeps at least one character in the token.
        if (j > i_ && ((s_[j] == '-' && j + 1 < s_.size() && s_[j + 1] == '-') ||
                       (s_[j] == '/' && j + 1 < s_.size() && s_[j + 1] == '*')))
          break;
        ++j;
      }
      // A multi-character operator may end in + or - only when it holds one of
      // the characters ~ ! @ # % ^ & | ` ? (so that a<-1 reads as a < -1).
      if (j - i_ > 1 && (s_[j - 1] == '+' || s_[j - 1] == '-')) {
        bool special = false;
        for (size_t k = i_; k < j; ++k) {
          char x = s_[k];
          if (x == '~' || x == '!' || x == '@' || x == '#' || x == '%' || x == '^' || x == '&' || x == '|' ||
              x == '`' || x == '?')
            special = true;
        }
        if (!special) {
          while (j - i_ > 1 && (s_[j - 1] == '+' || s_[j - 1] == '-')) --j;
        }
      }
      i_ = j;
      return make(Tok::Op, start);
    }
    return Err{err(start, fmt::format("unexpected character '{}'", s_.substr(start, utf8_len(c))))};
  }

  // Depends on the dialect through the backquote alone.
  bool is_op_char(unsigned char c) const {
    switch (c) {
      case '+':
      case '-':
      case '*':
      case '/':
      case '<':
      case '>':
      case '=':
      case '~':
      case '!':
      case '@':
      case '#':
      case '%':
      case '^':
      case '&':
      case '|':
      case '?': return true;
      case '`': return d_ == Dialect::Reduvez;
      default: return false;
    }
  }

  size_t utf8_len(unsigned char c) const {
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    return std::min(n, s_.size() - i_);
  }

  std::string_view s_;
  Dialect d_;
  // The next unread byte.
  size_t i_ = 0;
};

}  // namespace

Result<std::vector<Token>, ParserError> tokenize(std::string_view source, Dialect dialect) {
  // Must precede the run: token offsets and lengths are 32 bits wide and the lexer narrows to them
  // without checking.
  if (source.size() >= UINT32_MAX) return Err{ParserError{ParserError::Kind::Tokenizer, "SQL text too long"}};
  return Lexer(source, dialect).run();
}

// The source must be the text the token was cut from. Backslash sequences of an E'..' token come
// out as written, not decoded.
std::string unquote_token(std::string_view source, const Token& t) {
  std::string_view raw = source.substr(t.offset, t.len);
  // Number of prefix bytes in front of the opening quote: 1 for E'..', 2 for U&'..'.
  size_t open = 0;
  switch (t.kind) {
    case Tok::EString:
    case Tok::NString:
    case Tok::XString:
    case Tok::BString: open = 1; break;
    case Tok::UString: open = 2; break;
    default: break;
  }
  raw.remove_prefix(open);
  // Keeps the subtractions of 2 below from wrapping around.
  if (raw.size() < 2) return std::string(raw);
  const char q = raw.front();
  std::string out;
  out.reserve(raw.size() - 2);
  if (t.kind != Tok::String) {
    // One quoted run (a backslash-escaped quote of an E'..' run stays in).
    std::string_view body = raw.substr(1, raw.size() - 2);
    for (size_t i = 0; i < body.size(); ++i) {
      out.push_back(body[i]);
      // The first quote of a pair has just been copied; this steps over the second.
      if (body[i] == q && i + 1 < body.size() && body[i + 1] == q) ++i;
    }
    return out;
  }
  // A string constant: one or more parts, each from its opening quote to its
  // closing quote (continued constants).
  size_t i = 1;
  // For 'ab', a line break and 'c''d', the loop copies ab, jumps from the closing quote to the c,
  // turns the pair into one quote and copies d, giving abc'd.
  while (i < raw.size()) {
    if (raw[i] != q) {
      out.push_back(raw[i++]);
    } else if (i + 1 < raw.size() && raw[i + 1] == q) {
      out.push_back(q);
      i += 2;
    } else {
      // The view ends with the token, so after the last closing quote no part is found and the
      // loop stops.
      const size_t next = continuation_quote(raw, i + 1);
      if (next == std::string_view::npos) break;
      i = next + 1;
    }
  }
  return out;
}

}  // namespace viduvurar::sql::parser
