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
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

using sql::SqlError;
namespace ps = sql::parser;

bool plain_identifier(std::string_view name) {
  if (name.empty() || !(name[0] == '_' || (name[0] >= 'a' && name[0] <= 'z'))) return false;
  for (char ch : name)
    if (!(ch == '_' || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))) return false;
  return ps::lookup_keyword(name) == ps::Kw::None;
}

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

std::vector<std::string> referenced(const sql::Expr& e) {
  std::vector<std::string> names;
  catalog::collect_referenced_column_names(e, names);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

Result<std::optional<RenamedExpr>, SqlError> rename_column_in_expr(std::string_view text, std::string_view old_name,
                                                                   std::string_view new_name) {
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
    if (t.kind != ps::Tok::Word && t.kind != ps::Tok::QuotedIdent) continue;
    const std::string_view raw = text.substr(t.offset, t.len);
    const std::string value = t.kind == ps::Tok::Word ? sql::ascii_lower(raw)
                                                      : sql::ascii_lower(ps::unquote_token(text, t));
    if (value != old_name || !denotes_column(toks, i)) continue;
    out.append(text.substr(copied, t.offset - copied));
    out += replacement;
    copied = t.offset + t.len;
    changed = true;
  }
  if (!changed) return std::optional<RenamedExpr>();
  out.append(text.substr(copied));
  auto reparsed = ps::parse_expression(out, ps::Dialect::Reduvez);
  if (!reparsed.ok()) return Err{SqlError::parse(reparsed.error().message)};
  RenamedExpr result{ps::to_sql(*reparsed), sql::Expr()};
  result.expr = VIDU_TRY(catalog::parse_stored_expr(result.sql));
  const sql::Expr before = VIDU_TRY(catalog::parse_stored_expr(text));
  std::vector<std::string> expected = referenced(before);
  for (std::string& n : expected)
    if (n == old_name) n = std::string(new_name);
  std::sort(expected.begin(), expected.end());
  if (referenced(result.expr) != expected)
    return Err{SqlError::unsupported(
        fmt::format("cannot rename column '{}' inside the stored expression '{}'", old_name, text))};
  return std::optional<RenamedExpr>(std::move(result));
}

}  // namespace viduvurar::exec
