// The text-search query tree and its binary form (pre-order, no header):
//   0 lexeme: u16 LE length, the bytes, u8 weights (A 8, B 4, C 2, D 1), u8 flags (bit 0 prefix)
//   1 AND left right | 2 OR left right | 3 NOT child | 4 PHRASE u16 LE distance, left right
// Trees hold at most 4,096 nodes and 64 levels.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"

namespace viduvurar::sql {

struct TsQueryNode {
  enum class Kind : std::uint8_t { Lexeme = 0, And, Or, Not, Phrase };
  Kind kind = Kind::Lexeme;
  std::string text;                    // Lexeme
  bool prefix = false;                 // Lexeme
  std::uint8_t weights = 0;            // Lexeme
  std::uint16_t distance = 0;          // Phrase
  std::unique_ptr<TsQueryNode> left;   // And, Or, Phrase; the child of Not
  std::unique_ptr<TsQueryNode> right;  // And, Or, Phrase
};

inline constexpr std::uint32_t kTsQueryMaxNodes = 4096;
inline constexpr std::uint32_t kTsQueryMaxDepth = 64;
inline constexpr std::size_t kTsQueryMaxLexemeBytes = 65535;

// "tsquery exceeds the complexity limit (4096 nodes, depth 64)".
SqlError tsquery_complexity_error();

std::unique_ptr<TsQueryNode> make_lexeme_node(std::string text, bool prefix = false, std::uint8_t weights = 0);
// And/Or/Phrase over two operands; Not over `left`.
std::unique_ptr<TsQueryNode> make_operator_node(TsQueryNode::Kind kind, std::unique_ptr<TsQueryNode> left,
                                                std::unique_ptr<TsQueryNode> right = nullptr,
                                                std::uint16_t distance = 0);

// Checks the node count, the depth and the lexeme lengths (no recursion).
Result<void, SqlError> validate_tsquery(const TsQueryNode& root);
// Validates, then writes the binary form (no recursion).
Result<std::string, SqlError> encode_tsquery(const TsQueryNode& root);
// The same, polling the token every 256 nodes and at the end.
Result<std::string, SqlError> encode_tsquery_checked(const TsQueryNode& root, InterruptContext* ctx);

// Decodes one node at `cursor` (advanced) at `depth`, counting nodes in `count`.
// With a context the token is polled every 256 nodes.
Result<std::unique_ptr<TsQueryNode>, SqlError> decode_tsquery_node(std::string_view bytes,
                                                                   std::size_t& cursor, std::uint32_t depth,
                                                                   std::uint32_t& count,
                                                                   InterruptContext* ctx = nullptr);
// A whole value: the root node and no bytes after it ("trailing tsquery bytes").
Result<std::unique_ptr<TsQueryNode>, SqlError> decode_tsquery(std::string_view bytes);
// The same with the cancellation token polled, once more at the end.
Result<std::unique_ptr<TsQueryNode>, SqlError> decode_tsquery_checked(std::string_view bytes,
                                                                      InterruptContext* ctx);
// The decoded tree of `bytes` shared with the calling thread's one-entry
// cache (the last bytes decoded and their tree), so one query compared with
// many rows is decoded once. Errors are not cached; a cache hit does not poll.
Result<std::shared_ptr<const TsQueryNode>, SqlError> decode_tsquery_shared(std::string_view bytes,
                                                                           InterruptContext* ctx);

// The display text of a tree: 'lex':*AB, a & b, (a | b), !a, a <-> b, a <3> b.
std::string render_tsquery_tree(const TsQueryNode& node);
// The same, polling the token every 256 nodes.
Result<std::string, SqlError> write_tsquery_text(const TsQueryNode& node, InterruptContext* ctx);

}  // namespace viduvurar::sql
