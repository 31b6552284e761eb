/*
 * Moves text-search query trees between memory, the binary form and display text. Encoding first
 * validates the whole tree, then walks it with an explicit stack; decoding recurses, passing one
 * cursor and one node count through the calls so the limits cover the whole value. Functions given
 * an InterruptContext return early with its error when the statement is cancelled, and a null
 * context turns polling off. decode_tsquery_shared adds a per-thread memory of the last decoded
 * value on top of the checked decoder.
 */
#include "sql/fts/tsquery.hpp"

#include <fmt/format.h>

#include "common/bytes.hpp"
#include <vector>

#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

SqlError complexity_error() { return tsquery_complexity_error(); }

// Appends in operand order by recursion. An Or writes its own parentheses, so And(Or(a, b), c)
// comes out as ('a' | 'b') & 'c'. On a cancelled poll `out` is left holding partial text, which
// write_tsquery_text discards by returning the error instead.
Result<void, SqlError> write_node(const TsQueryNode& n, std::string& out, InterruptContext* ctx) {
  if (ctx) VIDU_TRY(ctx->poll_counted());
  switch (n.kind) {
    case TsQueryNode::Kind::Lexeme:
      out += '\'';
      append_utf8_lossy(out, n.text);
      out += '\'';
      // The colon appears only when a suffix follows it. A prefix lexeme with weights 10 (8 + 2)
      // ends in :*AC, and one with neither prefix nor weights ends at its quote.
      if (n.prefix || n.weights) {
        out += ':';
        if (n.prefix) out += '*';
        if (n.weights & 8) out += 'A';
        if (n.weights & 4) out += 'B';
        if (n.weights & 2) out += 'C';
        if (n.weights & 1) out += 'D';
      }
      return {};
    case TsQueryNode::Kind::And:
      VIDU_TRY(write_node(*n.left, out, ctx));
      out += " & ";
      return write_node(*n.right, out, ctx);
    case TsQueryNode::Kind::Or:
      out += '(';
      VIDU_TRY(write_node(*n.left, out, ctx));
      out += " | ";
      VIDU_TRY(write_node(*n.right, out, ctx));
      out += ')';
      return {};
    case TsQueryNode::Kind::Not: out += '!'; return write_node(*n.left, out, ctx);
    case TsQueryNode::Kind::Phrase:
      VIDU_TRY(write_node(*n.left, out, ctx));
      // Distance 1 has its own spelling, <->; other distances are written as numbers, so 3 gives
      // <3>.
      if (n.distance == 1) {
        out += " <-> ";
      } else {
        fmt::format_to(std::back_inserter(out), " <{}> ", n.distance);
      }
      return write_node(*n.right, out, ctx);
  }
  return {};
}

}  // namespace

SqlError tsquery_complexity_error() {
  return SqlError::invalid_value(fmt::format("tsquery exceeds the complexity limit ({} nodes, depth {})",
                                             kTsQueryMaxNodes, kTsQueryMaxDepth));
}

std::unique_ptr<TsQueryNode> make_lexeme_node(std::string text, bool prefix, std::uint8_t weights) {
  auto n = std::make_unique<TsQueryNode>();
  n->kind = TsQueryNode::Kind::Lexeme;
  n->text = std::move(text);
  n->prefix = prefix;
  n->weights = weights;
  return n;
}

// Takes ownership of both operands and checks nothing. The encoder and the text writer dereference
// both children of And, Or and Phrase and the left child of Not, so callers must supply those.
std::unique_ptr<TsQueryNode> make_operator_node(TsQueryNode::Kind kind, std::unique_ptr<TsQueryNode> left,
                                                std::unique_ptr<TsQueryNode> right, std::uint16_t distance) {
  auto n = std::make_unique<TsQueryNode>();
  n->kind = kind;
  n->left = std::move(left);
  n->right = std::move(right);
  n->distance = distance;
  return n;
}

