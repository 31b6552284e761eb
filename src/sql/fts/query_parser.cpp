/*
 * Turns query text into an encoded TSQUERY value in three stages: a recursive-descent parser
 * builds a tree, a second pass rewrites its lexemes under a configuration, and the result is
 * encoded. Each grammar level calls the next tighter one and folds its operands to the left, while
 * all levels share one cursor, one step counter and one node counter. The first error ends the
 * work and travels up through VIDU_TRY.
 */
#include "sql/fts/query_parser.hpp"

#include <fmt/format.h>
#include <unicode/utf8.h>

#include <charconv>

#include "sql/fts/tokenizer.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

using Kind = TsQueryNode::Kind;
using NodePtr = std::unique_ptr<TsQueryNode>;

// A subtree with its height, carried along so that build can check the depth limit without walking
// the tree again.
struct Parsed {
  NodePtr node;
  std::uint32_t depth = 1;
};
using ParseResult = Result<Parsed, SqlError>;

constexpr std::uint32_t kMaxNesting = 64;
constexpr std::uint32_t kMaxChainOperators = 64;

bool is_query_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

class Parser {
 public:
  Parser(std::string_view text, InterruptContext* ctx) : text_(text), ctx_(ctx) {}

  // or_expr stops at the first character it cannot use, so leftovers have to be checked here: "a)
  // b" parses "a" and then fails on ") b".
  ParseResult query() {
    Parsed p = VIDU_TRY(or_expr());
    VIDU_TRY(skip_ws());
    if (pos_ < text_.size())
      return Err{SqlError::invalid_value(fmt::format("unexpected trailing input in tsquery: {}", text_.substr(pos_)))};
    return p;
  }

 private:
  // Polls on the first call and then once per 256 steps, which keeps cancellation checks cheap on
  // long input.
  Result<void, SqlError> step() {
    if (steps_ % 256 == 0 && ctx_) VIDU_TRY(ctx_->poll());
    ++steps_;
    return {};
  }
  Result<void, SqlError> skip_ws() {
    while (pos_ < text_.size() && is_query_space(text_[pos_])) {
      VIDU_TRY(step());
      ++pos_;
    }
    return {};
  }
  // Leaves and operators both pass through here, so nodes_ counts every node made. Parentheses
  // make no node and are held back by nesting_ instead.
  ParseResult build(NodePtr node, std::uint32_t depth) {
    VIDU_TRY(step());
    ++nodes_;
    if (nodes_ > kTsQueryMaxNodes || depth > kTsQueryMaxDepth) return Err{tsquery_complexity_error()};
    return Parsed{std::move(node), depth};
  }
  ParseResult combine(Kind kind, Parsed left, Parsed right, std::uint16_t distance = 0) {
    const std::uint32_t depth = std::max(left.depth, right.depth) + 1;
    return build(make_operator_node(kind, std::move(left.node), std::move(right.node), distance), depth);
  }

