/*
 * Turns an AND chain of integer-form comparisons into tests on index key parts, then runs them on
 * raw key bytes. KeyPartFilter::plan does all the checking once and yields two lists: the tests
 * sorted by key part, and the expected tag of each part up to the last tested one. decide walks
 * the key from its first byte with those lists, skipping untested parts by their length. One
 * conjunct that does not fit cancels the whole plan, because Pass must stand for the complete
 * filter.
 */
#include "sql/exec/scan/key_part_filter.hpp"

#include <algorithm>

#include "sql/convert/cast.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/exec/scan/scan_cell_test.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/plan/conjuncts.hpp"

namespace viduvurar::exec {

using sql::BinOp;
using sql::Value;
using sql::ValueTag;

namespace {

bool key_filter_integer_form(ValueTag t) noexcept {
  return t == ValueTag::Integer || t == ValueTag::Date || t == ValueTag::Time || t == ValueTag::Timestamp;
}

bool key_filter_comparison_op(BinOp op) noexcept {
  return op == BinOp::Eq || op == BinOp::NotEq || op == BinOp::Lt || op == BinOp::LtEq || op == BinOp::Gt ||
         op == BinOp::GtEq;
}

// The table column a Column or QualifiedColumn resolves to in `scope`.
std::optional<std::uint32_t> key_filter_column(const sql::Expr& e, const eval::ColumnScope& scope) {
  if (const auto* c = e.as<sql::ex::Column>()) {
    auto at = eval::resolve_column(scope, c->name);
    if (at.ok()) return *at;
    return std::nullopt;
  }
  if (const auto* q = e.as<sql::ex::QualifiedColumn>()) {
    auto at = eval::resolve_qualified_column(scope, q->table, q->column);
    if (at.ok()) return *at;
  }
  return std::nullopt;
}

// A literal's or parameter's value.
std::optional<Value> key_filter_constant(const sql::Expr& e, std::span<const Value> params) {
  if (const auto* lit = e.as<sql::ex::Literal>()) return lit->value;
  if (const auto* p = e.as<sql::ex::Parameter>()) {
    // Parameter numbers start at 1, so `$1` reads params[0]. With two parameters, index 0 or 3
    // gives no constant and therefore no plan.
    if (p->index == 0 || p->index > params.size()) return std::nullopt;
    return params[p->index - 1];
  }
  return std::nullopt;
}

}  // namespace

std::optional<KeyPartFilter> KeyPartFilter::plan(const sql::TableSchema& table, const sql::IndexSchema& index,
                                                 const sql::Expr& filter, const eval::ColumnScope& scope,
                                                 std::span<const Value> params) {
  if (index.kind.inverted || index.predicate) return std::nullopt;
  KeyPartFilter out;
  std::size_t parts_read = 0;
  for (const sql::Expr* conjunct : plan::split_conjuncts(filter)) {
    const auto* b = conjunct->as<sql::ex::BinaryOp>();
    if (b == nullptr || !key_filter_comparison_op(b->op)) return std::nullopt;
    BinOp op = b->op;
    auto column = key_filter_column(*b->left, scope);
    std::optional<Value> constant;
    bool column_left = true;
    if (column) {
      constant = key_filter_constant(*b->right, params);
    } else {
      column = key_filter_column(*b->right, scope);
      if (!column) return std::nullopt;
      constant = key_filter_constant(*b->left, params);
      column_left = false;
    }
    if (!constant || *column >= table.columns.size()) return std::nullopt;
    const sql::ColumnDef& def = table.columns[*column];
    const ValueTag type = def.data_type.tag;
    if (!key_filter_integer_form(type) || def.generated_kind == sql::GeneratedColumnKind::Virtual) return std::nullopt;
    std::optional<std::size_t> part;
    // The first key part on this column is taken, which keeps the number of parts decide must read
    // as low as possible.
    for (std::size_t k = 0; k < index.key_parts.size(); ++k)
      if (index.key_parts[k].column && *index.key_parts[k].column == *column) {
        part = k;
        break;
      }
    if (!part) return std::nullopt;
    // The constant as the comparison meets it: of the column's own type, or
    // a TEXT converted to a date or time type as every row would convert it.
    Value bound = std::move(*constant);
    // A TEXT against an INTEGER column is not converted here. It fails the type check below and
    // the plan is dropped.
    if (bound.tag() == ValueTag::Text && type != ValueTag::Integer) {
      auto converted = sql::coerce_value(std::move(bound), sql::DataType::of(type));
      if (!converted) return std::nullopt;
      bound = std::move(*converted);
    }
    if (bound.tag() != type) return std::nullopt;
    // Tests are kept with the stored value on the left, so `5 < c` is stored as `c > 5`.
    if (!column_left) op = plan::mirror_comparison(op);
    out.tests_.push_back(Test{*part, op, bound.i64_unchecked()});
    // Parts are counted from the front of the key: tests on parts 0 and 2 make this 3, and part 1
    // must then be readable as well, since decide has to step over it.
    parts_read = std::max(parts_read, *part + 1);
  }
  // Without this, a plan with no tests would pass every entry.
  if (out.tests_.empty()) return std::nullopt;
  for (std::size_t k = 0; k < parts_read; ++k) {
    const sql::IndexKeyPart& p = index.key_parts[k];
    if (!p.column || p.collation != sql::Collation::Binary || *p.column >= table.columns.size()) return std::nullopt;
    const sql::ColumnDef& def = table.columns[*p.column];
    if (!key_filter_integer_form(def.data_type.tag) || def.generated_kind == sql::GeneratedColumnKind::Virtual)
      return std::nullopt;
    out.tags_.push_back(static_cast<std::uint8_t>(sql::key_tag_of(def.data_type.tag)));
  }
  // decide consumes the tests with one forward cursor, so they must follow key order. On an index
  // (a, b), `b > 1 AND a = 2 AND b < 9` has parts 1, 0, 1 and becomes 0, 1, 1.
  std::stable_sort(out.tests_.begin(), out.tests_.end(),
                   [](const Test& a, const Test& b) { return a.part < b.part; });
  return out;
}

// Returns at the first part that settles the matter, so a failed test on an early part decides the
// entry without reading later ones. An empty or cut-off key gives Undecided.
KeyPartFilter::Outcome KeyPartFilter::decide(ByteView key) const noexcept {
  std::size_t at = 0;
  std::size_t next_test = 0;
  for (std::size_t part = 0; part < tags_.size(); ++part) {
    if (at >= key.size()) return Outcome::Undecided;
    const std::uint8_t tag = key[at];
    const bool tested = next_test < tests_.size() && tests_[next_test].part == part;
    if (tag == static_cast<std::uint8_t>(sql::KeyTag::Null)) {
      // A NULL cell makes its comparisons NULL: the chain cannot hold.
      if (tested) return Outcome::Fail;
      // A NULL piece is its tag byte alone, with no integer form after it.
      ++at;
      continue;
    }
    if (tag != tags_[part]) return Outcome::Undecided;
    const ByteView form = key.subspan(at + 1);
    const std::size_t length = sql::key_int_form_length(form);
    if (length == 0) return Outcome::Undecided;
    if (tested) {
      auto decoded = sql::decode_key_int(form);
      if (!decoded.ok()) return Outcome::Undecided;
      const std::int64_t stored = decoded->value;
      // Several tests may share a part, as in a range. All of them use the value decoded once and
      // must hold, and the cursor ends on the next tested part.
      for (; next_test < tests_.size() && tests_[next_test].part == part; ++next_test)
        if (!number_comparison_holds(tests_[next_test].op, stored, tests_[next_test].bound)) return Outcome::Fail;
    }
    // Steps over the tag byte and the integer form: a form of 3 bytes at offset 0 puts the next
    // part at offset 4.
    at += 1 + length;
  }
  // Every tested part lies within tags_, so all tests have held by now. Key bytes after the last
  // part read are not looked at.
  return Outcome::Pass;
}

}  // namespace viduvurar::exec
