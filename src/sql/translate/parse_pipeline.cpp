/*
 * Turns SQL text into translated Statement values. REFRESH MATERIALIZED VIEW and REINDEX are
 * recognised by hand first; other text goes through the parser, with a second dialect as fallback,
 * and then through translate_statement. Both entry points end with the same two passes, in a fixed
 * order: qualifiers are resolved, then outer aggregates are placed using them. The WITH NO DATA
 * choice of a materialized view travels beside the text, as flags from the rewrite that are put
 * back on the translated statements. The first error ends the work and is returned as an SqlError.
 */
#include "sql/translate/parse_pipeline.hpp"

#include "sql/parser/script_splitter.hpp"
#include "sql/translate/expr_sql.hpp"
#include "sql/translate/outer_aggregates.hpp"
#include "sql/translate/translate_statement.hpp"

namespace viduvurar::sql {

namespace ps = parser;

SqlError parser_error_to_sql_error(const ps::ParserError& e) {
  return SqlError::parse("sql parser error: " + e.message);
}

// When both dialects fail, the error of the first one is returned, so messages describe the
// Reduvez reading of the text and not the Generic retry.
Result<std::vector<ps::Statement>, ps::ParserError> parse_with_fallback(std::string_view text) {
  auto first = ps::parse_statements(text, ps::Dialect::Reduvez);
  if (first.ok()) return first;
  auto second = ps::parse_statements(text, ps::Dialect::Generic);
  if (second.ok()) return second;
  return first;
}

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Only the last unbroken run of semicolons goes: `v;;` becomes `v`, but `v ; ;` becomes `v ;`.
// parse_refresh therefore still has to deal with semicolons itself.
std::string_view strip_trailing_semicolons(std::string_view s) {
  s = trim(s);
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return trim(s);
}

// The tail of a REFRESH after the view's name (lower-cased, up to any
// semicolon): nothing is WITH DATA; `with data` and `with no data` in any spacing;
// anything else is none.
std::optional<bool> refresh_data_clause(std::string_view tail) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < tail.size()) {
    if (is_space(tail[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < tail.size() && !is_space(tail[end])) ++end;
    words.push_back(tail.substr(i, end - i));
    i = end;
  }
  if (words.empty()) return true;
  if (words.size() == 2 && words[0] == "with" && words[1] == "data") return true;
  if (words.size() == 3 && words[0] == "with" && words[1] == "no" && words[2] == "data") return false;
  return std::nullopt;
}

// Returns nullopt when the text does not begin with the prefix, which lets the caller try other
// parsers. Once the prefix matches, the result is a statement or an error, and the text is not
// offered to the general parser.
std::optional<Result<Statement, SqlError>> parse_refresh(std::string_view text) {
  constexpr std::string_view kPrefix = "refresh materialized view";
  std::string_view stripped = strip_trailing_semicolons(text);
  if (stripped.size() < kPrefix.size() || !ascii_iequals(stripped.substr(0, kPrefix.size()), kPrefix))
    return std::nullopt;
  // Name and tail are read from this lower-cased copy, so the view name is stored in lower case
  // and the keyword comparisons below can be exact. `rest`, `word` and `after` are views into the
  // copy, which must outlive them.
  std::string copy = ascii_lower(stripped);
  if (copy.size() <= 24 || std::string_view(copy).substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  auto no_name = [] {
    return std::optional<Result<Statement, SqlError>>(
        Err{SqlError::parse("REFRESH MATERIALIZED VIEW requires a name")});
  };
  std::string_view rest = std::string_view(copy).substr(kPrefix.size());
  while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return no_name();
  bool concurrently = false;
  // The space required at index 12 keeps a view whose name merely starts with this word, or equals
  // it, from being read as the option: `concurrently_v` stays a name.
  if (rest.size() > 12 && rest.substr(0, 12) == "concurrently" && is_space(rest[12])) {
    concurrently = true;
    rest.remove_prefix(12);
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) return no_name();
  }
  // The name ends at a space or a semicolon, but a semicolon in first place is taken into the
  // word. The stripping below then empties it, so `REFRESH MATERIALIZED VIEW ; ;` ends in the
  // missing-name error.
  size_t end = 0;
  while (end < rest.size() && !is_space(rest[end]) && (end == 0 || rest[end] != ';')) ++end;
  std::string_view word = rest.substr(0, end);
  std::string_view after = rest.substr(end);
  while (!word.empty() && (word.front() == '"' || word.front() == ';')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '"' || word.back() == ';')) word.remove_suffix(1);
  if (word.empty()) return no_name();
  // After the name only WITH [NO] DATA may stand; anything else would be
  // silently dropped, so it is refused.
  if (const std::size_t semi = after.find(';'); semi != std::string_view::npos) {
    // Past the first semicolon only spaces and more semicolons may follow; they are cut off so
    // that refresh_data_clause sees just the words before it.
    for (char c : after.substr(semi))
      if (!is_space(c) && c != ';')
        return std::optional<Result<Statement, SqlError>>(Err{SqlError::unsupported("multiple statements")});
    after = after.substr(0, semi);
  }
  const std::optional<bool> with_data = refresh_data_clause(after);
  if (!with_data)
    return std::optional<Result<Statement, SqlError>>(Err{SqlError::parse(
        "expected WITH DATA, WITH NO DATA or the end of REFRESH MATERIALIZED VIEW, found '" +
        std::string(trim(after)) + "'")});
  if (concurrently && !*with_data)
    return std::optional<Result<Statement, SqlError>>(
        Err{SqlError::unsupported("REFRESH MATERIALIZED VIEW CONCURRENTLY cannot be used WITH NO DATA")});
  return std::optional<Result<Statement, SqlError>>(
      Statement{RefreshMatviewStmt{std::string(word), concurrently, *with_data}});
}

