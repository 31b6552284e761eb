/*
 * Recognises filters that can be tested against one stored cell and turns them into plain structs
 * of constants and positions. Both builders take the same path: match the expression's shape,
 * resolve the column, fit the constants to its type, then find where the cell is stored. A step
 * that fails ends the attempt with an empty result, never an error. No state is kept between
 * calls; the results own their values, so they do not depend on the expression tree afterwards.
 */
#include "sql/exec/scan/scan_predicate.hpp"

#include "sql/catalog/table_definition.hpp"
#include "sql/convert/cast.hpp"
#include "sql/eval/binary_ops.hpp"
#include "sql/eval/row_decode.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/plan/pushdown.hpp"

namespace viduvurar::exec {

namespace {

using sql::ValueTag;

bool is_date_time(ValueTag t) {
  return t == ValueTag::Time || t == ValueTag::Date || t == ValueTag::Timestamp || t == ValueTag::Interval;
}

// The usable column a bare Column names, or null.
const sql::ColumnDef* lookup_column(const sql::Expr& e, const sql::TableSchema& table) {
  const auto* c = e.as<sql::ex::Column>();
  if (!c) return nullptr;
  const sql::ColumnDef* col = catalog::find_column(table.columns, c->name);
  // A virtual generated column is turned away because these tests read a stored cell.
  if (!col || col->generated_kind == sql::GeneratedColumnKind::Virtual) return nullptr;
  // The stored tests compare TEXT byte by byte, so under another collation they could disagree
  // with the evaluator.
  if (col->collation != sql::Collation::Binary) return nullptr;
  if (col->data_type.tag == ValueTag::Interval) return nullptr;  // compared by normalised length
  return col;
}

// Where a column's value is found: `key_index` counts when `on_key` is set, otherwise
// `record_position` and `missing_default` do. The unused position stays 0, so `on_key` must be
// checked first.
struct Placement {
  bool on_key = false;
  std::size_t key_index = 0;
  std::size_t record_position = 0;
  std::optional<Value> missing_default;
};

// Searches the primary key first, then the record columns. A column in neither list has no place,
// and the caller then builds no predicate.
std::optional<Placement> place_column(const sql::ColumnDef& col, const sql::TableSchema& table) {
  Placement p;
  for (std::size_t i = 0; i < table.primary_key.size(); ++i) {
    if (table.primary_key[i] == col.position) {
      p.on_key = true;
      p.key_index = i;
      return p;
    }
  }
  for (std::size_t j = 0; j < table.non_key_columns.size(); ++j) {
    if (table.non_key_columns[j] != col.position) continue;
    // `physical_position_of` runs parallel to `non_key_columns`, so the same j indexes both; the
    // cell's position may differ from j.
    p.record_position = table.physical_position_of[j];
    MissingDefault d = missing_cell_default(col, table.strict);
    // Without a known value for rows that lack the cell, the test could not answer for them, so
    // the whole predicate is given up. With no default at all, `missing_default` just stays empty.
    if (d.kind == MissingDefault::Kind::Unusable) return std::nullopt;
    if (d.kind == MissingDefault::Kind::Value) p.missing_default = std::move(d.value);
    return p;
  }
  return std::nullopt;
}

std::optional<Value> parameter_value(const sql::Expr& e, std::span<const Value> params) {
  const auto* p = e.as<sql::ex::Parameter>();
  if (!p) return std::nullopt;
  // Parameters count from 1: `$2` reads params[1]. Index 0 is refused before the subtraction could
  // wrap around.
  if (p->index == 0 || p->index > params.size()) return std::nullopt;
  return params[p->index - 1];
}

}  // namespace

Result<Value, sql::SqlError> coerce_bound_for_column(Value v, sql::DataType column) {
  if (!is_date_time(column.tag) || (v.tag() != ValueTag::Integer && v.tag() != ValueTag::Text)) return v;
  // The type name is taken before `v` is moved into the conversion, since the error message needs
  // it afterwards.
  const std::string found = sql::fmt_data_type(sql::type_of(v));
  auto c = sql::coerce_value(std::move(v), column);
  if (!c) return Err{sql::SqlError::type_mismatch(sql::fmt_data_type(column), found)};
  return std::move(*c);
}

// INTEGER and REAL mix freely, so a REAL column accepts the constant 3, but an INTEGER column
// refuses the text '3'. Otherwise the tags must be equal, and NULL, INTERVAL and VECTOR are
// refused even then.
bool bound_type_compatible(sql::DataType column, const Value& v) {
  if (v.is_null() || column.tag == ValueTag::Interval || column.tag == ValueTag::Vector) return false;
  if (v.tag() == ValueTag::Vector) return false;
  if (v.tag() == column.tag) return true;
  const bool numeric_col = column.tag == ValueTag::Integer || column.tag == ValueTag::Real;
  const bool numeric_val = v.tag() == ValueTag::Integer || v.tag() == ValueTag::Real;
  return numeric_col && numeric_val;
}

MissingDefault missing_cell_default(const sql::ColumnDef& column, bool strict) {
  if (!column.default_expr) return {};
  if (!plan::is_pushdown_safe(*column.default_expr)) return {MissingDefault::Kind::Unusable, Value::null()};
  auto v = eval::eval_absent_column_default(*column.default_expr, column.data_type, column.nullable, column.name,
                                            strict, nullptr);
  // An evaluation error is folded into Unusable, which makes place_column return nothing.
  if (!v) return {MissingDefault::Kind::Unusable, Value::null()};
  return {MissingDefault::Kind::Value, std::move(*v)};
}

std::optional<ColumnCompare> scan_predicate_bounds(const sql::Expr& filter, const sql::TableSchema& table,
                                                   std::span<const Value> params) {
  const auto* b = filter.as<sql::ex::BinaryOp>();
  if (!b) return std::nullopt;
  std::optional<Value> constant;
  const sql::Expr* column_side = nullptr;
  bool constant_first = false;
  // Literals are tried before parameters, and the right side before the left. For `$1 < 5` the
  // parameter therefore lands in `column_side` and is refused below as not being a column.
  if (const auto* l = b->right->as<sql::ex::Literal>()) {
    constant = l->value;
    column_side = &*b->left;
  } else if (const auto* l2 = b->left->as<sql::ex::Literal>()) {
    constant = l2->value;
    column_side = &*b->right;
    constant_first = true;
  } else if (b->right->is<sql::ex::Parameter>()) {
    constant = parameter_value(*b->right, params);
    column_side = &*b->left;
  } else if (b->left->is<sql::ex::Parameter>()) {
    constant = parameter_value(*b->left, params);
    column_side = &*b->right;
    constant_first = true;
  }
  if (!constant || !eval::is_comparison(b->op)) return std::nullopt;

  std::unique_ptr<ColumnOffset> offset;
  const sql::Expr* column_expr = column_side;
  if (const auto* arith = column_side->as<sql::ex::BinaryOp>()) {
    // Only `column + literal` and `column - literal` pass; `5 + column` is refused because the
    // column must be the left operand.
    if (arith->op != BinOp::Add && arith->op != BinOp::Sub) return std::nullopt;
    const auto* amount = arith->right->as<sql::ex::Literal>();
    if (!arith->left->is<sql::ex::Column>() || !amount) return std::nullopt;
    offset = std::make_unique<ColumnOffset>(ColumnOffset{amount->value, arith->op, constant_first});
    column_expr = &*arith->left;
  } else if (!column_side->is<sql::ex::Column>()) {
    return std::nullopt;
  }
  const sql::ColumnDef* col = lookup_column(*column_expr, table);
  if (!col) return std::nullopt;

  BinOp op = b->op;
  if (offset) {
    const ValueTag t = col->data_type.tag;
    if (t != ValueTag::Integer && t != ValueTag::Real && t != ValueTag::Time && t != ValueTag::Date &&
        t != ValueTag::Timestamp)
      return std::nullopt;
  } else {
    // The test always has the cell on the left, so `5 < a` becomes `a > 5`. With an offset the
    // operator stays as written and `constant_first` records the side instead.
    if (constant_first) op = plan::mirror_comparison(op);
    // Conversion must precede the type check below: a TEXT bound on a DATE column has the wrong
    // tag until it is converted.
    if (is_date_time(col->data_type.tag)) {
      auto c = coerce_bound_for_column(std::move(*constant), col->data_type);
      if (!c) return std::nullopt;
      constant = std::move(*c);
    }
    if (!bound_type_compatible(col->data_type, *constant)) return std::nullopt;
  }
  auto place = place_column(*col, table);
  if (!place) return std::nullopt;
  // The default stands in for the cell in older rows and goes through the same arithmetic, so only
  // NULL, numbers and date/time values are accepted.
  if (offset && place->missing_default) {
    switch (place->missing_default->tag()) {
      case ValueTag::Null:
      case ValueTag::Integer:
      case ValueTag::Real:
      case ValueTag::Time:
      case ValueTag::Date:
      case ValueTag::Timestamp:
      case ValueTag::Interval: break;
      default: return std::nullopt;
    }
  }
  ColumnCompare out;
  out.missing_default = std::move(place->missing_default);
  out.constant = std::move(*constant);
  out.key_index = place->key_index;
  out.record_position = place->record_position;
  out.offset = std::move(offset);
  out.key_count = table.primary_key.size();
  out.op = op;
  out.on_key = place->on_key;
  return out;
}

std::optional<ColumnBetween> scan_between_bounds(const sql::Expr& filter, const sql::TableSchema& table) {
  const auto* bt = filter.as<sql::ex::Between>();
  if (!bt) return std::nullopt;
  const auto* low = bt->low->as<sql::ex::Literal>();
  const auto* high = bt->high->as<sql::ex::Literal>();
  // Unlike the comparison form, both bounds must be literals; a parameter as a bound gives no
  // predicate.
  if (!low || !high || !bt->expr->is<sql::ex::Column>()) return std::nullopt;
  const sql::ColumnDef* col = lookup_column(*bt->expr, table);
  if (!col) return std::nullopt;
  auto lo = coerce_bound_for_column(low->value, col->data_type);
  if (!lo) return std::nullopt;
  auto hi = coerce_bound_for_column(high->value, col->data_type);
  if (!hi) return std::nullopt;
  // This also turns away a NULL bound, so the finished test holds two non-NULL values. Their order
  // is not checked: `BETWEEN 5 AND 1` is passed on as written.
  if (!bound_type_compatible(col->data_type, *lo) || !bound_type_compatible(col->data_type, *hi))
    return std::nullopt;
  auto place = place_column(*col, table);
  if (!place) return std::nullopt;
  ColumnBetween out;
  out.missing_default = std::move(place->missing_default);
  out.low = std::move(*lo);
  out.high = std::move(*hi);
  out.key_index = place->key_index;
  out.record_position = place->record_position;
  out.key_count = table.primary_key.size();
  out.on_key = place->on_key;
  out.negated = bt->negated;
  return out;
}

ScanPredicate build_scan_predicate(const sql::Expr& filter, const sql::TableSchema& table,
                                   std::span<const Value> params) {
  // A filter node is either a comparison or a BETWEEN, so at most one builder can succeed. An
  // empty variant tells the caller to evaluate the filter itself.
  if (auto c = scan_predicate_bounds(filter, table, params)) return std::move(*c);
  if (auto b = scan_between_bounds(filter, table)) return std::move(*b);
  return std::monostate{};
}

// The result points into `indexes` and is valid only while that vector is alive and unchanged.
const sql::IndexSchema* find_ann_index_on_column(const std::vector<sql::IndexSchema>& indexes, sql::AnnMetric metric,
                                                 std::uint16_t column) {
  for (const sql::IndexSchema& ix : indexes) {
    if (!ix.kind.inverted || ix.kind.inv.kind != sql::InvertedKind::Kind::Ann || ix.kind.inv.metric != metric) continue;
    // The key part's column is optional, so its presence is tested before it is read.
    if (ix.key_parts.size() == 1 && ix.key_parts[0].column && *ix.key_parts[0].column == column) return &ix;
  }
  return nullptr;
}

}  // namespace viduvurar::exec