  ParseResult or_expr() {
    Parsed left = VIDU_TRY(and_expr());
    // ops numbers the operator being read, so the 64th "|" of a chain is refused. The check
    // follows the parsing of the right operand, so a syntax error in that operand is reported
    // first. The "&" and phrase loops work the same way.
    for (std::uint32_t ops = 1;; ++ops) {
      VIDU_TRY(skip_ws());
      if (pos_ >= text_.size() || text_[pos_] != '|') return left;
      ++pos_;
      Parsed right = VIDU_TRY(and_expr());
      if (ops >= kMaxChainOperators) return Err{tsquery_complexity_error()};
      left = VIDU_TRY(combine(Kind::Or, std::move(left), std::move(right)));
    }
  }
  ParseResult and_expr() {
    Parsed left = VIDU_TRY(unary());
    for (std::uint32_t ops = 1;; ++ops) {
      VIDU_TRY(skip_ws());
      if (pos_ >= text_.size() || text_[pos_] != '&') return left;
      ++pos_;
      Parsed right = VIDU_TRY(unary());
      if (ops >= kMaxChainOperators) return Err{tsquery_complexity_error()};
      left = VIDU_TRY(combine(Kind::And, std::move(left), std::move(right)));
    }
  }
  ParseResult unary() {
    VIDU_TRY(skip_ws());
    if (pos_ < text_.size() && text_[pos_] == '!') {
      ++pos_;
      VIDU_TRY(step());
      // Checked before recursing, since each "!" adds a stack frame before any node is built. The
      // counter is shared with open parentheses; an error may leave it raised, because the parse
      // ends there.
      if (nesting_ >= kMaxNesting) return Err{tsquery_complexity_error()};
      ++nesting_;
      Parsed child = VIDU_TRY(unary());
      --nesting_;
      const std::uint32_t depth = child.depth + 1;
      return build(make_operator_node(Kind::Not, std::move(child.node)), depth);
    }
    // "!" takes a whole phrase, so "!a <-> b" negates "a <-> b", while "a <-> !b" fails because
    // operand does not accept "!".
    return phrase();
  }
  ParseResult phrase() {
    Parsed left = VIDU_TRY(operand());
    for (std::uint32_t ops = 1;; ++ops) {
      VIDU_TRY(skip_ws());
      if (pos_ >= text_.size() || text_[pos_] != '<') return left;
      ++pos_;
      const std::uint16_t distance = VIDU_TRY(phrase_operator());
      Parsed right = VIDU_TRY(operand());
      if (ops >= kMaxChainOperators) return Err{tsquery_complexity_error()};
      left = VIDU_TRY(combine(Kind::Phrase, std::move(left), std::move(right), distance));
    }
  }
  // Reads what follows the "<" that phrase has consumed, up to and including ">". Spaces inside
  // are refused, and "<->" means the same as "<1>".
  Result<std::uint16_t, SqlError> phrase_operator() {
    if (pos_ < text_.size() && text_[pos_] == '-') {
      ++pos_;
      if (pos_ >= text_.size() || text_[pos_] != '>') return Err{SqlError::invalid_value("expected '<->' phrase op")};
      ++pos_;
      return std::uint16_t{1};
    }
    if (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      const std::size_t start = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      const std::string_view digits = text_.substr(start, pos_ - start);
      std::uint16_t value = 0;
      // A value too big for 16 bits is reported by from_chars, so "<70000>" fails here, while
      // "<20000>" fits and is refused by the range test below. Leading zeros are accepted: "<007>"
      // gives 7.
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec != std::errc() || ptr != digits.data() + digits.size())
        return Err{SqlError::invalid_value(fmt::format("invalid phrase distance: {}", digits))};
      if (value == 0 || value > 16383)
        return Err{SqlError::invalid_value(fmt::format("phrase distance {} out of range 1..={}", value, 16383))};
      if (pos_ >= text_.size() || text_[pos_] != '>') return Err{SqlError::invalid_value("expected '>' after distance")};
      ++pos_;
      return value;
    }
    return Err{SqlError::invalid_value("expected distance after '<' in phrase op")};
  }
  ParseResult operand() {
    VIDU_TRY(skip_ws());
    if (pos_ < text_.size() && text_[pos_] == '(') {
      ++pos_;
      VIDU_TRY(step());
      if (nesting_ >= kMaxNesting) return Err{tsquery_complexity_error()};
      ++nesting_;
      Parsed inner = VIDU_TRY(or_expr());
      --nesting_;
      VIDU_TRY(skip_ws());
      if (pos_ >= text_.size() || text_[pos_] != ')') return Err{SqlError::invalid_value("missing closing paren")};
      ++pos_;
      return inner;
    }
    std::string lexeme;
    if (pos_ < text_.size() && text_[pos_] == '\'') {
      ++pos_;
      const std::size_t start = pos_;
      while (pos_ < text_.size() && text_[pos_] != '\'') {
        VIDU_TRY(step());
        ++pos_;
      }
      if (pos_ >= text_.size()) return Err{SqlError::invalid_value("unterminated quoted lexeme in tsquery")};
      lexeme = std::string(text_.substr(start, pos_ - start));
      ++pos_;
      if (lexeme.empty()) return Err{SqlError::invalid_value("empty lexeme in tsquery")};
    } else {
      const std::size_t start = pos_;
      while (pos_ < text_.size()) {
        std::size_t i = pos_;
        UChar32 c = 0;
        // U8_NEXT moves i past one code point and gives a negative c for malformed bytes, which
        // ends the run. pos_ follows only after the character is accepted, so it stops on the
        // first byte that does not belong.
        U8_NEXT(reinterpret_cast<const std::uint8_t*>(text_.data()), i, text_.size(), c);
        if (c < 0 || !(c == '_' || is_word_character(static_cast<std::uint32_t>(c)))) break;
        VIDU_TRY(step());
        pos_ = i;
      }
      if (pos_ == start)
        return Err{SqlError::invalid_value(fmt::format("expected lexeme at: {}", text_.substr(pos_)))};
      lexeme = std::string(text_.substr(start, pos_ - start));
    }
    if (lexeme.size() > kTsQueryMaxLexemeBytes) return Err{lexeme_too_long(lexeme.size())};
    bool prefix = false;
    std::uint8_t weights = 0;
    // No whitespace is skipped before ":", so the suffix must touch its lexeme. Letters combine as
    // bits in any order: "cat:*ab" sets prefix and weights 8 | 4 = 12.
    if (pos_ < text_.size() && text_[pos_] == ':') {
      ++pos_;
      for (; pos_ < text_.size(); ++pos_) {
        const char c = text_[pos_];
        if (c == '*') {
          prefix = true;
        } else if (c == 'A' || c == 'a') {
          weights |= 8;
        } else if (c == 'B' || c == 'b') {
          weights |= 4;
        } else if (c == 'C' || c == 'c') {
          weights |= 2;
        } else if (c == 'D' || c == 'd') {
          weights |= 1;
        } else {
          break;
        }
        VIDU_TRY(step());
      }
    }
    return build(make_lexeme_node(std::move(lexeme), prefix, weights), 1);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  InterruptContext* ctx_;
  std::uint64_t steps_ = 0;
  std::uint32_t nesting_ = 1;
  std::uint32_t nodes_ = 0;
};

