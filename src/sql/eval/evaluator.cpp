/*
 * Evaluates an expression tree for one row by recursion. eval_expr is the way in for operands: it
 * makes sure the row's time zone is installed and passes the node to eval_node, which switches on
 * the node's kind and calls eval_expr again for its operands. Column references read the row, the
 * EXCLUDED row or the trigger rows, and comparisons of two texts first choose a collation from the
 * operand expressions. An error normally ends the evaluation at once, except where a subquery's
 * error cannot change the result. Subqueries must have been replaced before evaluation, since
 * their own nodes only return errors.
 */
#include "sql/eval/evaluator.hpp"

#include <fmt/format.h>

#include "sql/convert/cast.hpp"
#include "sql/eval/like.hpp"
#include "sql/eval/statement_context.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::eval {

namespace ex = sql::ex;
using sql::BinOp;
using sql::Expr;
using sql::SqlError;
using sql::Value;
using sql::ValueTag;

ValueResult eval_expr(const Expr& e, const EvalContext& ctx) {
  const RowContext& row = ctx.row;
  // The zone is installed once per row context, and recursive calls that find the same context
  // installed go straight to eval_node. Contexts are compared by address, so another one with
  // equal contents installs its own zone.
  if (row.zone && StatementContext::current().installed_row_context() != &row) {
    // Must stay alive until eval_node has returned, hence the return inside this block.
    const RowZoneScope installed(&row, *row.zone);
    return eval_node(e, ctx);
  }
  return eval_node(e, ctx);
}

