/*
 * Turns plain text into encoded TSQUERY values in three ways: an AND of its words, a phrase that
 * keeps their distances, and a web-search syntax with quotes, minus and OR. Each way tokenizes or
 * normalizes the text, drops stop words, builds a node tree and passes it to
 * encode_tsquery_checked. Lists of AND and OR operands are joined by reduce_pairwise into balanced
 * trees, while phrases form a left-leaning chain. Text that leaves no lexeme is an error, not an
 * empty query.
 */
#include "sql/fts/query_builders.hpp"

#include "common/panic.hpp"
#include "sql/fts/tokenizer.hpp"

namespace viduvurar::sql {
namespace {

using Kind = TsQueryNode::Kind;
using NodePtr = std::unique_ptr<TsQueryNode>;

SqlError empty_query() { return SqlError::invalid_value("tsquery would be empty (input had only stop-words?)"); }

bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Only tokenize_fts takes a context, so a call without one goes to tokenize_words.
Result<std::vector<FtsToken>, SqlError> tokens_of(std::uint8_t config, std::string_view text, InterruptContext* ctx) {
  if (ctx) return tokenize_fts(config, text, ctx);
  return tokenize_words(config, text);
}

}  // namespace

NodePtr make_and_node(NodePtr left, NodePtr right) {
  return make_operator_node(Kind::And, std::move(left), std::move(right));
}
NodePtr make_or_node(NodePtr left, NodePtr right) {
  return make_operator_node(Kind::Or, std::move(left), std::move(right));
}

// Joins neighbours round by round, so the operands keep their order and the depth grows with the
// logarithm of their number: 5 nodes become 3, then 2, then 1. An empty list gives a null pointer,
// which the caller must test for.
Result<NodePtr, SqlError> reduce_pairwise(std::vector<NodePtr> nodes, TsNodeCombiner combine) {
  if (nodes.empty()) return NodePtr{};
  while (nodes.size() > 1) {
    std::vector<NodePtr> next;
    next.reserve((nodes.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < nodes.size(); i += 2) next.push_back(combine(std::move(nodes[i]), std::move(nodes[i + 1])));
    // The last node of an odd round has no partner and moves up unchanged.
    if (nodes.size() % 2) next.push_back(std::move(nodes.back()));
    nodes = std::move(next);
  }
  VIDU_ASSERT(nodes.front() != nullptr, "non-empty query reduction");
  VIDU_TRY(validate_tsquery(*nodes.front()));
  return std::move(nodes.front());
}

Result<NodePtr, SqlError> build_and_query(std::vector<std::string> lexemes) {
  if (lexemes.empty()) return Err{empty_query()};
  std::vector<NodePtr> nodes;
  nodes.reserve(lexemes.size());
  for (std::string& l : lexemes) nodes.push_back(make_lexeme_node(std::move(l)));
  NodePtr root = VIDU_TRY(reduce_pairwise(std::move(nodes), make_and_node));
  if (!root) return Err{empty_query()};
  return root;
}

Result<Value, SqlError> text_to_tsquery(std::uint8_t config, std::string_view text, InterruptContext* ctx) {
  std::vector<FtsToken> tokens = VIDU_TRY(tokens_of(config, text, ctx));
  std::vector<std::string> lexemes;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (ctx && i % 256 == 0) VIDU_TRY(ctx->poll());
    // The text is moved out of the token, so the tokens must not be read for their words after
    // this loop.
    if (!tokens[i].is_stop_word && !tokens[i].text.empty()) lexemes.push_back(std::move(tokens[i].text));
  }
  if (ctx) VIDU_TRY(ctx->poll());
  NodePtr root = VIDU_TRY(build_and_query(std::move(lexemes)));
  const std::string bytes = VIDU_TRY(encode_tsquery_checked(*root, ctx));
  return Value::tsquery(bytes);
}

namespace {

Result<NodePtr, SqlError> phrase_tree(std::uint8_t config, std::string_view text, InterruptContext* ctx) {
  std::vector<FtsToken> tokens = VIDU_TRY(tokens_of(config, text, ctx));
  // These pointers refer into tokens, which must not grow or be reassigned while they are in use.
  std::vector<FtsToken*> kept;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (ctx && i % 256 == 0) VIDU_TRY(ctx->poll());
    if (!tokens[i].is_stop_word && !tokens[i].text.empty()) kept.push_back(&tokens[i]);
  }
  if (kept.empty()) return Err{empty_query()};
  // Each further lexeme adds a level to the chain, so the number of kept tokens bounds its depth
  // and is checked before a node is built.
  if (kept.size() > kTsQueryMaxDepth) return Err{tsquery_complexity_error()};
  NodePtr tree = make_lexeme_node(std::move(kept[0]->text));
  for (std::size_t i = 1; i < kept.size(); ++i) {
    // A dropped stop word still uses up a position, so the distance spans it: lexemes at 1, 3 and
    // 4 give a <2> b <1> c. Two words at the saturated position 16,384 differ by 0 and are taken
    // as adjacent. Moving a token's text leaves its position readable.
    const int diff = static_cast<int>(kept[i]->position) - static_cast<int>(kept[i - 1]->position);
    tree = make_operator_node(Kind::Phrase, std::move(tree), make_lexeme_node(std::move(kept[i]->text)), diff > 0 ? static_cast<std::uint16_t>(diff) : 1);
  }
  if (ctx) VIDU_TRY(ctx->poll());
  return tree;
}

}  // namespace

