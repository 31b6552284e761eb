// IN lists, IN sets, BETWEEN and CASE.
#include <algorithm>

#include "sql/eval/evaluator.hpp"
#include "sql/eval/in_list_sets.hpp"
#include "sql/encoding/key.hpp"
#include "sql/types/compare.hpp"

namespace viduvurar::eval {

namespace ex = sql::ex;
using sql::BinOp;
using sql::ConversionFamilies;
using sql::Expr;
using sql::SqlError;
using sql::Value;
using sql::ValueTag;

ValueResult eval_in_list(const Expr& tested, const Value& value, std::span<const Expr> items,
                         const EvalContext& ctx, bool negated) {
  // An empty list is decided before the NULL check: NULL IN () is FALSE and NULL NOT IN () is
  // TRUE, as there is nothing to compare with.
  if (items.empty()) return Value::boolean(negated);
  if (value.is_null()) return Value::null();
  if (value.is(ValueTag::Integer)) {
    if (const auto* set = ConstantInListScope::integer_set(items, ctx)) {
      // binary_search relies on `values` being sorted. NULL items are known only through
      // `has_null`, so a miss must consult it.
      if (std::binary_search(set->values.begin(), set->values.end(), value.i64_unchecked()))
        return Value::boolean(!negated);
      return set->has_null ? Value::null() : Value::boolean(negated);
    }
  }
  bool saw_null = false;
  for (const Expr& item : items) {
    const Value v = VIDU_TRY(eval_expr(item, ctx));
    if (v.is_null()) {
      saw_null = true;
      continue;
    }
    const OptCollation c =
        both_text(value, v) ? comparison_collation(tested, item, *ctx.row.scope) : std::nullopt;
    // The first match ends the loop, so later items are not evaluated and an error in them does
    // not surface. A NULL seen earlier no longer matters then: 5 IN (NULL, 5) is TRUE, while 5 IN
    // (NULL, 1) is NULL.
    if (VIDU_TRY(collated_equals(value, v, c))) return Value::boolean(!negated);
  }
  return saw_null ? Value::null() : Value::boolean(negated);
}

bool value_contains_interval(const Value& v) noexcept {
  if (v.is(ValueTag::Interval)) return true;
  if (!v.is(ValueTag::Array)) return false;
  for (const Value& e : v.as_array())
    if (value_contains_interval(e)) return true;
  return false;
}

Value normalize_key_value(Value v, sql::Collation collation) {
  switch (v.tag()) {
    case sql::ValueTag::Text:
      return sql::collate_key_value(std::move(v), collation);
    case sql::ValueTag::Interval:
      return Value::interval(sql::interval_normal_form(v.interval_unchecked()));
    case sql::ValueTag::Array: {
      // An array is rebuilt only when an interval lies somewhere inside it, at any depth.
      if (!value_contains_interval(v)) return v;
      std::vector<Value> elements;
      elements.reserve(v.as_array().size());
      for (const Value& e : v.as_array()) elements.push_back(normalize_key_value(e, collation));
      return Value::array(std::move(elements));
    }
    default:
      return v;
  }
}

namespace {

// The conversion family bit of a value's type (none for the others).
std::uint8_t value_family(const Value& v) noexcept {
  switch (v.tag()) {
    case ValueTag::Date: return ConversionFamilies::kDate;
    case ValueTag::Time: return ConversionFamilies::kTime;
    case ValueTag::Timestamp: return ConversionFamilies::kTimestamp;
    case ValueTag::Interval: return ConversionFamilies::kInterval;
    case ValueTag::Text: return ConversionFamilies::kText;
    case ValueTag::Integer: return ConversionFamilies::kInteger;
    default: return 0;
  }
}

}  // namespace

// Collects what eval_in_set needs to choose its way: the members, a flag in place of any NULL, and
// the family bits of their types, which help tell whether a plain lookup is enough.
ex::InSet build_in_set(Expr tested, std::span<const Value> values, bool negated, sql::Collation collation) {
  ex::InSet set;
  set.expr = std::move(tested);
  set.negated = negated;
  set.collation = collation;
  for (const Value& v : values) {
    if (v.is_null()) {
      set.has_null = true;
      continue;
    }
    set.families.bits |= value_family(v);
    set.values.insert(v);
  }
  return set;
}

namespace {

// True when a plain lookup is not enough and the value must be compared with the members through
// collated_equals. The mask depends on the value's type and is tested against the members' family
// bits; for an array only the value itself is examined.
bool needs_scan(const Value& v, std::uint8_t families) noexcept {
  switch (v.tag()) {
    case ValueTag::Integer:
    case ValueTag::Text: return (families & 15) != 0;
    case ValueTag::Time: return (families & 48) != 0;
    case ValueTag::Date: return (families & 52) != 0;
    case ValueTag::Timestamp: return (families & 49) != 0;
    case ValueTag::Interval: return (families & 56) != 0;
    case ValueTag::Array: return value_contains_interval(v);
    default: return false;
  }
}

}  // namespace

// Makes for one member the choice eval_in_set makes for a whole set, so the two conditions must
// change together. Neither side is tested for NULL here.
Result<bool, SqlError> in_set_member_equals(const Value& value, const Value& member, OptCollation collation) {
  if ((collation && value.is(ValueTag::Text)) || needs_scan(value, value_family(member)))
    return collated_equals(value, member, collation);
  return sql::values_equal(value, member);
}

ValueResult eval_in_set(const Value& value, const ex::InSet& set, OptCollation collation) {
  // A set holding only NULL is not empty in this sense: it goes on and gives NULL for every value.
  if (set.values.empty() && !set.has_null) return Value::boolean(set.negated);
  if (value.is_null()) return Value::null();
  const bool scan = (collation && value.is(ValueTag::Text)) || needs_scan(value, set.families.bits);
  if (!scan) {
    if (set.values.contains(value)) return Value::boolean(!set.negated);
  } else {
    for (const Value& member : set.values)
      if (VIDU_TRY(collated_equals(value, member, collation))) return Value::boolean(!set.negated);
  }
  return set.has_null ? Value::null() : Value::boolean(set.negated);
}

// Both bounds are compared before either result is looked at, so an error from the upper one
// surfaces even when the lower one already fails. Each bound has its own collation.
ValueResult eval_between(const Value& value, const Value& low, const Value& high, bool negated,
                         OptCollation low_c, OptCollation high_c) {
  Value ge, le;
  if (low_c && value.is(ValueTag::Text) && low.is(ValueTag::Text)) {
    ge = Value::boolean(sql::compare_collated_text(*low_c, value.bytes_unchecked(), low.bytes_unchecked()) >=
                        0);
  } else {
    ge = VIDU_TRY(eval_binary_op(value, BinOp::GtEq, low, nullptr));
  }
  if (high_c && value.is(ValueTag::Text) && high.is(ValueTag::Text)) {
    le = Value::boolean(
        sql::compare_collated_text(*high_c, value.bytes_unchecked(), high.bytes_unchecked()) <= 0);
  } else {
    le = VIDU_TRY(eval_binary_op(value, BinOp::LtEq, high, nullptr));
  }
  const bool ge_false = ge.is(ValueTag::Boolean) && !ge.as_bool();
  const bool le_false = le.is(ValueTag::Boolean) && !le.as_bool();
  // One false bound decides the answer even if the other is NULL: 5 BETWEEN 10 AND NULL is FALSE,
  // while 5 BETWEEN 1 AND NULL is NULL.
  if (ge_false || le_false) return Value::boolean(negated);
  if (ge.is_null() || le.is_null()) return Value::null();
  return Value::boolean(!negated);
}

// NULL does not hold, INTEGER and BOOLEAN hold when nonzero, and a value of another type holds
// whatever its content.
bool when_holds(const Value& v) noexcept {
  switch (v.tag()) {
    case ValueTag::Null: return false;
    case ValueTag::Integer:
    case ValueTag::Boolean: return v.i64_unchecked() != 0;
    default: return true;
  }
}

ValueResult eval_case(const ex::Case& node, const EvalContext& ctx) {
  // Conditions and results alternate in one list: pair i has its WHEN at 2i and its THEN at 2i +
  // 1.
  const std::size_t pairs = node.conditions.size() / 2;
  if (node.operand) {
    const Expr& operand_expr = **node.operand;
    const Value operand = VIDU_TRY(eval_expr(operand_expr, ctx));
    for (std::size_t i = 0; i < pairs; ++i) {
      const Expr& when_expr = node.conditions[2 * i];
      const Value w = VIDU_TRY(eval_expr(when_expr, ctx));
      // NULL equals nothing here, so CASE NULL WHEN NULL falls through to ELSE.
      if (operand.is_null() || w.is_null()) continue;
      const OptCollation c = comparison_collation(operand_expr, when_expr, *ctx.row.scope);
      if (VIDU_TRY(collated_equals(operand, w, c))) return eval_expr(node.conditions[2 * i + 1], ctx);
    }
  } else {
    for (std::size_t i = 0; i < pairs; ++i) {
      const Value w = VIDU_TRY(eval_expr(node.conditions[2 * i], ctx));
      // Only the chosen result is evaluated; the pairs after it and the results passed over are
      // not, so errors in those do not surface.
      if (when_holds(w)) return eval_expr(node.conditions[2 * i + 1], ctx);
    }
  }
  if (node.else_result) return eval_expr(**node.else_result, ctx);
  return Value::null();
}

}  // namespace viduvurar::eval
