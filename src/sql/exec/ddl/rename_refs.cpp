/*
 * Renames a column in stored SQL text by swapping single tokens instead of editing a syntax tree.
 * One shared scanner walks the tokens and asks a caller-supplied test which of the name matches to
 * replace; expressions and trigger bodies differ in that test and in how the result is checked. An
 * expression is reparsed, reprinted and compared with the original by the columns it references,
 * while a body only has to parse again. An empty optional means that nothing matched, which
 * callers must tell apart from an error.
 */
#include "sql/exec/ddl/rename_refs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "sql/catalog/create_table.hpp"
#include "sql/catalog/table_record.hpp"
#include "sql/parser/parser.hpp"
#include "sql/parser/sql_printer.hpp"
#include "sql/parser/token.hpp"
#include "sql/parser/syntax_tree.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

using sql::SqlError;
namespace ps = sql::parser;

// An empty name, a leading digit, an upper-case letter, a non-ASCII byte or a keyword makes this
// false, and the name is then written quoted. For example, total_2 stays bare, while 2nd and Total
// get quotes.
bool plain_identifier(std::string_view name) {
  if (name.empty() || !(name[0] == '_' || (name[0] >= 'a' && name[0] <= 'z'))) return false;
  for (char ch : name)
    if (!(ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))) return false;
  return ps::lookup_keyword(name) == ps::Kw::None;
}

// Decides from the neighbouring tokens alone, without a parse. In t.a the t is refused because a
// dot follows, and a is accepted; in lower(a) the parenthesis rules out lower; in a::text and
// CAST(a AS text) the type name is ruled out by the token before it.
bool denotes_column(const std::vector<ps::Token>& toks, std::size_t i) {
  const ps::Tok next = i + 1 < toks.size() ? toks[i + 1].kind : ps::Tok::Eof;
  if (next == ps::Tok::LParen || next == ps::Tok::Dot) return false;
  if (i > 0) {
    const ps::Token& prev = toks[i - 1];
    if (prev.kind == ps::Tok::DoubleColon) return false;
    if (prev.kind == ps::Tok::Word && prev.kw == ps::Kw::AS) return false;
  }
  return true;
}

// Sorted so that two expressions can be compared whatever order their columns appear in.
std::vector<std::string> referenced(const sql::Expr& e) {
  std::vector<std::string> names;
  catalog::collect_referenced_column_names(e, names);
  std::sort(names.begin(), names.end());
  return names;
}

// The lower-cased name a Word or QuotedIdent token denotes; empty for any
// other token.
std::string token_name(std::string_view text, const ps::Token& t) {
  if (t.kind == ps::Tok::Word) return sql::ascii_lower(text.substr(t.offset, t.len));
  if (t.kind == ps::Tok::QuotedIdent) return sql::ascii_lower(ps::unquote_token(text, t));
  return {};
}

// `text` with every name token equal to `old_name` that `selects` accepts
// replaced by `new_name` (quoted when needed); nothing when none is.
template <class Selects>
Result<std::optional<std::string>, SqlError> replace_name_tokens(std::string_view text, std::string_view old_name,
                                                                 std::string_view new_name, Selects&& selects) {
  auto tokens = ps::tokenize(text, ps::Dialect::Reduvez);
  if (!tokens.ok()) return Err{SqlError::parse(tokens.error().message)};
  const std::vector<ps::Token>& toks = *tokens;
  std::string replacement = plain_identifier(new_name) ? std::string(new_name)
                                                       : ps::to_sql(ps::Ident{std::string(new_name), '"'});
  std::string out;
  std::size_t copied = 0;
  bool changed = false;
  for (std::size_t i = 0; i < toks.size(); ++i) {
    const ps::Token& t = toks[i];
    // Tokens that are not names yield an empty string here, so old_name must be non-empty, and it
    // must be lower-cased to match at all.
    if (token_name(text, t) != old_name || !selects(toks, i)) continue;
    // copied marks the end of the source text already emitted, so spacing and comments between
    // matches survive. Renaming a to b in "a > 0" appends nothing, then b, sets copied to 1, and
    // the final append adds " > 0".
    out.append(text.substr(copied, t.offset - copied));
    out += replacement;
    copied = t.offset + t.len;
    changed = true;
  }
  // Tracked by a flag and not by comparing texts, because text_names_column replaces a name with
  // itself.
  if (!changed) return std::optional<std::string>();
  out.append(text.substr(copied));
  return std::optional<std::string>(std::move(out));
}

}  // namespace

Result<std::optional<RenamedExpr>, SqlError> rename_column_in_expr(std::string_view text, std::string_view old_name,
                                                                   std::string_view new_name) {
  std::optional<std::string> replaced = VIDU_TRY(replace_name_tokens(text, old_name, new_name, denotes_column));
  if (!replaced) return std::optional<RenamedExpr>();
  const std::string& out = *replaced;
  auto reparsed = ps::parse_expression(out, ps::Dialect::Reduvez);
  if (!reparsed.ok()) return Err{SqlError::parse(reparsed.error().message)};
  RenamedExpr result{ps::to_sql(*reparsed), sql::Expr()};
  // The expression is built from the printed text, not from the spliced one, so the returned sql
  // and expr describe the same string.
  result.expr = VIDU_TRY(catalog::parse_stored_expr(result.sql));
  const sql::Expr before = VIDU_TRY(catalog::parse_stored_expr(text));
  std::vector<std::string> expected = referenced(before);
  // Renaming a to c in "a < b" turns the sorted list a, b into c, b, which is out of order, hence
  // the second sort before comparing with b, c.
  for (std::string& n : expected)
    if (n == old_name) n = std::string(new_name);
  std::sort(expected.begin(), expected.end());
  if (referenced(result.expr) != expected)
    return Err{SqlError::unsupported(
        fmt::format("cannot rename column '{}' inside the stored expression '{}'", old_name, text))};
  return std::optional<RenamedExpr>(std::move(result));
}

Result<std::optional<std::string>, SqlError> rename_row_refs_in_body(std::string_view body_sql,
                                                                    std::string_view old_name,
                                                                    std::string_view new_name) {
  auto row_reference = [&](const std::vector<ps::Token>& toks, std::size_t i) {
    // The match needs a qualifier at i - 2 and a dot at i - 1, so in NEW.a the earliest possible
    // index is 2.
    if (i < 2 || toks[i - 1].kind != ps::Tok::Dot) return false;
    // A further dot before the qualifier, as in x.new.a, means new is itself qualified and is not
    // the trigger row.
    if (i >= 3 && toks[i - 3].kind == ps::Tok::Dot) return false;
    const ps::Tok next = i + 1 < toks.size() ? toks[i + 1].kind : ps::Tok::Eof;
    if (next == ps::Tok::LParen || next == ps::Tok::Dot) return false;
    const std::string row = token_name(body_sql, toks[i - 2]);
    return row == "new" || row == "old";
  };
  std::optional<std::string> replaced = VIDU_TRY(replace_name_tokens(body_sql, old_name, new_name, row_reference));
  // The parse result is discarded; the call only turns a body that no longer parses into an error.
  if (replaced) VIDU_TRY(sql::parse_script(*replaced, true));
  return replaced;
}

Result<bool, SqlError> text_names_column(std::string_view text, std::string_view name) {
  std::optional<std::string> replaced = VIDU_TRY(replace_name_tokens(text, name, name, denotes_column));
  return replaced.has_value();
}

}  // namespace viduvurar::exec