Result<void, SqlError> validate_tsquery(const TsQueryNode& root) {
  // Each entry carries its own depth, with the root at 1, because an explicit stack's size does
  // not tell how deep a node lies.
  std::vector<std::pair<const TsQueryNode*, std::uint32_t>> stack{{&root, 1}};
  std::uint32_t visited = 0;
  while (!stack.empty()) {
    const auto [n, depth] = stack.back();
    stack.pop_back();
    // Tested before the node is counted: the 4,096th node arrives with `visited` at 4,095 and
    // passes, the next one is refused. Depth 64 passes and 65 does not.
    if (visited >= kTsQueryMaxNodes || depth > kTsQueryMaxDepth) return Err{complexity_error()};
    ++visited;
    if (n->kind == TsQueryNode::Kind::Lexeme) {
      if (n->text.size() > kTsQueryMaxLexemeBytes)
        return Err{SqlError::invalid_value(fmt::format("FTS lexeme is {} bytes; the maximum is {}", n->text.size(),
                                                       kTsQueryMaxLexemeBytes))};
      continue;
    }
    if (n->right) stack.push_back({n->right.get(), depth + 1});
    if (n->left) stack.push_back({n->left.get(), depth + 1});
  }
  return {};
}

// Emits the nodes in pre-order, the order decode_tsquery_node reads them back. And(a, b) with
// plain lexemes becomes 13 bytes: the tag 01, then 00 01 00 61 00 00 for a and 00 01 00 62 00 00
// for b.
Result<std::string, SqlError> encode_tsquery_checked(const TsQueryNode& root, InterruptContext* ctx) {
  if (ctx) VIDU_TRY(ctx->poll());
  VIDU_TRY(validate_tsquery(root));
  std::string out;
  std::vector<const TsQueryNode*> stack{&root};
  std::uint32_t written = 0;
  const auto put16 = [&](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  while (!stack.empty()) {
    const TsQueryNode* n = stack.back();
    stack.pop_back();
    // `written` starts at 0, so the token is also read before the first node.
    if (ctx && written % 256 == 0) VIDU_TRY(ctx->poll());
    ++written;
    switch (n->kind) {
      case TsQueryNode::Kind::Lexeme:
        out.push_back(0);
        // The cast cannot lose bits, since validate_tsquery has already refused lexemes over
        // 65,535 bytes.
        put16(static_cast<std::uint16_t>(n->text.size()));
        out += n->text;
        out.push_back(static_cast<char>(n->weights));
        out.push_back(n->prefix ? 1 : 0);
        continue;
      case TsQueryNode::Kind::Not:
        out.push_back(3);
        // Not has a single operand, so it must skip the shared pushes below, which dereference
        // `right`.
        stack.push_back(n->left.get());
        continue;
      case TsQueryNode::Kind::Phrase:
        out.push_back(4);
        put16(n->distance);
        break;
      case TsQueryNode::Kind::And: out.push_back(1); break;
      case TsQueryNode::Kind::Or: out.push_back(2); break;
    }
    // The right child goes on first so that the left one is popped next and its whole subtree is
    // written before the right one starts. Swapping the pushes would exchange the operands on
    // decoding.
    stack.push_back(n->right.get());
    stack.push_back(n->left.get());
  }
  if (ctx) VIDU_TRY(ctx->poll());
  return out;
}

Result<std::string, SqlError> encode_tsquery(const TsQueryNode& root) { return encode_tsquery_checked(root, nullptr); }

// `cursor` and `count` are shared by the whole recursion, so each call starts where the previous
// subtree ended and the node limit applies to the total, while `depth` follows a single branch. On
// an error the cursor stays wherever reading stopped, and the nodes built so far are freed by
// their owners.
Result<std::unique_ptr<TsQueryNode>, SqlError> decode_tsquery_node(std::string_view bytes,
                                                                   std::size_t& cursor, std::uint32_t depth,
                                                                   std::uint32_t& count,
                                                                   InterruptContext* ctx) {
  if (ctx && ctx->token && count % 256 == 0) VIDU_TRY(ctx->poll());
  // Checked before anything is read or allocated, which also bounds the recursion on malformed
  // input, such as a long run of Not tags.
  if (depth > kTsQueryMaxDepth || count >= kTsQueryMaxNodes) return Err{complexity_error()};
  ++count;
  if (cursor >= bytes.size()) return Err{SqlError::invalid_value("truncated tsquery")};
  const auto tag = static_cast<std::uint8_t>(bytes[cursor++]);
  auto node = std::make_unique<TsQueryNode>();
  // Cannot wrap below zero: the cursor moves only after a check that the bytes it passes are
  // there.
  const auto left = [&] { return bytes.size() - cursor; };
  switch (tag) {
    case 0: {
      if (left() < 2) return Err{SqlError::invalid_value("truncated tsquery lex")};
      const std::size_t len = load_le16(bytes.data() + cursor);
      cursor += 2;
      // The extra 2 covers the weights and flags bytes, so both reads after the text need no check
      // of their own.
      if (left() < len + 2) return Err{SqlError::invalid_value("truncated tsquery lex body")};
      node->kind = TsQueryNode::Kind::Lexeme;
      node->text = std::string(bytes.substr(cursor, len));
      cursor += len;
      node->weights = static_cast<std::uint8_t>(bytes[cursor++]);
      // Just bit 0 of the flags is looked at; the other bits are ignored.
      node->prefix = (bytes[cursor++] & 1) != 0;
      return node;
    }
    case 1:
    case 2:
    case 4:
      node->kind =
          tag == 1 ? TsQueryNode::Kind::And : (tag == 2 ? TsQueryNode::Kind::Or : TsQueryNode::Kind::Phrase);
      if (tag == 4) {
        if (left() < 2) return Err{SqlError::invalid_value("truncated phrase distance")};
        node->distance = load_le16(bytes.data() + cursor);
        cursor += 2;
      }
      // The left operand must be decoded first, because the right one begins at the byte where it
      // leaves the cursor.
      node->left = VIDU_TRY(decode_tsquery_node(bytes, cursor, depth + 1, count, ctx));
      node->right = VIDU_TRY(decode_tsquery_node(bytes, cursor, depth + 1, count, ctx));
      return node;
    case 3:
      node->kind = TsQueryNode::Kind::Not;
      node->left = VIDU_TRY(decode_tsquery_node(bytes, cursor, depth + 1, count, ctx));
      return node;
    default: return Err{SqlError::invalid_value(fmt::format("unknown tsquery tag: {}", tag))};
  }
}

Result<std::unique_ptr<TsQueryNode>, SqlError> decode_tsquery_checked(std::string_view bytes,
                                                                      InterruptContext* ctx) {
  std::size_t cursor = 0;
  std::uint32_t count = 0;
  auto root = VIDU_TRY(decode_tsquery_node(bytes, cursor, 1, count, ctx));
  // A complete root followed by further bytes is an error, so a value cannot decode while part of
  // it goes unread.
  if (cursor != bytes.size()) return Err{SqlError::invalid_value("trailing tsquery bytes")};
  if (ctx) VIDU_TRY(ctx->poll());
  return root;
}

Result<std::shared_ptr<const TsQueryNode>, SqlError> decode_tsquery_shared(std::string_view bytes,
                                                                           InterruptContext* ctx) {
  struct Cached {
    std::string bytes;
    std::shared_ptr<const TsQueryNode> tree;
  };
  thread_local Cached cached;
  // The full bytes are compared, not a hash, so a hit is always the same query. The caller gets
  // shared ownership, and its tree survives a later call that replaces the entry.
  if (cached.tree && cached.bytes == bytes) return cached.tree;
  // Decoding finishes before the entry is touched, so a failure or a cancellation leaves the
  // previous bytes and tree paired.
  std::shared_ptr<const TsQueryNode> tree = VIDU_TRY(decode_tsquery_checked(bytes, ctx));
  cached.bytes.assign(bytes);
  cached.tree = tree;
  return tree;
}

Result<std::unique_ptr<TsQueryNode>, SqlError> decode_tsquery(std::string_view bytes) {
  return decode_tsquery_checked(bytes, nullptr);
}

std::string render_tsquery_tree(const TsQueryNode& node) {
  std::string out;
  (void)write_node(node, out, nullptr);  // cannot fail without a context
  return out;
}

Result<std::string, SqlError> write_tsquery_text(const TsQueryNode& node, InterruptContext* ctx) {
  std::string out;
  VIDU_TRY(write_node(node, out, ctx));
  return out;
}

}  // namespace viduvurar::sql