namespace {

Value cell(std::span<const Value> row, std::uint32_t position) {
  VIDU_ASSERT(position < row.size(), "resolved column position outside its row");
  return row[position];
}

ValueResult eval_parameter(std::uint64_t n, const RowContext& row) {
  const std::span<const Value> params = row.params;
  // Parameters count from 1: index 1 reads params[0], and with two parameters index 3 is an error.
  // Zero is refused first because n - 1 would wrap around.
  if (n == 0 || n > params.size()) return Err{SqlError::parameter_count_mismatch(n, params.size())};
  return params[n - 1];
}

ValueResult eval_input_ref(const ex::InputRef& r, const EvalContext& ctx) {
  // A slot provider is asked first, after a cancellation check. If it has no value for this index,
  // the row itself is tried.
  if (ctx.slots) {
    if (ctx.row.cancel && ctx.row.cancel->is_cancelled()) return Err{SqlError::interrupted()};
    auto v = VIDU_TRY(ctx.slots->slot_value(r.index, ctx.row));
    if (v) return std::move(*v);
  }
  if (r.index < ctx.row.row.size()) return ctx.row.row[r.index];
  // A bad index is a returned error here, whereas cell asserts.
  return Err{SqlError::plan(fmt::format("internal input slot {} is outside the execution row", r.index))};
}

ValueResult eval_qualified(const ex::QualifiedColumn& q, const RowContext& row) {
  // The name has its special meaning only while an excluded scope is set; otherwise it is resolved
  // below like any other qualifier.
  if (row.excluded_scope && sql::ascii_iequals(q.table, "excluded")) {
    const std::uint32_t pos = VIDU_TRY(resolve_column(*row.excluded_scope, to_ascii_lowercase(q.column)));
    // The source takes precedence over the row when both are set.
    if (row.excluded_source) return row.excluded_source->excluded_value(pos);
    return cell(row.excluded_row, pos);
  }
  const bool is_new = sql::ascii_iequals(q.table, "new");
  const bool is_old = !is_new && sql::ascii_iequals(q.table, "old");
  if (is_new || is_old) {
    // Rows given in the row context win over those installed for the thread.
    if (row.trigger_scope) {
      const std::uint32_t pos = VIDU_TRY(resolve_column(*row.trigger_scope, to_ascii_lowercase(q.column)));
      const auto& r = is_new ? row.new_row : row.old_row;
      // The column is resolved before this test, so an unknown name is an error even when the row
      // is absent. A known column of an absent row, such as OLD in an INSERT, reads as NULL.
      if (!r) return Value::null();
      return cell(*r, pos);
    }
    if (trigger_rows_installed()) {
      // This is a private deep copy, which is why the value can be moved out of it below. The copy
      // and the scope are made anew for each reference evaluated this way.
      std::optional<TriggerRows> rows = current_trigger_rows();
      const ColumnScope scope = build_column_scope(is_new ? rows->new_columns : rows->old_columns);
      const std::uint32_t pos = VIDU_TRY(resolve_column(scope, to_ascii_lowercase(q.column)));
      auto& r = is_new ? rows->new_row : rows->old_row;
      if (!r) return Value::null();
      return take_row_value(std::move(*r), pos);
    }
  }
  // NEW and OLD also arrive here when no trigger rows are available, and are then ordinary
  // qualifiers.
  const std::uint32_t pos = VIDU_TRY(resolve_qualified_column(*row.scope, q.table, q.column));
  return cell(row.row, pos);
}

ValueResult eval_quantified(const ex::Quantified& q, const EvalContext& ctx) {
  if (!is_comparison(q.op))
    return Err{SqlError::unsupported(fmt::format("ANY/ALL comparison op {}", sql::binop_name(q.op)))};
  const Value left = VIDU_TRY(eval_expr(*q.left, ctx));
  // Alternative 1 of the right side is the array expression; a subquery should have been turned
  // into an array by now.
  const auto* arr_expr = std::get_if<1>(&q.right.node);
  if (!arr_expr) return Err{SqlError::unsupported("ANY/ALL subquery not materialized (internal error)")};
  const Value arr = VIDU_TRY(eval_expr(**arr_expr, ctx));
  if (arr.is_null()) return Value::null();
  if (!arr.is(ValueTag::Array)) return Err{SqlError::type_mismatch("ARRAY", type_name(arr))};
  const bool any = q.quantifier == sql::Quantifier::Any;
  // Chosen once for the whole array, because it depends on the two expressions and not on the
  // elements.
  const OptCollation c = comparison_collation(*q.left, **arr_expr, *ctx.row.scope);
  const auto elems = arr.as_array();
  // Must come before the NULL test of the left side: over an empty array ANY is false and ALL is
  // true, even for a NULL left operand.
  if (elems.empty()) return Value::boolean(!any);
  if (left.is_null()) return Value::null();
  bool saw_null = false, saw_true = false, saw_false = false;
  // The loop does not stop at a deciding element, so an error from comparing a later one still
  // fails the expression.
  for (const Value& e : elems) {
    if (e.is_null()) {
      saw_null = true;
      continue;
    }
    const Value r = VIDU_TRY(compare_with_collation(left, q.op, e, c, ctx.row.cancel));
    if (r.is_null()) {
      saw_null = true;
    } else if (r.is(ValueTag::Boolean)) {
      (r.as_bool() ? saw_true : saw_false) = true;
    } else {
      return Err{SqlError::type_mismatch("BOOLEAN", type_name(r))};
    }
  }
  // NULL counts only if no element decides: 5 = ANY of (1, NULL) is NULL, but of (5, NULL) it is
  // true. Likewise 5 = ALL of (5, NULL) is NULL, and of (1, NULL) it is false.
  if (any) return saw_true ? Value::boolean(true) : (saw_null ? Value::null() : Value::boolean(false));
  return saw_false ? Value::boolean(false) : (saw_null ? Value::null() : Value::boolean(true));
}

}  // namespace