// The byte is read as unsigned because a signed char could never reach 0x80. Bytes from there up,
// as in UTF-8 letters, count as part of a word.
bool is_word_char_at(std::string_view s, size_t i) {
  unsigned char c = s[i];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

// Same contract as parse_refresh: nullopt means the text is not a REINDEX, anything else is final.
// Here the tokenizer does the reading, so quoted and dotted names follow the parser's own rules.
std::optional<Result<Statement, SqlError>> parse_reindex(std::string_view text) {
  std::string_view t = strip_trailing_semicolons(text);
  if (t.size() < 7 || !ascii_iequals(t.substr(0, 7), "reindex")) return std::nullopt;
  // Without this check a longer word such as `reindex_all` would be taken for the keyword.
  if (t.size() > 7 && is_word_char_at(t, 7)) return std::nullopt;
  using R = std::optional<Result<Statement, SqlError>>;
  auto refused = [] {
    return R(Err{SqlError::unsupported("REINDEX [DATABASE] or REINDEX [TABLE | INDEX] name")});
  };
  auto toks_r = ps::tokenize(t, ps::Dialect::Reduvez);
  if (!toks_r.ok()) return R(Err{parser_error_to_sql_error(toks_r.error())});
  const std::vector<ps::Token>& toks = *toks_r;
  // Token 0 is the REINDEX word already matched. Every look at toks[pos] relies on the list ending
  // with Eof: pos steps over a keyword only after seeing a Word, so it cannot pass the end here.
  size_t pos = 1;
  if (toks[pos].kind == ps::Tok::LParen) return refused();
  // Schema and System are recognised only to be refused; left out, `REINDEX SCHEMA s` would be
  // read as a target named `schema` followed by stray text.
  enum class Kw { None, Table, Index, Database, Schema, System } kw = Kw::None;
  if (toks[pos].kind == ps::Tok::Word) {
    std::string_view w = t.substr(toks[pos].offset, toks[pos].len);
    if (ascii_iequals(w, "table"))
      kw = Kw::Table;
    else if (ascii_iequals(w, "index"))
      kw = Kw::Index;
    else if (ascii_iequals(w, "database"))
      kw = Kw::Database;
    else if (ascii_iequals(w, "schema"))
      kw = Kw::Schema;
    else if (ascii_iequals(w, "system"))
      kw = Kw::System;
    if (kw != Kw::None) ++pos;
  }
  if (toks[pos].kind == ps::Tok::Word &&
      ascii_iequals(t.substr(toks[pos].offset, toks[pos].len), "concurrently"))
    return refused();
  std::optional<std::string> name;
  if (toks[pos].kind != ps::Tok::Eof) {
    auto n = ps::parse_object_name_at(t, toks, pos);
    if (!n.ok()) return R(Err{parser_error_to_sql_error(n.error())});
    name = object_name_to_string(*n);
  }
  if (toks[pos].kind != ps::Tok::Eof) {
    ps::ParserError e{ps::ParserError::Kind::Parser,
                      "expected end of statement, found '" +
                          std::string(t.substr(toks[pos].offset, toks[pos].len)) + "' at " +
                          ps::describe_position(t, toks[pos].offset)};
    return R(Err{parser_error_to_sql_error(e)});
  }
  ReindexTarget target;
  if (!name) {
    // Bare `REINDEX` and `REINDEX DATABASE` both give the default-constructed target. TABLE or
    // INDEX without a name is refused, as is DATABASE with one, through the switch's default case.
    if (kw == Kw::None || kw == Kw::Database) return R(Statement{target});
    return refused();
  }
  switch (kw) {
    case Kw::Index: target = {ReindexTarget::Kind::Index, *name}; break;
    case Kw::Table: target = {ReindexTarget::Kind::Table, *name}; break;
    case Kw::None: target = {ReindexTarget::Kind::TableOrIndex, *name}; break;
    default: return refused();
  }
  return R(Statement{std::move(target)});
}

}  // namespace