// A text with a single kept word gives a plain lexeme node, with no phrase operator.
Result<Value, SqlError> eval_phraseto_tsquery(std::uint8_t config, std::string_view text, InterruptContext* ctx) {
  NodePtr tree = VIDU_TRY(phrase_tree(config, text, ctx));
  const std::string bytes = VIDU_TRY(encode_tsquery_checked(*tree, ctx));
  return Value::tsquery(bytes);
}

// Scans the text item by item. Operands gather in group; OR joins them by AND into one entry of
// finished, and the end of the text joins those entries by OR. So cat "big dog" or -fish becomes
// (cat AND big <1> dog) OR NOT fish.
Result<Value, SqlError> eval_websearch_to_tsquery(std::uint8_t config, std::string_view text, InterruptContext* ctx) {
  if (ctx) VIDU_TRY(ctx->poll());
  std::vector<NodePtr> group;
  std::vector<NodePtr> finished;
  const auto close_group = [&]() -> Result<void, SqlError> {
    // An OR that leads the text or follows another OR closes nothing, so it has no effect.
    if (group.empty()) return {};
    NodePtr g = VIDU_TRY(reduce_pairwise(std::move(group), make_and_node));
    // A moved-from vector has an unspecified content, so it is emptied before the next group uses
    // it.
    group.clear();
    finished.push_back(std::move(g));
    return {};
  };
  std::size_t pos = 0;
  std::uint64_t skipped = 0;
  while (true) {
    while (pos < text.size() && is_ws(text[pos])) {
      if (ctx && skipped % 256 == 0) VIDU_TRY(ctx->poll());
      ++skipped;
      ++pos;
    }
    if (pos >= text.size()) break;
    bool negated = false;
    if (text[pos] == '-') {
      negated = true;
      ++pos;
    }
    // A quote opens a phrase only at the start of an item or after its minus; inside a word it is
    // an ordinary character.
    if (pos < text.size() && text[pos] == '"') {
      const std::size_t start = pos + 1;
      std::size_t end = text.find('"', start);
      // An unclosed quote takes the rest of the text as its phrase.
      if (end == std::string_view::npos) end = text.size();
      pos = end < text.size() ? end + 1 : end;
      auto phrase = phrase_tree(config, text.substr(start, end - start), ctx);
      if (!phrase) {
        if (phrase.error().is_interrupted()) return Err{std::move(phrase.error())};
        continue;  // an empty phrase, or one of stop words only, adds nothing
      }
      NodePtr node = std::move(*phrase);
      if (negated) node = make_operator_node(Kind::Not, std::move(node));
      VIDU_TRY(validate_tsquery(*node));
      group.push_back(std::move(node));
      continue;
    }
    const std::size_t start = pos;
    while (pos < text.size() && !is_ws(text[pos])) ++pos;
    const std::string_view word = text.substr(start, pos - start);
    // A minus followed by whitespace, or standing last, adds nothing.
    if (word.empty()) continue;
    // The operator is recognised before normalization and in any letter case. Inside quotes the
    // same word is plain text, because the phrase branch has already taken it.
    if (word.size() == 2 && (word[0] == 'o' || word[0] == 'O') && (word[1] == 'r' || word[1] == 'R')) {
      VIDU_TRY(close_group());
      continue;
    }
    std::optional<std::string> lexeme = normalize_lexeme(config, word);
    // A word that normalizes to nothing is left out together with its minus.
    if (!lexeme) continue;
    if (ctx) VIDU_TRY(ctx->poll());
    NodePtr node = make_lexeme_node(std::move(*lexeme));
    if (negated) node = make_operator_node(Kind::Not, std::move(node));
    VIDU_TRY(validate_tsquery(*node));
    group.push_back(std::move(node));
  }
  // The last group has no OR after it and is closed here; without this call its operands would be
  // lost.
  VIDU_TRY(close_group());
  if (finished.empty()) return Err{empty_query()};
  NodePtr root = VIDU_TRY(reduce_pairwise(std::move(finished), make_or_node));
  if (ctx) VIDU_TRY(ctx->poll());
  const std::string bytes = VIDU_TRY(encode_tsquery_checked(*root, ctx));
  return Value::tsquery(bytes);
}

}  // namespace viduvurar::sql