// The case numbers are the positions of the node types in Expr::Node, partly pinned by the
// assertions at the end. Each as<>() result is dereferenced unchecked, so a case must name exactly
// the type at its index.
ValueResult eval_node(const Expr& e, const EvalContext& ctx) {
  const RowContext& row = ctx.row;
  switch (e.node.index()) {
    case 0: return e.as<ex::Literal>()->value;
    case 1: return e.as<ex::BoundColumn>()->value;
    case 2: return eval_input_ref(*e.as<ex::InputRef>(), ctx);
    case 3: {
      const std::uint32_t pos = VIDU_TRY(resolve_column(*row.scope, e.as<ex::Column>()->name));
      return cell(row.row, pos);
    }
    case 4: return eval_qualified(*e.as<ex::QualifiedColumn>(), row);
    case 5: {
      const auto& b = *e.as<ex::BinaryOp>();
      const Value l = VIDU_TRY(eval_expr(*b.left, ctx));
      // Kept as a result and not unwrapped, so that its error can be examined. The right operand
      // is evaluated even if the left already decides; an error in the left one returns before
      // this point.
      auto right = eval_expr(*b.right, ctx);
      if (!right) {
        // FALSE AND x, TRUE OR x: the result does not need x, so an error a
        // subquery in x raised where its value was read does not fail the row.
        if (right.error().from_subquery() && l.is(ValueTag::Boolean) &&
            ((b.op == BinOp::And && !l.as_bool()) || (b.op == BinOp::Or && l.as_bool())))
          return l;
        return Err{std::move(right.error())};
      }
      const Value r = std::move(*right);
      // The collation only matters for two TEXT values; the choice never fails.
      if (!is_comparison(b.op) || !both_text(l, r)) return eval_binary_op(l, b.op, r, row.cancel);
      const OptCollation c = comparison_collation(*b.left, *b.right, *row.scope);
      return compare_with_collation(l, b.op, r, c, row.cancel);
    }
    case 6: {
      const auto& u = *e.as<ex::UnaryOp>();
      const Value v = VIDU_TRY(eval_expr(*u.expr, ctx));
      return eval_unary_op(u.op, v);
    }
    case 7: {
      const Value v = VIDU_TRY(eval_expr(*e.as<ex::IsNull>()->expr, ctx));
      return Value::boolean(v.is_null());
    }
    case 8: {
      const Value v = VIDU_TRY(eval_expr(*e.as<ex::IsNotNull>()->expr, ctx));
      return Value::boolean(!v.is_null());
    }
    case 9: {
      const auto& f = *e.as<ex::Function>();
      // The arguments are passed on as expressions, not yet evaluated.
      return eval_scalar_function(f.name, f.args, ctx);
    }
    case 10: return Err{SqlError::unsupported("COUNT(*) in non-aggregate context")};
    case 11:
    case 13:
    case 14: return Err{SqlError::unsupported("subquery not materialized (internal error)")};
    case 12: {
      const auto& in = *e.as<ex::InList>();
      const Value v = VIDU_TRY(eval_expr(*in.expr, ctx));
      // The left expression goes along with its value because collations are chosen from
      // expressions, and the list is handed over unevaluated.
      return eval_in_list(*in.expr, v, in.list, ctx, in.negated);
    }
    case 15: {
      const auto& s = *e.as<ex::InSet>();
      const Value v = VIDU_TRY(eval_expr(*s.expr, ctx));
      OptCollation c = expr_collation_any(*s.expr, *row.scope);
      // The set's collation serves only if the left operand yields none. BINARY on the left still
      // counts as found and blocks this fallback, after which effective_collation drops it.
      if (!c) c = s.collation;
      return eval_in_set(v, s, effective_collation(c));
    }
    case 16: {
      const auto& b = *e.as<ex::Between>();
      const Value v = VIDU_TRY(eval_expr(*b.expr, ctx));
      const Value lo = VIDU_TRY(eval_expr(*b.low, ctx));
      // Each bound gets its own collation, since the two bound expressions may call for different
      // ones.
      const OptCollation lc =
          both_text(v, lo) ? comparison_collation(*b.expr, *b.low, *row.scope) : std::nullopt;
      auto high = eval_expr(*b.high, ctx);
      if (!high) {
        // x BETWEEN lo AND hi is x >= lo AND x <= hi: a value below lo does
        // not need hi, so an error a subquery in hi raised where its value
        // was read does not fail the row (against a NULL bound the test
        // below lo alone decides, else it stays NULL).
        if (!high.error().from_subquery()) return Err{std::move(high.error())};
        // NULL stands in for the failed bound: 5 BETWEEN 10 AND it is false whatever the bound is,
        // so the row goes on, while 15 against the same low bound stays NULL and the error is
        // returned.
        const Value decided = VIDU_TRY(eval_between(v, lo, Value::null(), b.negated, lc, std::nullopt));
        if (decided.is_null()) return Err{std::move(high.error())};
        return decided;
      }
      const Value hi = std::move(*high);
      const OptCollation hc =
          both_text(v, hi) ? comparison_collation(*b.expr, *b.high, *row.scope) : std::nullopt;
      return eval_between(v, lo, hi, b.negated, lc, hc);
    }
    case 17: {
      const auto& d = *e.as<ex::IsDistinctFrom>();
      const Value l = VIDU_TRY(eval_expr(*d.left, ctx));
      const Value r = VIDU_TRY(eval_expr(*d.right, ctx));
      bool distinct;
      if (l.is_null() || r.is_null()) {
        // Two NULLs are not distinct, and one NULL against a value is. collated_equals is called
        // only for two non-NULL values.
        distinct = l.is_null() != r.is_null();
      } else {
        distinct = !VIDU_TRY(collated_equals(l, r, comparison_collation(*d.left, *d.right, *row.scope)));
      }
      // Flips the answer for the negated form: 1 IS NOT DISTINCT FROM 1 has distinct false and
      // negated true, which gives true.
      return Value::boolean(distinct != d.negated);
    }
    case 18: {
      const auto& l = *e.as<ex::Like>();
      const Value v = VIDU_TRY(eval_expr(*l.expr, ctx));
      const Value p = VIDU_TRY(eval_expr(*l.pattern, ctx));
      if (l.escape) {
        const Value esc = VIDU_TRY(eval_expr(**l.escape, ctx));
        // A null pointer means no ESCAPE clause, while an ESCAPE that evaluates to NULL is passed
        // as a NULL value.
        return eval_like(v, p, &esc, l.negated);
      }
      return eval_like(v, p, nullptr, l.negated);
    }
    case 19: return eval_case(*e.as<ex::Case>(), ctx);
    case 20: {
      for (const Expr& a : e.as<ex::Coalesce>()->args) {
        Value v = VIDU_TRY(eval_expr(a, ctx));
        // Stops at the first non-NULL value, so later arguments are not evaluated and cannot raise
        // errors.
        if (!v.is_null()) return v;
      }
      return Value::null();
    }
    case 21: {
      const auto& c = *e.as<ex::Cast>();
      sql::InterruptContext ic{row.cancel, 0};
      // Only two casts are merged at a time. With three nested, the outer two are handled here and
      // the innermost by the recursive call for their operand.
      if (const auto* inner = c.expr->as<ex::Cast>()) {  // a cast of a cast: JSON minifying skips the middle value
        const Value v = VIDU_TRY(eval_expr(*inner->expr, ctx));
        return sql::eval_cast_twice(v, inner->data_type, c.data_type, &ic);
      }
      const Value v = VIDU_TRY(eval_expr(*c.expr, ctx));
      return sql::eval_cast(v, c.data_type, &ic);
    }
    case 22: return eval_parameter(e.as<ex::Parameter>()->index, row);
    case 23: return Err{SqlError::unsupported("window functions are only allowed in SELECT columns")};
    case 24: return eval_expr(*e.as<ex::Collate>()->expr, ctx);
    // COLLATE leaves the value as it is; the enclosing comparison finds the collation by looking
    // at the expression tree.
    case 25: return Value::null();
    case 26: {
      const auto& elems = e.as<ex::ArrayLiteral>()->elements;
      std::vector<Value> out;
      out.reserve(elems.size());
      // NULL elements are kept, and the first failing element fails the whole array.
      for (const Expr& x : elems) out.push_back(VIDU_TRY(eval_expr(x, ctx)));
      return Value::array(std::move(out));
    }
    case 27: return eval_quantified(*e.as<ex::Quantified>(), ctx);
    default: VIDU_ASSERT(false, "unknown expression kind"); return Value::null();
  }
}

// The variant order the switch above relies on.
static_assert(std::is_same_v<std::variant_alternative_t<0, Expr::Node>, ex::Literal>);
static_assert(std::is_same_v<std::variant_alternative_t<12, Expr::Node>, ex::InList>);
static_assert(std::is_same_v<std::variant_alternative_t<15, Expr::Node>, ex::InSet>);
static_assert(std::is_same_v<std::variant_alternative_t<21, Expr::Node>, ex::Cast>);
static_assert(std::is_same_v<std::variant_alternative_t<27, Expr::Node>, ex::Quantified>);
// A kind added to the variant fails this check until the switch is revisited; when one is
// inserted, the case numbers after it must be shifted too.
static_assert(std::variant_size_v<Expr::Node> == 28);

}  // namespace viduvurar::eval
