/*
 * Evaluates the SQL functions strip, setweight, numnode and ts_lexize. Each checks its argument
 * count, then NULLs, then types, so a NULL argument gives NULL even beside one of the wrong type.
 * strip and setweight both go through rebuild, which reads the old vector entry by entry into a
 * LexemeMap and encodes that map anew. numnode decodes its query and counts the nodes, and
 * ts_lexize runs one word through the normalizer of the chosen configuration.
 */
#include <fmt/format.h>

#include <unordered_set>

#include "sql/fts/functions.hpp"
#include "sql/fts/lexeme_map.hpp"
#include "sql/fts/tokenizer.hpp"
#include "sql/fts/tsquery.hpp"

namespace viduvurar::sql {
namespace {

std::string argument_type_label(const Value& v) { return fmt_data_type(type_of(v)); }

SqlError count_error(std::string_view name, int expected, std::size_t got) {
  return SqlError::invalid_value(fmt::format("{} requires {} argument(s), got {}", name, expected, got));
}

// Re-adds every entry into `map`: positions with `code` when `reweight`
// says so for the lexeme, else with their own weight. Polls per 256 entries.
template <typename Reweight>
Result<Value, SqlError> rebuild(std::string_view vector, InterruptContext* ctx, bool keep_positions,
                                Reweight reweight) {
  if (ctx) VIDU_TRY(ctx->poll());
  auto reader = VIDU_TRY(TsVectorReader::open(vector));
  LexemeMap map;
  TsVectorEntry e;
  for (std::size_t i = 0;; ++i) {
    if (ctx && i % 256 == 0) VIDU_TRY(ctx->poll());
    if (!VIDU_TRY(reader.next(e))) break;
    // An entry without positions has to be added by lexeme alone: the position loop below would
    // run zero times and the lexeme would vanish from the result.
    if (!keep_positions || e.positions.empty()) {
      VIDU_TRY(add_lexeme(map, e.lexeme));
      continue;
    }
    // Asked once per lexeme, so all positions of an entry are treated alike. An empty answer keeps
    // each position's own weight.
    const std::optional<std::uint8_t> code = reweight(e.lexeme);
    // The top two bits of a word are the weight and the rest the position: 0xC005 is position 5
    // with weight 3 (A). With a code of 1 it is added as position 5 with weight 1 (C).
    for (std::uint16_t w : e.positions)
      VIDU_TRY(add_lexeme_position(map, e.lexeme, w & kTsPositionMask,
                                   code ? *code : static_cast<std::uint8_t>(w >> 14)));
  }
  if (ctx) VIDU_TRY(ctx->poll());
  const std::string bytes = ctx ? VIDU_TRY(build_tsvector_from_map(map, ctx)) : encode_tsvector(map);
  return Value::tsvector(bytes);
}

}  // namespace

Result<Value, SqlError> eval_strip(std::span<const Value> args, InterruptContext* ctx) {
  if (args.size() != 1) return Err{count_error("strip", 1, args.size())};
  if (args[0].is_null()) return Value::null();
  if (!args[0].is(ValueTag::TsVector)) return Err{SqlError::type_mismatch("TSVECTOR", argument_type_label(args[0]))};
  // The callback only satisfies the template; with keep_positions false, rebuild moves on before
  // calling it.
  return rebuild(args[0].bytes_unchecked(), ctx, false, [](std::string_view) { return std::optional<std::uint8_t>{}; });
}

Result<Value, SqlError> eval_setweight(std::span<const Value> args, InterruptContext* ctx) {
  if (args.size() != 2 && args.size() != 3) return Err{count_error("setweight", 2, args.size())};
  // This covers the optional lexeme array too: a NULL array makes the whole result NULL, whereas a
  // NULL element inside it is skipped further down.
  for (const Value& v : args)
    if (v.is_null()) return Value::null();
  if (!args[0].is(ValueTag::TsVector)) return Err{SqlError::type_mismatch("TSVECTOR", argument_type_label(args[0]))};
  if (!args[1].is(ValueTag::Text)) return Err{SqlError::type_mismatch("TEXT", argument_type_label(args[1]))};
  const std::string_view letter = args[1].bytes_unchecked();
  std::uint8_t code = 0;
  // Text that is not exactly one byte long becomes NUL and lands in the default case, so "AB" is
  // refused and not read as A.
  const char c = letter.size() == 1 ? letter[0] : '\0';
  switch (letter.size() == 1 ? c : '\0') {
    case 'A': case 'a': code = 3; break;
    case 'B': case 'b': code = 2; break;
    case 'C': case 'c': code = 1; break;
    case 'D': case 'd': code = 0; break;
    default: {
      // The message shows the first byte alone. A byte of 0x80 or more is written as the code
      // point of that number in two-byte UTF-8, which keeps the message valid text: 0xE9 becomes
      // 0xC3 0xA9. An empty string is shown as a NUL character.
      const auto first = letter.empty() ? 0u : static_cast<unsigned char>(letter[0]);
      std::string shown;
      if (first < 0x80) {
        shown.push_back(static_cast<char>(first));
      } else {
        shown.push_back(static_cast<char>(0xC0 | (first >> 6)));
        shown.push_back(static_cast<char>(0x80 | (first & 0x3F)));
      }
      return Err{SqlError::invalid_value(fmt::format("unrecognized weight: {}", shown))};
    }
  }
  if (args.size() == 2)
    return rebuild(args[0].bytes_unchecked(), ctx, true, [code](std::string_view) { return std::optional{code}; });
  if (!args[2].is(ValueTag::Array)) return Err{SqlError::type_mismatch("TEXT[]", argument_type_label(args[2]))};
  // Holds views of the array's strings, not copies, so the elements must stay alive until rebuild
  // returns. Duplicates collapse, and each lexeme of the vector costs one lookup.
  std::unordered_set<std::string_view> listed;
  const auto elements = args[2].as_array();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (ctx && i % 256 == 0) VIDU_TRY(ctx->poll());
    if (elements[i].is_null()) continue;
    if (!elements[i].is(ValueTag::Text)) return Err{SqlError::type_mismatch("TEXT[]", argument_type_label(elements[i]))};
    listed.insert(elements[i].bytes_unchecked());
  }
  // Matching is by exact bytes, with no normalization of the listed words. Unlisted lexemes keep
  // their weights, so an empty array changes none.
  return rebuild(args[0].bytes_unchecked(), ctx, true, [&](std::string_view lexeme) {
    return listed.contains(lexeme) ? std::optional{code} : std::nullopt;
  });
}

