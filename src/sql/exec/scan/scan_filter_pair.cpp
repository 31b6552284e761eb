// Pair programs of ScanFilterProgram: the split of the joined layout into
// the left and the right row, and the one-side terms made Memo nodes.
#include <limits>

#include "sql/exec/scan/scan_filter.hpp"

namespace viduvurar::exec {

template <typename F>
void ScanFilterProgram::for_each_child(const Node& n, F&& f) const {
  const auto list = [&](std::uint32_t first, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) f(lists_[first + i]);
  };
  switch (n.kind) {
    case Kind::Const:
    case Kind::Slot:
    case Kind::RightSlot:
    case Kind::Param:
    case Kind::Fallback: return;
    case Kind::Memo:
    case Kind::Prefix:
    case Kind::NullCheck:
    case Kind::NotNullCheck:
    case Kind::Cast: f(n.left); return;
    case Kind::Infix:
    case Kind::PathCall:
      f(n.left);
      f(n.right);
      return;
    case Kind::Like:
    case Kind::RankCall:
      f(n.left);
      f(n.right);
      if (n.has_escape) f(n.list);
      return;
    case Kind::Case:
      if (n.case_operand) f(n.list);
      list(n.left, n.right);
      return;
    case Kind::InList:
      f(n.left);
      list(n.list, n.right);
      return;
    case Kind::Between:
      f(n.left);
      list(n.list, 2);
      return;
    case Kind::Call: list(n.left, n.right); return;
  }
}

std::optional<ScanFilterProgram> ScanFilterProgram::compile_pair(const sql::Expr& condition,
                                                                 const eval::ColumnScope& scope,
                                                                 std::uint32_t left_width,
                                                                 std::size_t right_rows,
                                                                 std::span<const sql::Value> params) {
  ScanFilterProgram p;
  p.scope_ = &scope;
  p.params_ = params;
  p.root_ = p.add(condition);
  for (const Node& n : p.nodes_)
    if (n.kind == Kind::Fallback) return std::nullopt;
  p.split_sides(left_width, right_rows);
  p.finish();
  return p;
}

void ScanFilterProgram::split_sides(std::uint32_t left_width, std::size_t right_rows) {
  for (Node& n : nodes_) {
    if (n.kind == Kind::Slot && n.left >= left_width) {
      n.kind = Kind::RightSlot;
      n.left -= left_width;
    }
  }
  // What each node's subtree reads; a parameter or a volatile call pins it
  // to the pair (children come before their parents).
  enum : std::uint8_t { kLeft = 1, kRight = 2, kPinned = 4 };
  const std::size_t count = nodes_.size();
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint8_t> reads(count, 0);
  std::vector<std::uint32_t> parent(count, kNone);
  for (std::uint32_t at = 0; at < count; ++at) {
    const Node& n = nodes_[at];
    std::uint8_t m = 0;
    if (n.kind == Kind::Slot) m = kLeft;
    if (n.kind == Kind::RightSlot) m = kRight;
    if (n.kind == Kind::Param || n.kind == Kind::Fallback) m = kPinned;
    if (n.kind == Kind::Call && calls_[static_cast<std::size_t>(n.set)].volatile_call) m = kPinned;
    for_each_child(n, [&](std::uint32_t c) {
      m |= reads[c];
      parent[c] = at;
    });
    reads[at] = m;
  }
  // A term: a computing node that reads one side only. Only the outermost
  // term of a subtree is kept (its parent, reading the other side too, is not one).
  const auto term = [&](std::uint32_t at) {
    const Kind k = nodes_[at].kind;
    return k != Kind::Const && k != Kind::Slot && k != Kind::RightSlot && (reads[at] == kLeft || reads[at] == kRight);
  };
  std::uint32_t left_terms = 0;
  for (std::uint32_t at = 0; at < count; ++at) {
    if (!term(at) || (parent[at] != kNone && term(parent[at]))) continue;
    Node m;
    m.kind = Kind::Memo;
    m.left = static_cast<std::uint32_t>(nodes_.size());
    m.negated = reads[at] == kRight;
    m.set = static_cast<std::int32_t>(m.negated ? right_memos_++ : left_terms++);
    Node moved = std::move(nodes_[at]);
    nodes_[at] = std::move(m);
    nodes_.push_back(std::move(moved));
  }
  left_memo_.assign(left_terms, Operand{});
  left_memo_round_.assign(left_terms, 0);
  right_memo_.assign(right_rows * right_memos_, sql::Value());
  right_memo_set_.assign(right_rows * right_memos_, 0);
}

}  // namespace viduvurar::exec
