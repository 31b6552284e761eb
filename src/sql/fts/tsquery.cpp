#include "sql/fts/tsquery.hpp"

#include <fmt/format.h>

#include "common/bytes.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

SqlError complexity_error() {
  return SqlError::invalid_value(fmt::format("tsquery exceeds the complexity limit ({} nodes, depth {})",
                                             kTsQueryMaxNodes, kTsQueryMaxDepth));
}

Result<void, SqlError> write_node(const TsQueryNode& n, std::string& out, InterruptContext* ctx) {
  if (ctx) VIDU_TRY(ctx->poll_counted());
  switch (n.kind) {
    case TsQueryNode::Kind::Lexeme:
      out += '\'';
      append_utf8_lossy(out, n.text);
      out += '\'';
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

Result<std::unique_ptr<TsQueryNode>, SqlError> decode_tsquery_node(std::string_view bytes,
                                                                   std::size_t& cursor, std::uint32_t depth,
                                                                   std::uint32_t& count,
                                                                   InterruptContext* ctx) {
  if (ctx && ctx->token && count % 256 == 0) VIDU_TRY(ctx->poll());
  if (depth > kTsQueryMaxDepth || count >= kTsQueryMaxNodes) return Err{complexity_error()};
  ++count;
  if (cursor >= bytes.size()) return Err{SqlError::invalid_value("truncated tsquery")};
  const auto tag = static_cast<std::uint8_t>(bytes[cursor++]);
  auto node = std::make_unique<TsQueryNode>();
  const auto left = [&] { return bytes.size() - cursor; };
  switch (tag) {
    case 0: {
      if (left() < 2) return Err{SqlError::invalid_value("truncated tsquery lex")};
      const std::size_t len = load_le16(bytes.data() + cursor);
      cursor += 2;
      if (left() < len + 2) return Err{SqlError::invalid_value("truncated tsquery lex body")};
      node->kind = TsQueryNode::Kind::Lexeme;
      node->text = std::string(bytes.substr(cursor, len));
      cursor += len;
      node->weights = static_cast<std::uint8_t>(bytes[cursor++]);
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
  if (cursor != bytes.size()) return Err{SqlError::invalid_value("trailing tsquery bytes")};
  if (ctx) VIDU_TRY(ctx->poll());
  return root;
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