// Builds a new tree and leaves the input alone. steps is passed by reference so that the poll
// interval runs over the whole tree, not per branch. A stop word is an error instead of a dropped
// node, so the tree keeps its shape.
Result<NodePtr, SqlError> normalize_node(const TsQueryNode& n, std::uint8_t config, InterruptContext* ctx,
                                         std::uint64_t& steps) {
  if (ctx && steps % 256 == 0) VIDU_TRY(ctx->poll());
  ++steps;
  if (n.kind == Kind::Lexeme) {
    if (!is_valid_utf8(n.text)) return Err{SqlError::invalid_value("tsquery lexeme has invalid UTF-8")};
    std::optional<std::string> lexeme = normalize_lexeme(config, n.text);
    if (!lexeme) return Err{SqlError::invalid_value(fmt::format("tsquery: lexeme '{}' is a stop-word", n.text))};
    // Tested again because normalising can change the length that the parser accepted.
    if (lexeme->size() > kTsQueryMaxLexemeBytes) return Err{lexeme_too_long(lexeme->size())};
    if (ctx) VIDU_TRY(ctx->poll());
    return make_lexeme_node(std::move(*lexeme), n.prefix, n.weights);
  }
  NodePtr left = VIDU_TRY(normalize_node(*n.left, config, ctx, steps));
  NodePtr right;
  if (n.right) right = VIDU_TRY(normalize_node(*n.right, config, ctx, steps));
  return make_operator_node(n.kind, std::move(left), std::move(right), n.distance);
}

}  // namespace

Result<NodePtr, SqlError> parse_tsquery(std::string_view text, InterruptContext* ctx) {
  if (ctx) VIDU_TRY(ctx->poll());
  Parser parser(text, ctx);
  Parsed p = VIDU_TRY(parser.query());
  VIDU_TRY(validate_tsquery(*p.node));
  if (ctx) VIDU_TRY(ctx->poll());
  return std::move(p.node);
}

Result<NodePtr, SqlError> normalize_tsquery(const TsQueryNode& tree, std::uint8_t config, InterruptContext* ctx) {
  std::uint64_t steps = 0;
  return normalize_node(tree, config, ctx, steps);
}

// The text is parsed in full before any lexeme is normalised, so a syntax error is reported ahead
// of a stop word: "the &" fails for its missing operand.
Result<Value, SqlError> eval_to_tsquery(std::uint8_t config, std::string_view text, InterruptContext* ctx) {
  NodePtr parsed = VIDU_TRY(parse_tsquery(text, ctx));
  NodePtr normal = VIDU_TRY(normalize_tsquery(*parsed, config, ctx));
  const std::string bytes = VIDU_TRY(encode_tsquery_checked(*normal, ctx));
  return Value::tsquery(bytes);
}

}  // namespace viduvurar::sql
