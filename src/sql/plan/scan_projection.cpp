/*
 * Decides which columns a table scan decodes and in what form it hands out a SELECT's output.
 * plan_scan_projection tries the whole row, then a list of columns, then computed expressions, and
 * gives none when an item fits no form. plan_needed_columns and plan_query_decoding work only for
 * tables with virtual or defaulted columns; the second builds on the first and splits the decoding
 * into the WHERE's columns and the remainder. An empty decoder in a result means that no special
 * decoding was planned, not that planning failed.
 */
#include "sql/plan/scan_projection.hpp"

#include <algorithm>

#include "sql/catalog/table_definition.hpp"
#include "sql/plan/cell_layout_plan.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/tree/expr_sql.hpp"
#include "sql/tree/expr_children.hpp"

namespace viduvurar::plan {

namespace {

using sql::SelectItem;

// Sorting comes first because std::unique drops only neighbouring repeats: [3, 1, 3] becomes [1,
// 3].
void sort_unique(std::vector<std::uint16_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Appends without looking at what `out` already holds, so callers run sort_unique once after the
// last append.
void append_refs(const sql::Expr& e, const sql::TableSchema& t, std::vector<std::uint16_t>& out) {
  const auto refs = referenced_columns(e, t);
  out.insert(out.end(), refs.begin(), refs.end());
}

}  // namespace

bool needs_special_decoding(const sql::TableSchema& t) {
  for (const sql::ColumnDef& c : t.columns)
    if (c.generated_kind == sql::GeneratedColumnKind::Virtual || c.default_expr) return true;
  return false;
}

// Positions are 16-bit, so the result is a true identity only while `n` is at most 65536.
std::vector<std::uint16_t> identity_permutation(std::size_t n) {
  std::vector<std::uint16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint16_t>(i);
  return out;
}

// Accepts by list and recurses into operands, so one refused operand refuses the whole expression.
// The list is narrower than the pushdown test's: parameters, calls and casts refuse here.
bool is_scan_computable(const sql::Expr& e) {
  using namespace sql::ex;
  if (e.is<Literal>() || e.is<Column>() || e.is<QualifiedColumn>()) return true;
  if (const auto* b = e.as<BinaryOp>()) {
    if (b->op == sql::BinOp::JsonPathExists || b->op == sql::BinOp::JsonPathMatch ||
        b->op == sql::BinOp::JsonPathExistsTz || b->op == sql::BinOp::JsonPathMatchTz)
      return false;
  } else if (!(e.is<UnaryOp>() || e.is<IsNull>() || e.is<IsNotNull>() || e.is<IsDistinctFrom>() ||
               e.is<Between>() || e.is<InList>() || e.is<Case>() || e.is<Coalesce>())) {
    return false;
  }
  bool computable = true;
  sql::for_each_expr_child(e, sql::kChildOperand, [&](const sql::Expr& x) {
    if (computable) computable = is_scan_computable(x);
  });
  return computable;
}

// A star of either kind expands to all of `columns`, and an alias wins over the expression's SQL
// text: over columns a and b, `*, a + 1 AS x` gives a, b, x.
std::vector<std::string> select_output_names(const std::vector<SelectItem>& items,
                                             const std::vector<sql::ColumnDef>& columns) {
  std::vector<std::string> names;
  for (const SelectItem& item : items) {
    if (item.kind != SelectItem::Kind::Expr) {
      for (const sql::ColumnDef& c : columns) names.push_back(c.name);
    } else {
      names.push_back(item.alias ? *item.alias : sql::expr_to_sql(**item.expr));
    }
  }
  return names;
}

std::optional<ScanProjection> plan_scan_projection(const std::vector<SelectItem>& items,
                                                   const sql::TableSchema& table) {
  const std::size_t n = table.columns.size();
  const bool has_virtual = table.has_virtual_columns();
  std::vector<std::uint16_t> mapped;
  bool mapped_all = true;
  for (const SelectItem& item : items) {
    if (item.kind == SelectItem::Kind::AllColumns) {
      for (std::size_t i = 0; i < n; ++i) mapped.push_back(static_cast<std::uint16_t>(i));
      continue;
    }
    // A star of another kind ends the mapping, and the computed form below refuses it too, so the
    // result is none.
    if (item.kind != SelectItem::Kind::Expr) {
      mapped_all = false;
      break;
    }
    const sql::Expr& e = **item.expr;
    if (!e.is<sql::ex::Column>() && !e.is<sql::ex::QualifiedColumn>()) {
      mapped_all = false;
      break;
    }
    const auto col = column_reference(e, table);
    if (!col) {
      mapped_all = false;
      break;
    }
    mapped.push_back(*col);
  }
  if (mapped_all) {
    // Order counts, not just membership: over columns a, b, c both `*` and `a, b, c` map to [0, 1,
    // 2] and take the whole row, while `b, a` maps to [1, 0] and goes on to the column list.
    if (mapped == identity_permutation(n)) {
      IdentityProjection id;
      id.plain_layout = table.primary_key.size() == 1 && table.primary_key[0] == 0 && !has_virtual &&
                        table.dropped_positions.empty();
      if (has_virtual) id.decode = build_full_decoder(table);
      return ScanProjection{std::move(id)};
    }
    ColumnsProjection cols;
    cols.positions = mapped;
    // `positions` keeps the output order and repeats, while this sorted copy says what to decode:
    // `b, a, b` maps to [1, 0, 1] but decodes [0, 1], and the differing sizes reveal the repeat.
    std::vector<std::uint16_t> distinct = mapped;
    sort_unique(distinct);
    cols.distinct = distinct.size() == mapped.size();
    if (cols.distinct && table.primary_key.size() == 1) cols.layout = build_cell_layout_for(table, mapped);
    // The fallback when there is no cell layout. Reading every column of a table without virtual
    // ones, as `c, a, b` does over three columns, leaves `decode` empty because there is nothing
    // to skip or compute.
    if (!cols.layout && (distinct.size() < n || has_virtual)) cols.decode = build_decode_plan(table, distinct);
    return ScanProjection{std::move(cols)};
  }
  // One item that is not a plain column moves the whole list here, plain columns included: `a, a +
  // b` keeps two expressions and needs the columns [a, b] once each.
  ComputedProjection comp;
  std::vector<std::uint16_t> refs;
  for (const SelectItem& item : items) {
    if (item.kind != SelectItem::Kind::Expr || !is_scan_computable(**item.expr)) return std::nullopt;
    comp.exprs.push_back(**item.expr);
    append_refs(**item.expr, table, refs);
  }
  sort_unique(refs);
  // Built over all the table's columns, not only the referenced ones, and shared with the decode
  // plan.
  comp.scope = std::make_shared<const eval::ColumnScope>(eval::build_column_scope(table.columns));
  if (refs.size() < n || has_virtual) comp.decode = build_decode_plan(table, refs, comp.scope);
  return ScanProjection{std::move(comp)};
}

Result<std::optional<RowDecoder>, sql::SqlError> plan_needed_columns(const sql::TableSchema& table,
                                                                     const sql::SelectStmt& select,
                                                                     const CancelToken* cancel) {
  if (!needs_special_decoding(table)) return std::optional<RowDecoder>();
  std::vector<std::uint16_t> positions;
  for (const SelectItem& item : select.columns) {
    if (item.kind != SelectItem::Kind::Expr) {
      const auto all = identity_permutation(table.columns.size());
      positions.insert(positions.end(), all.begin(), all.end());
    } else {
      append_refs(**item.expr, table, positions);
    }
  }
  if (select.where_clause) append_refs(**select.where_clause, table, positions);
  for (const sql::Expr& g : select.group_by) append_refs(g, table, positions);
  if (select.having) append_refs(**select.having, table, positions);
  // An item that names an output column or ordinal reads the select list, whose columns were added
  // above.
  for (const sql::OrderByItem& o : select.order_by)
    if (!o.output_ordinal && !o.output_name) append_refs(*o.expr, table, positions);
  sort_unique(positions);
  if (cancel && cancel->is_cancelled()) return Err{sql::SqlError::interrupted()};
  return std::optional<RowDecoder>(build_decode_plan(table, std::move(positions)));
}

// For `SELECT a ... WHERE b > 1`, `needed` covers a and b, `filter` covers b, and `rest` is left
// with a. Without a WHERE only `needed` is set.
Result<std::optional<QueryDecodePlans>, sql::SqlError> plan_query_decoding(const sql::TableSchema& table,
                                                                           const sql::SelectStmt& select,
                                                                           const CancelToken* cancel) {
  if (!needs_special_decoding(table)) return std::optional<QueryDecodePlans>();
  QueryDecodePlans plans;
  plans.needed = VIDU_TRY(plan_needed_columns(table, select, cancel));
  if (!select.where_clause) {
    if (!plans.needed) return std::optional<QueryDecodePlans>();
    return std::optional<QueryDecodePlans>(std::move(plans));
  }
  std::vector<std::uint16_t> filter_cols = referenced_columns(**select.where_clause, table);
  if (cancel && cancel->is_cancelled()) return Err{sql::SqlError::interrupted()};
  plans.filter = build_decode_plan(table, std::move(filter_cols));
  // Works on a copy, so `needed` stays whole for a caller that decodes in one step.
  RowDecoder rest = plans.needed ? *plans.needed : build_full_decoder(table);
  // The columns to remove come from the filter plan because `filter_cols` has been moved from.
  // Removing them keeps a column read for the WHERE from being decoded twice.
  plans.rest = decode_plan_remove_columns(std::move(rest), plans.filter->needed);
  return std::optional<QueryDecodePlans>(std::move(plans));
}

}  // namespace viduvurar::plan
