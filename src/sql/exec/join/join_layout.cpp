/*
 * Builds the combined column layout of a join, picks the equality keys out of its ON condition and
 * works out how output rows are assembled. Layout positions tie these together: a position below
 * the left width belongs to the left row, and any other becomes a right-row index once that width
 * is subtracted.
 */
#include "sql/exec/join/join_layout.hpp"

#include <unordered_set>

#include "common/panic.hpp"
#include "sql/exec/join/join_helpers.hpp"

namespace viduvurar::exec {

OutputColumns concat_source_columns(std::span<const JoinSource> sources) {
  std::size_t total = 0;
  for (const JoinSource& s : sources) total += s.table->columns.size();
  OutputColumns layout;
  layout.reserve(total);
  for (const JoinSource& s : sources) sql::append_qualified_columns(layout, s.qualifier, *s.table);
  return layout;
}

OutputColumns select_join_columns(const OutputColumns& layout, std::span<const std::uint32_t> positions) {
  OutputColumns out;
  out.reserve(positions.size());
  for (std::uint32_t p : positions) {
    VIDU_ASSERT(p < layout.size(), "join column outside the layout");
    sql::ColumnDef c = layout[p];
    c.position = static_cast<std::uint16_t>(out.size());
    out.push_back(std::move(c));
  }
  return out;
}

JoinKeys extract_join_keys(const sql::Expr* on, const OutputColumns& layout, std::size_t left_width) {
  JoinKeys keys;
  // Without a condition there are no pairs and `covers_condition` keeps its default of true.
  if (!on) return keys;
  std::vector<const sql::Expr*> conjuncts;
  collect_and_terms(*on, conjuncts);
  for (const sql::Expr* c : conjuncts) {
    const auto* b = c->as<sql::ex::BinaryOp>();
    if (!b || b->op != sql::BinOp::Eq) continue;
    const auto a = resolve_join_column(*b->left, layout);
    const auto r = resolve_join_column(*b->right, layout);
    if (!a || !r) continue;
    JoinKeyPair pair;
    if (*a < left_width && *r >= left_width) {
      pair = JoinKeyPair{*a, static_cast<std::uint32_t>(*r - left_width), true};
    } else if (*a >= left_width && *r < left_width) {
      // The operands were written right side first. With a left width of 3, operands at positions
      // 4 and 1 give left 1, right 1.
      pair = JoinKeyPair{*r, static_cast<std::uint32_t>(*a - left_width), false};
    } else {
      continue;
    }
    keys.pairs.push_back(pair);
    keys.collations.push_back(layout[*a].collation);
  }
  // A conjunct adds at most one pair, so equal counts mean that none was skipped.
  keys.covers_condition = keys.pairs.size() == conjuncts.size();
  return keys;
}

JoinKeys extract_join_keys(const sql::JoinClause& join, const OutputColumns& layout, std::size_t left_width) {
  return extract_join_keys(join.on_clause ? join.on_clause->get() : nullptr, layout, left_width);
}

// With a left width of 4, positions 1, 3, 5 become left 1, left 3, right 1: the prefix length is 2
// and both flags are true.
JoinProjection build_join_projection(std::span<const std::uint32_t> positions, std::size_t left_width) {
  JoinProjection p;
  p.entries.reserve(positions.size());
  for (std::uint32_t pos : positions) {
    if (pos < left_width)
      p.entries.push_back(JoinPick{pos, false});
    else
      p.entries.push_back(JoinPick{static_cast<std::uint32_t>(pos - left_width), true});
  }
  while (p.left_prefix_len < p.entries.size() && !p.entries[p.left_prefix_len].from_right) ++p.left_prefix_len;
  bool in_place = true;
  // A left pick after a right one rules out compaction, which cuts the left row down to its prefix
  // before appending.
  for (std::size_t i = p.left_prefix_len; i < p.entries.size(); ++i)
    if (!p.entries[i].from_right) in_place = false;
  for (std::size_t i = 1; i < p.left_prefix_len; ++i)
    if (p.entries[i].index <= p.entries[i - 1].index) in_place = false;
  p.in_place = in_place;
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(positions.size());
  bool distinct = true;
  // Combined positions are compared, not pick indices, because left 1 and right 1 share an index
  // yet are different values.
  for (std::uint32_t pos : positions)
    if (!seen.insert(pos).second) distinct = false;
  p.distinct = distinct;
  return p;
}

}  // namespace viduvurar::exec
