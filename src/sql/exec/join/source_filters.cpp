#include "sql/exec/join/source_filters.hpp"

#include "sql/encoding/decode.hpp"
#include "sql/exec/join/join_helpers.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/plan/pushdown.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec {

namespace {

std::vector<bool> nullable_sources(std::span<const sql::JoinClause> joins) {
  std::vector<bool> nullable(joins.size() + 1, false);
  for (std::size_t j = 0; j < joins.size(); ++j) {
    const sql::JoinType kind = joins[j].join_type;
    if (kind == sql::JoinType::Left || kind == sql::JoinType::FullOuter) nullable[j + 1] = true;
    if (kind == sql::JoinType::Right || kind == sql::JoinType::FullOuter)
      for (std::size_t s = 0; s <= j; ++s) nullable[s] = true;
  }
  return nullable;
}

// The source that owns layout position `p`.
std::size_t owner_of(std::span<const std::size_t> starts, std::size_t p) {
  std::size_t s = 0;
  while (s + 1 < starts.size() && starts[s + 1] <= p) ++s;
  return s;
}

// The one source a conjunct reads, with its qualifiers dropped and checked
// to be safe to evaluate inside a scan; none otherwise.
std::optional<std::size_t> conjunct_owner(const sql::Expr& conjunct, const OutputColumns& layout,
                                          std::span<const std::size_t> starts) {
  if (expr_has_ambiguous_column(conjunct, layout)) return std::nullopt;
  std::optional<std::size_t> owner;
  bool ok = true;
  sql::Expr columnless = conjunct;
  sql::walk_expr(
      columnless,
      [&](const sql::Expr& x) {
        if (!ok || !(x.is<sql::ex::Column>() || x.is<sql::ex::QualifiedColumn>())) return;
        std::vector<bool> marked(layout.size(), false);
        sql::collect_column_refs(x, layout, marked);
        std::optional<std::size_t> position;
        for (std::size_t p = 0; p < marked.size(); ++p) {
          if (!marked[p]) continue;
          if (position) ok = false;
          position = p;
        }
        if (!position) ok = false;
        if (!ok) return;
        const std::size_t s = owner_of(starts, *position);
        if (owner && *owner != s) ok = false;
        owner = s;
        // A leaf: replacing it leaves nothing below to visit.
        const_cast<sql::Expr&>(x).node = sql::ex::Literal{sql::Value::null()};
      },
      /*enter_queries=*/false);
  if (!ok || !owner || !plan::is_pushdown_safe(columnless)) return std::nullopt;
  return owner;
}

sql::Expr without_qualifiers(const sql::Expr& conjunct) {
  sql::Expr out = conjunct;
  sql::walk_expr(
      out,
      [](const sql::Expr& x) {
        if (const auto* q = x.as<sql::ex::QualifiedColumn>())
          const_cast<sql::Expr&>(x).node = sql::ex::Column{q->column};
      },
      /*enter_queries=*/false);
  return out;
}

}  // namespace

std::vector<std::optional<sql::Expr>> source_filters(const sql::SelectStmt& block,
                                                     std::span<const JoinSource> sources) {
  std::vector<std::optional<sql::Expr>> out(sources.size());
  if (!block.where_clause || sources.size() != block.joins.size() + 1) return out;
  const std::vector<bool> nullable = nullable_sources(block.joins);
  const OutputColumns layout = concat_source_columns(sources);
  std::vector<std::size_t> starts;
  std::size_t start = 0;
  for (const JoinSource& s : sources) {
    starts.push_back(start);
    start += s.table->columns.size();
  }
  for (const sql::Expr* conjunct : plan::split_conjuncts(**block.where_clause)) {
    const std::optional<std::size_t> owner = conjunct_owner(*conjunct, layout, starts);
    if (!owner || nullable[*owner]) continue;
    sql::Expr pushed = without_qualifiers(*conjunct);
    std::optional<sql::Expr>& slot = out[*owner];
    slot = slot ? sql::make_binary(std::move(*slot), sql::BinOp::And, std::move(pushed)) : std::move(pushed);
  }
  return out;
}

}  // namespace viduvurar::exec