std::optional<Result<Statement, SqlError>> parse_custom_statement(std::string_view text) {
  if (auto r = parse_refresh(text)) return r;
  return parse_reindex(text);
}

// Pieces are offsets into rw.text, so rw has to live through the loop. One piece may add several
// statements to `out`, which keeps script order.
Result<std::vector<Statement>, SqlError> parse_script(std::string_view text, bool lenient) {
  ps::MatviewRewrite rw = ps::rewrite_matview_syntax(text);
  std::vector<Statement> out;
  for (const ps::ScriptPiece& piece : ps::split_script(rw.text)) {
    std::string_view p = std::string_view(rw.text).substr(piece.begin, piece.end - piece.begin);
    if (auto custom = parse_custom_statement(p)) {
      out.push_back(VIDU_TRY(std::move(*custom)));
      continue;
    }
    auto parsed = parse_with_fallback(p);
    if (!parsed.ok()) return Err{parser_error_to_sql_error(parsed.error())};
    for (const ps::Statement& s : *parsed) out.push_back(VIDU_TRY(translate_statement(s)));
  }
  if (out.empty()) return Err{SqlError::parse("empty SQL")};
  // Flags are matched to CreateMatviewStmt by position: the first such statement takes flag 0, the
  // next flag 1, other kinds take none. Reordering `out` before this loop would hand flags to the
  // wrong views. A flag means NO data, hence the negation.
  size_t flag = 0;
  for (Statement& s : out) {
    if (auto* m = s.as<CreateMatviewStmt>()) {
      if (flag < rw.no_data_flags.size()) m->with_data = !rw.no_data_flags[flag++];
    }
  }
  // Runs after the whole script is translated, so a translation error in a later statement is
  // reported before a qualifier error in an earlier one.
  for (Statement& s : out) {
    VIDU_TRY(resolve_statement_qualifiers(s, lenient));
    VIDU_TRY(place_outer_aggregates(s));
  }
  return out;
}

// Whether the text mentions MATERIALIZED at all (only then can the rewrite change it).
static bool mentions_materialized(std::string_view text) {
  constexpr std::string_view kWord = "materialized";
  // Written as a sum, the bound holds for texts shorter than the word, where a subtraction would
  // wrap around. Setting bit 0x20 maps `M` to `m`, a cheap test ahead of the full comparison.
  for (size_t i = 0; i + kWord.size() <= text.size(); ++i) {
    if ((text[i] | 0x20) == 'm' && ascii_iequals(text.substr(i, kWord.size()), kWord)) return true;
  }
  return false;
}

Result<Statement, SqlError> parse_single_statement(std::string_view text, bool lenient) {
  if (auto custom = parse_custom_statement(text)) return std::move(*custom);
  // Declared outside the branch because `source` may view rw.text, which must stay alive until
  // parsing is done.
  ps::MatviewRewrite rw;
  std::string_view source = text;
  if (mentions_materialized(text)) {
    rw = ps::rewrite_matview_syntax(text);
    source = rw.text;
  }
  auto parsed = parse_with_fallback(source);
  if (!parsed.ok()) return Err{parser_error_to_sql_error(parsed.error())};
  if (parsed->empty()) return Err{SqlError::parse("empty SQL")};
  if (parsed->size() > 1) return Err{SqlError::unsupported("multiple statements")};
  Statement s = VIDU_TRY(translate_statement((*parsed)[0]));
  // The flags are empty when the rewrite was skipped; with_data then keeps what the translation
  // set.
  if (auto* m = s.as<CreateMatviewStmt>(); m && !rw.no_data_flags.empty())
    m->with_data = !rw.no_data_flags[0];
  VIDU_TRY(resolve_statement_qualifiers(s, lenient));
  VIDU_TRY(place_outer_aggregates(s));
  return s;
}

}  // namespace viduvurar::sql