Result<Value, SqlError> eval_numnode(std::span<const Value> args, InterruptContext* ctx) {
  if (args.size() != 1) return Err{count_error("numnode", 1, args.size())};
  if (args[0].is_null()) return Value::null();
  if (!args[0].is(ValueTag::TsQuery)) return Err{SqlError::type_mismatch("TSQUERY", argument_type_label(args[0]))};
  const auto root = VIDU_TRY(decode_tsquery_checked(args[0].bytes_unchecked(), ctx));
  std::int64_t count = 0;
  // Counts operators as well as lexemes: 'a' & !'b' has 4 nodes. The stack holds plain pointers
  // into the tree that `root` owns, and a Not contributes just its left child.
  std::vector<const TsQueryNode*> stack{root.get()};
  while (!stack.empty()) {
    const TsQueryNode* n = stack.back();
    stack.pop_back();
    if (ctx && count % 256 == 0) VIDU_TRY(ctx->poll());
    ++count;
    if (n->right) stack.push_back(n->right.get());
    if (n->left) stack.push_back(n->left.get());
  }
  return Value::integer(count);
}

Result<Value, SqlError> eval_ts_lexize(std::span<const Value> args, InterruptContext* ctx) {
  if (args.size() != 2) return Err{SqlError::invalid_value("ts_lexize requires 2 arguments (config, word)")};
  if (args[0].is_null() || args[1].is_null()) return Value::null();
  if (!args[0].is(ValueTag::Text)) return Err{SqlError::type_mismatch("TEXT (config)", argument_type_label(args[0]))};
  // Resolved before the word's type is checked, so when both arguments are bad the configuration's
  // error is the one reported.
  const std::uint8_t config = VIDU_TRY(resolve_text_search_config(args[0].bytes_unchecked()));
  if (!args[1].is(ValueTag::Text)) return Err{SqlError::type_mismatch("TEXT (word)", argument_type_label(args[1]))};
  if (ctx) VIDU_TRY(ctx->poll());
  // normalize_lexeme is given no context, so the token is read right before and right after it. A
  // word that yields no lexeme gives NULL, not an empty string.
  const std::optional<std::string> lexeme = normalize_lexeme(config, args[1].bytes_unchecked());
  if (ctx) VIDU_TRY(ctx->poll());
  if (!lexeme) return Value::null();
  return Value::text(*lexeme);
}

}  // namespace viduvurar::sql
