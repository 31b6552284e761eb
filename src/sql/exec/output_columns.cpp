/*
 * Works out the columns a SELECT list yields without looking at a row. build_select_output_columns
 * asks infer_select_item_type for the type of each expression item and the collation helpers for
 * its collation. resolve_order_by_item works against a scope of such output columns and turns an
 * ordinal or a name into an index.
 */
#include "sql/exec/output_columns.hpp"

#include <fmt/format.h>

#include "sql/eval/collation.hpp"
#include "sql/tree/expr_sql.hpp"

namespace viduvurar::exec {

namespace {

// The first match wins, and a name that matches nothing gives a default DataType instead of an
// error, so an unresolved reference simply stays untyped.
sql::DataType column_type_named(std::string_view name, std::span<const sql::ColumnDef> input) {
  for (const sql::ColumnDef& c : input)
    if (c.name == name) return c.data_type;
  return sql::DataType{};
}

}  // namespace

sql::DataType infer_select_item_type(const sql::Expr& e, std::span<const sql::ColumnDef> input) {
  if (const auto* l = e.as<sql::ex::Literal>()) return sql::type_of(l->value);
  if (const auto* b = e.as<sql::ex::BoundColumn>()) return sql::type_of(b->value);
  if (const auto* c = e.as<sql::ex::Column>()) return column_type_named(c->name, input);
  if (const auto* q = e.as<sql::ex::QualifiedColumn>())
    return column_type_named(fmt::format("{}.{}", q->table, q->column), input);
  if (e.is<sql::ex::CountStar>()) return sql::DataType::of(sql::ValueTag::Integer);
  if (const auto* f = e.as<sql::ex::Function>()) {
    if (f->name == "COUNT") return sql::DataType::of(sql::ValueTag::Integer);
    if (f->name == "AVG") return sql::DataType::of(sql::ValueTag::Real);
  }
  return sql::DataType{};
}

std::vector<sql::ColumnDef> build_select_output_columns(const std::vector<sql::SelectItem>& items,
                                                        std::span<const sql::ColumnDef> input) {
  const eval::ColumnScope scope = eval::build_column_scope(input);
  std::vector<sql::ColumnDef> out;
  out.reserve(items.size());
  for (const sql::SelectItem& item : items) {
    if (item.kind != sql::SelectItem::Kind::Expr) {
      for (const sql::ColumnDef& c : input) {
        sql::ColumnDef d;
        d.name = c.name;
        d.data_type = c.data_type;
        d.nullable = c.nullable;
        d.collation = c.collation;
        out.push_back(std::move(d));
      }
      continue;
    }
    const sql::Expr& e = **item.expr;
    sql::ColumnDef d;
    d.name = item.alias ? *item.alias : sql::expr_to_sql(e);
    d.data_type = infer_select_item_type(e, input);
    d.nullable = true;
    eval::OptCollation c = eval::expr_collation(e);
    if (!c) c = eval::resolve_expr_collation(e, scope);
    d.collation = c.value_or(sql::Collation::Binary);
    out.push_back(std::move(d));
  }
  // Numbered last because a star can add several columns: `*, x` over three input columns gives
  // positions 0 to 3, not the item indexes 0 and 1.
  for (std::size_t i = 0; i < out.size(); ++i) out[i].position = static_cast<std::uint16_t>(i);
  return out;
}

Result<std::optional<std::size_t>, sql::SqlError> resolve_order_by_item(const sql::OrderByItem& item,
                                                                        const eval::ColumnScope& output_scope) {
  if (item.output_ordinal) {
    const std::uint64_t n = *item.output_ordinal;
    // n is zero-based: with three output columns 2 is the last valid value, and 3 fails with a
    // message that says position 4.
    if (n >= output_scope.size())
      return Err{sql::SqlError::invalid_value(fmt::format("ORDER BY position {} out of range", n + 1))};
    return std::optional<std::size_t>(static_cast<std::size_t>(n));
  }
  // The empty result is a success, not an error, so the caller has to tell it apart from index 0.
  if (!item.output_name) return std::optional<std::size_t>();
  const std::uint32_t p =
      VIDU_TRY(eval::resolve_column(output_scope, eval::to_ascii_lowercase(*item.output_name)));
  return std::optional<std::size_t>(p);
}

}  // namespace viduvurar::exec
