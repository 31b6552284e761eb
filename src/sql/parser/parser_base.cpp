// The parser's shared reading helpers: keyword and token expectations, error
// positions, identifiers, object names, aliases, expression lists and ORDER
// BY items.
#include <fmt/format.h>

#include "sql/parser/parser_impl.hpp"

namespace viduvurar::sql::parser::detail {

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// Describes the current token, so it must be called before the offending token is consumed. The
// found text is cut at 40 bytes to keep a long literal from swamping the message.
ParserError Parser::expected(std::string_view what) const {
  const Token& t = peek();
  std::string found;
  if (t.kind == Tok::Eof) {
    found = "end of input";
  } else {
    std::string_view s = text(t);
    if (s.size() > 40) s = s.substr(0, 40);
    found = fmt::format("'{}'", s);
  }
  return ParserError{ParserError::Kind::Parser, fmt::format("expected {}, found {} at {}", what, found,
                                                            describe_position(src_, t.offset))};
}

std::optional<std::string> Parser::hint_after(size_t at) const {
  if (at + 1 >= toks_.size()) return std::nullopt;
  const Token& a = toks_[at];
  std::string_view gap = src_.substr(a.offset + a.len, toks_[at + 1].offset - (a.offset + a.len));
  size_t open = gap.find("/*+");
  if (open == std::string_view::npos) return std::nullopt;
  size_t close = gap.find("*/", open + 3);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(gap.substr(open, close + 2 - open));
}

std::string Parser::capture_tokens() {
  std::string out;
  int depth = 0;
  // A closing parenthesis stops the capture only at depth 0, where it belongs to the caller, and
  // is left unread. Tokens are joined by single spaces, so "f(a)" comes back as "f ( a )".
  while (!is(Tok::Eof) && !is(Tok::Semicolon) && !(depth == 0 && is(Tok::RParen))) {
    if (is(Tok::LParen)) ++depth;
    if (is(Tok::RParen)) --depth;
    if (!out.empty()) out += ' ';
    out += text(next());
  }
  return out;
}

ParserError Parser::error_here(std::string_view message) const {
  return ParserError{ParserError::Kind::Parser,
                     fmt::format("{} at {}", message, describe_position(src_, peek().offset))};
}

PResult<void> Parser::expect_kw(Kw k) {
  if (!eat_kw(k)) return Err{expected(keyword_text(k))};
  return {};
}

PResult<void> Parser::expect(Tok k, std::string_view what) {
  if (!eat(k)) return Err{expected(what)};
  return {};
}

Ident Parser::ident_of(const Token& t) const {
  if (t.kind == Tok::QuotedIdent) {
    // The token's first source byte is its quote character; keeping it lets a quoted name be told
    // from a bare one, which carries 0.
    char q = src_[t.offset];
    return Ident{unquote_token(src_, t), q};
  }
  return Ident{std::string(text(t)), 0};
}

PResult<Ident> Parser::parse_ident() {
  if (!at_identifier()) return Err{expected("an identifier")};
  return ident_of(next());
}

PResult<Ident> Parser::parse_declared_column() {
  // Only bare words are tested, so a quoted reserved word passes.
  if (is(Tok::Word) && !reads_as_column_name(peek(), text(peek()))) {
    return Err{expected(fmt::format("a column name (a reserved word is a name only in double quotes: \"{}\")",
                                    text(peek())))};
  }
  return parse_ident();
}

PResult<ObjectName> Parser::parse_declared_relation() {
  // Only the first part of a dotted name is tested here; a part after a period may be any word.
  if (is(Tok::Word) && is_reserved_name(peek().kw)) {
    return Err{expected(
        fmt::format("a table name (a reserved word is a name only in double quotes: \"{}\")", text(peek())))};
  }
  return parse_object_name();
}

PResult<ObjectName> Parser::parse_object_name() {
  ObjectName name;
  name.push_back(VIDU_TRY(parse_ident()));
  // The period is consumed only when a name follows, so "t.*" yields t and leaves ".*" for the
  // caller.
  while (is(Tok::Dot) && (is(Tok::Word, 1) || is(Tok::QuotedIdent, 1))) {
    next();
    name.push_back(ident_of(next()));
  }
  return name;
}

PResult<std::vector<Ident>> Parser::parse_paren_ident_list() {
  VIDU_TRY(expect(Tok::LParen, "'('"));
  std::vector<Ident> out;
  // Empty parentheses give an empty list, but a comma must be followed by another name.
  if (!is(Tok::RParen)) {
    do {
      out.push_back(VIDU_TRY(parse_ident()));
    } while (eat(Tok::Comma));
  }
  VIDU_TRY(expect(Tok::RParen, "')'"));
  return out;
}

std::optional<Ident> Parser::parse_optional_alias(bool allow_implicit) {
  if (eat_kw(Kw::AS)) {
    if (at_identifier()) return ident_of(next());
    return std::nullopt;
  }
  if (!allow_implicit || at_relation_operator()) return std::nullopt;
  if (is(Tok::QuotedIdent)) return ident_of(next());
  // STRAIGHT_JOIN is not in the keyword list, so it has to be matched by its spelling or it would
  // become an alias.
  if (is(Tok::Word) && !ends_implicit_alias(peek().kw) && !is_word("STRAIGHT_JOIN")) return ident_of(next());
  return std::nullopt;
}

PResult<std::vector<Expr>> Parser::parse_expr_list() {
  std::vector<Expr> out;
  do {
    out.push_back(VIDU_TRY(parse_expr()));
  } while (eat(Tok::Comma));
  return out;
}

PResult<OrderByExpr> Parser::parse_order_by_expr() {
  OrderByExpr o;
  o.expr = VIDU_TRY(parse_expr());
  if (eat_kw(Kw::ASC))
    o.asc = true;
  else if (eat_kw(Kw::DESC))
    o.asc = false;
  if (eat_kw(Kw::NULLS)) {
    if (eat_kw(Kw::FIRST))
      o.nulls_first = true;
    else if (eat_kw(Kw::LAST))
      o.nulls_first = false;
    else
      return Err{expected("FIRST or LAST")};
  }
  // Both words are checked before either is consumed, so a WITH that starts something else stays
  // unread. FILL and STEP are matched by spelling because they are not in the keyword list.
  if (is_kw(Kw::WITH) && is_word("FILL", 1)) {
    next();
    next();
    o.with_fill = true;
    // Each bound is optional, but they are read in this order, as in "FROM 1 TO 10 STEP 2".
    if (eat_kw(Kw::FROM)) o.fill_from = VIDU_TRY(parse_expr());
    if (eat_kw(Kw::TO)) o.fill_to = VIDU_TRY(parse_expr());
    if (eat_word("STEP")) o.fill_step = VIDU_TRY(parse_expr());
  }
  return o;
}

PResult<std::vector<OrderByExpr>> Parser::parse_order_by_list() {
  std::vector<OrderByExpr> out;
  do {
    out.push_back(VIDU_TRY(parse_order_by_expr()));
  } while (eat(Tok::Comma));
  return out;
}

}  // namespace viduvurar::sql::parser::detail
