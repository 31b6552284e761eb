/*
 * Puts bold tags around the words of a document that a text-search query asks for and leaves all
 * other text as it was. eval_ts_headline checks the SQL arguments and settles the configuration;
 * build_headline then decodes the query, gathers its non-negated lexemes and walks the document's
 * word segments once, left to right. Unmarked text is copied only when a marked word is reached,
 * and the rest at the end.
 */
#include <fmt/format.h>

#include "sql/fts/functions.hpp"
#include "sql/fts/tokenizer.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/limits.hpp"

namespace viduvurar::sql {
namespace {

// The lexemes under an even number of Not nodes, left to right.
void collect_positive_lexemes(const TsQueryNode& n, bool positive, std::vector<std::string_view>& out) {
  // Each Not flips the flag, so !(a & !b) skips a and yields b.
  switch (n.kind) {
    case TsQueryNode::Kind::Lexeme:
      if (positive) out.push_back(n.text);
      return;
    case TsQueryNode::Kind::Not: collect_positive_lexemes(*n.left, !positive, out); return;
    default:
      collect_positive_lexemes(*n.left, positive, out);
      collect_positive_lexemes(*n.right, positive, out);
  }
}

}  // namespace

Result<std::string, SqlError> build_headline(std::uint8_t config, std::string_view document, std::string_view query,
                                             InterruptContext* ctx) {
  if (ctx) VIDU_TRY(ctx->poll());
  const auto tree = VIDU_TRY(decode_tsquery_checked(query, ctx));
  std::vector<std::string_view> positive;
  collect_positive_lexemes(*tree, true, positive);
  std::string out;
  out.reserve(document.size() + 16);
  std::size_t copied = 0;
  const std::vector<TextSegment> segments = word_segments(document);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (ctx && i % 256 == 0) VIDU_TRY(ctx->poll());
    if (positive.empty()) continue;
    const std::string_view word = document.substr(segments[i].begin, segments[i].end - segments[i].begin);
    const std::string lowered = lower_case_text(word);
    const std::optional<std::string> lexeme = normalize_lexeme(config, lowered);
    // A word without a lexeme stays unmarked even if the query holds it literally, because the
    // test against the lower-cased form comes later.
    if (!lexeme) continue;
    bool marked = false;
    for (std::string_view p : positive)
      if (p == *lexeme || p == lowered) {
        marked = true;
        break;
      }
    if (!marked) continue;
    // Each marked word adds seven bytes of markers: the whole is bounded as
    // it grows, the rest of the document counted in.
    VIDU_TRY(check_built_size("ts_headline", std::uint64_t{out.size()} + (segments[i].begin - copied) + 7 +
                                                 (document.size() - segments[i].begin)));
    // For "a Cat sat" and the query lexeme cat, this copies "a ", the tagged word follows,
    // `copied` becomes 5 and the tail adds " sat": 16 bytes, the 0 + 2 + 7 + 7 that the size check
    // summed.
    out.append(document.substr(copied, segments[i].begin - copied));
    out += "<b>";
    out.append(word);
    out += "</b>";
    copied = segments[i].end;
  }
  out.append(document.substr(copied));
  if (ctx) VIDU_TRY(ctx->poll());
  return out;
}

Result<Value, SqlError> eval_ts_headline(std::span<const Value> args, InterruptContext* ctx) {
  if (args.size() < 2 || args.size() > 4) return Err{SqlError::invalid_value("ts_headline requires 2 to 4 arguments")};
  // NULL is tested before types, so a NULL beside a wrongly typed argument gives NULL, not an
  // error.
  for (const Value& v : args)
    if (v.is_null()) return Value::null();
  std::uint8_t config = 1;
  std::size_t at = 0;
  if (args.size() >= 3) {
    if (!args[0].is(ValueTag::Text))
      return Err{SqlError::type_mismatch("TEXT (config)", fmt_data_type(type_of(args[0])))};
    config = VIDU_TRY(resolve_text_search_config(args[0].bytes_unchecked()));
    at = 1;
  }
  if (!args[at].is(ValueTag::Text)) return Err{SqlError::type_mismatch("TEXT", "non-text")};
  if (!args[at + 1].is(ValueTag::TsQuery)) return Err{SqlError::type_mismatch("TSQUERY", "non-tsquery")};
  std::string text = VIDU_TRY(build_headline(config, args[at].bytes_unchecked(), args[at + 1].bytes_unchecked(), ctx));
  return Value::text(text);
}

}  // namespace viduvurar::sql
