/*
 * Turns a filter expression into a flat node array and then tests rows against that array.
 * Compilation is one recursive descent: add appends a node after its children and hands back its
 * index, so a parent refers to children by number and the root ends up last. Evaluation starts at
 * that last node and recurses the same way, through operand where a borrowed value will do and
 * through eval_node where a value of its own is needed. Child lists of varying length sit in
 * lists_, with list_collations_ kept entry for entry beside it. The evaluation methods are const
 * and write only to locals of the call.
 */
#include "sql/exec/scan_filter.hpp"

#include "sql/eval/binary_ops.hpp"
#include "sql/eval/column_binding.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/eval/statement_context.hpp"
#include "sql/exec/scan_keys.hpp"

namespace viduvurar::exec {

namespace ex = sql::ex;
using sql::SqlError;
using sql::Value;

ScanFilterProgram ScanFilterProgram::compile(const sql::Expr& filter, const eval::ColumnScope& scope) {
  ScanFilterProgram p;
  // Set before add runs, because add dereferences scope_ to resolve columns and pick collations.
  p.scope_ = &scope;
  p.add(filter);
  return p;
}

// Appends the node for e after the nodes of its children and returns its index. For a > 5 with a
// resolvable, the Slot gets 0, the Const 1 and the Infix 2, with left 0 and right 1. A node is
// built in a local and pushed at the end, since the recursive calls grow nodes_ meanwhile.
std::uint32_t ScanFilterProgram::add(const sql::Expr& e) {
  Node n;
  if (const auto* l = e.as<ex::Literal>()) {
    n.constant = l->value;
  } else if (const auto* b = e.as<ex::BoundColumn>()) {
    n.constant = b->value;
  } else if (const auto* c = e.as<ex::Column>()) {
    auto pos = eval::resolve_column(*scope_, c->name);
    if (pos.ok()) {
      n.kind = Kind::Slot;
      n.left = *pos;
    } else {
      n.kind = Kind::Fallback;
    }
  } else if (const auto* bin = e.as<ex::BinaryOp>()) {
    n.kind = Kind::Infix;
    n.op = bin->op;
    // Picked from the expressions at compile time, because the child nodes keep only positions and
    // values and no longer tell which column they came from.
    n.collation = eval::comparison_collation(*bin->left, *bin->right, *scope_);
    n.left = add(*bin->left);
    n.right = add(*bin->right);
  } else if (const auto* u = e.as<ex::UnaryOp>()) {
    n.kind = Kind::Prefix;
    n.unary = u->op;
    n.left = add(*u->expr);
  } else if (const auto* isn = e.as<ex::IsNull>()) {
    n.kind = Kind::NullCheck;
    n.left = add(*isn->expr);
  } else if (const auto* nn = e.as<ex::IsNotNull>()) {
    n.kind = Kind::NotNullCheck;
    n.left = add(*nn->expr);
  } else if (const auto* cs = e.as<ex::Case>(); cs && !cs->operand) {
    n.kind = Kind::Case;
    // Child indexes are gathered here first: a nested CASE, IN or BETWEEN appends its own run to
    // lists_ during add, and writing directly would split this node's run.
    std::vector<std::uint32_t> children;
    for (const sql::Expr& x : cs->conditions) children.push_back(add(x));
    if (cs->else_result) children.push_back(add(**cs->else_result));
    // Here negated records that an ELSE exists, which makes the last entry of the run the ELSE
    // result instead of half of a pair.
    n.negated = cs->else_result.has_value();
    n.left = static_cast<std::uint32_t>(lists_.size());
    n.right = static_cast<std::uint32_t>(children.size());
    for (std::uint32_t ch : children) {
      lists_.push_back(ch);
      // CASE has no collation per child; the empty entry keeps both vectors the same length, so
      // that an InList can use one index for both.
      list_collations_.push_back(std::nullopt);
    }
  } else if (const auto* in = e.as<ex::InList>()) {
    n.kind = Kind::InList;
    n.negated = in->negated;
    n.left = add(*in->expr);
    std::vector<std::uint32_t> children;
    for (const sql::Expr& x : in->list) children.push_back(add(x));
    // Taken after the items are added, so that runs pushed by nested lists lie before this one.
    n.list = static_cast<std::uint32_t>(lists_.size());
    n.right = static_cast<std::uint32_t>(children.size());
    for (std::size_t i = 0; i < children.size(); ++i) {
      lists_.push_back(children[i]);
      list_collations_.push_back(eval::comparison_collation(*in->expr, in->list[i], *scope_));
    }
  } else if (const auto* bt = e.as<ex::Between>()) {
    n.kind = Kind::Between;
    n.negated = bt->negated;
    n.collation = eval::comparison_collation(*bt->expr, *bt->low, *scope_);
    n.high_collation = eval::comparison_collation(*bt->expr, *bt->high, *scope_);
    n.left = add(*bt->expr);
    const std::uint32_t low = add(*bt->low);
    const std::uint32_t high = add(*bt->high);
    n.list = static_cast<std::uint32_t>(lists_.size());
    lists_.push_back(low);
    lists_.push_back(high);
    // The two bounds keep their collations in the node itself; these entries are padding that
    // preserves the pairing with lists_.
    list_collations_.push_back(std::nullopt);
    list_collations_.push_back(std::nullopt);
  } else if (const auto* par = e.as<ex::Parameter>()) {
    // The statement's parameters do not change while one scan runs: a
    // parameter that exists is a constant of this program (read once, not
    // per row, and available to worker threads without the statement's
    // context); a missing one keeps its error for evaluation time.
    const std::span<const Value> params = eval::StatementContext::current().parameters();
    // Indexes count from 1, so with two parameters 1 and 2 become constants, while 0 and 3 become
    // Param nodes.
    if (par->index >= 1 && par->index <= params.size()) {
      n.constant = params[par->index - 1];
    } else {
      n.kind = Kind::Param;
      n.param = par->index;
    }
  } else {
    n.kind = Kind::Fallback;
  }
  // Reached by a column that did not resolve as well as by an unhandled expression, such as a CASE
  // with an operand. For this kind left is an index into fallbacks_, not a node.
  if (n.kind == Kind::Fallback) {
    n.left = static_cast<std::uint32_t>(fallbacks_.size());
    fallbacks_.push_back(eval::bind_column_positions(e, *scope_));
  }
  nodes_.push_back(std::move(n));
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

namespace {

using sql::BinOp;
using sql::ValueTag;

// Callers must pass one of the six comparisons, since any operator not listed is answered as GtEq.
template <class T>
bool holds(BinOp op, T a, T b) {
  switch (op) {
    case BinOp::Eq: return a == b;
    case BinOp::NotEq: return a != b;
    case BinOp::Lt: return a < b;
    case BinOp::LtEq: return a <= b;
    case BinOp::Gt: return a > b;
    default: return a >= b;  // GtEq
  }
}

// The operator over the common operand pairs, computed here exactly as the
// general operator routine computes them: comparisons of two numbers (no
// NaN), AND and OR of two BOOLEANs, checked INTEGER +, - and *. Anything
// else answers false and is left to that routine.
bool fast_infix(const Value& l, BinOp op, const Value& r, Result<Value, SqlError>& out) {
  const ValueTag lt = l.tag(), rt = r.tag();
  if (lt == ValueTag::Integer && rt == ValueTag::Integer) {
    const std::int64_t a = l.i64_unchecked(), b = r.i64_unchecked();
    std::int64_t v = 0;
    bool overflow = false;
    switch (op) {
      case BinOp::Eq:
      case BinOp::NotEq:
      case BinOp::Lt:
      case BinOp::LtEq:
      case BinOp::Gt:
      case BinOp::GtEq: out = Value::boolean(holds(op, a, b)); return true;
      // The builtin reports overflow instead of wrapping silently: 9223372036854775807 + 1 sets
      // the flag, and the result becomes the integer_overflow error, with v ignored.
      case BinOp::Add: overflow = __builtin_add_overflow(a, b, &v); break;
      case BinOp::Sub: overflow = __builtin_sub_overflow(a, b, &v); break;
      case BinOp::Mul: overflow = __builtin_mul_overflow(a, b, &v); break;
      default: return false;
    }
    out = overflow ? Result<Value, SqlError>(Err{SqlError::integer_overflow()}) : Value::integer(v);
    return true;
  }
  if ((lt == ValueTag::Integer || lt == ValueTag::Real) && (rt == ValueTag::Integer || rt == ValueTag::Real)) {
    // Arithmetic with a REAL operand leaves here, before anything is written to out.
    if (!eval::is_comparison(op)) return false;
    const double a = lt == ValueTag::Integer ? static_cast<double>(l.i64_unchecked()) : l.real_unchecked();
    const double b = rt == ValueTag::Integer ? static_cast<double>(r.i64_unchecked()) : r.real_unchecked();
    // Only a NaN differs from itself, so this sends NaN operands to the general routine.
    if (a != a || b != b) return false;
    out = Value::boolean(holds(op, a, b));
    return true;
  }
  if (lt == ValueTag::Boolean && rt == ValueTag::Boolean && (op == BinOp::And || op == BinOp::Or)) {
    const bool a = l.i64_unchecked() != 0, b = r.i64_unchecked() != 0;
    out = Value::boolean(op == BinOp::And ? (a && b) : (a || b));
    return true;
  }
  return false;
}

}  // namespace

// Gives a pointer to the node's value, so constants and row cells are read without a copy. A
// computed value is stored in held, so the pointer is good only while held, the row and the
// program live; callers therefore declare held beside the pointer.
Result<const Value*, SqlError> ScanFilterProgram::operand(std::uint32_t at, std::span<const Value> row,
                                                          const CancelToken* cancel, Value& held) const {
  const Node& n = nodes_[at];
  if (n.kind == Kind::Const) return &n.constant;
  if (n.kind == Kind::Slot) {
    VIDU_ASSERT(n.left < row.size(), "scan filter slot beyond the row");
    return &row[n.left];
  }
  held = VIDU_TRY(eval_node(at, row, cancel));
  return &held;
}

Result<Value, SqlError> ScanFilterProgram::eval_node(std::uint32_t at, std::span<const Value> row,
                                                     const CancelToken* cancel) const {
  const Node& n = nodes_[at];
  switch (n.kind) {
    case Kind::Const: return n.constant;
    case Kind::Slot:
      VIDU_ASSERT(n.left < row.size(), "scan filter slot beyond the row");
      return row[n.left];
    case Kind::Param: {
      const std::span<const Value> params = eval::StatementContext::current().parameters();
      if (n.param == 0 || n.param > params.size())
        return Err{SqlError::parameter_count_mismatch(n.param, params.size())};
      return params[n.param - 1];
    }
    case Kind::Infix: {
      // Each side has its own holder, because both pointers must stay valid until the operator has
      // run.
      Value lh, rh;
      const Value* l = VIDU_TRY(operand(n.left, row, cancel, lh));
      const Value* r = VIDU_TRY(operand(n.right, row, cancel, rh));
      // A placeholder that fast_infix overwrites only when it answers true.
      Result<Value, SqlError> out = Value();
      if (fast_infix(*l, n.op, *r, out)) return out;
      return eval::compare_with_collation(*l, n.op, *r, n.collation, cancel);
    }
    case Kind::Prefix: {
      Value h;
      const Value* v = VIDU_TRY(operand(n.left, row, cancel, h));
      return eval::eval_unary_op(n.unary, *v);
    }
    case Kind::NullCheck:
    case Kind::NotNullCheck: {
      Value h;
      const Value* v = VIDU_TRY(operand(n.left, row, cancel, h));
      // One comparison serves both kinds: for the value 5, is_null() is false, so NullCheck gives
      // false and NotNullCheck gives true.
      return Value::boolean(v->is_null() == (n.kind == Kind::NullCheck));
    }
    case Kind::Case:
    case Kind::InList:
    case Kind::Between: return eval_list_node(n, row, cancel);
    case Kind::Fallback: {
      eval::RowContext rc;
      rc.scope = scope_;
      rc.row = row;
      rc.cancel = cancel;
      return eval::eval_expr(fallbacks_[n.left], eval::EvalContext{rc, nullptr});
    }
  }
  return Value::null();
}

// CASE, IN and BETWEEN with the evaluator's rules: a searched CASE takes
// the first WHEN that holds (the filter truth rule); IN evaluates its value,
// then items until one equals it (NULL when none does and one was NULL);
// BETWEEN evaluates value, low and high, then the two comparisons.
Result<Value, SqlError> ScanFilterProgram::eval_list_node(const Node& n, std::span<const Value> row,
                                                          const CancelToken* cancel) const {
  switch (n.kind) {
    case Kind::Case: {
      // WHEN a THEN b ELSE c stores three entries, so (3 - 1) / 2 gives one pair and the ELSE is
      // at offset 2.
      const std::uint32_t pairs = (n.right - (n.negated ? 1 : 0)) / 2;
      for (std::uint32_t i = 0; i < pairs; ++i) {
        Value h;
        const Value* w = VIDU_TRY(operand(lists_[n.left + 2 * i], row, cancel, h));
        // Returning here leaves later branches unevaluated, so an error in one of them does not
        // surface.
        if (filter_passes(*w)) return eval_node(lists_[n.left + 2 * i + 1], row, cancel);
      }
      if (n.negated) return eval_node(lists_[n.left + n.right - 1], row, cancel);
      return Value::null();
    }
    case Kind::InList: {
      Value vh;
      const Value* value = VIDU_TRY(operand(n.left, row, cancel, vh));
      // Tested before the NULL check, so NULL IN () is false and NULL NOT IN () is true. The value
      // has already been evaluated, and its error still wins.
      if (n.right == 0) return Value::boolean(n.negated);
      if (value->is_null()) return Value::null();
      bool saw_null = false;
      for (std::uint32_t i = 0; i < n.right; ++i) {
        Value h;
        const Value* v = VIDU_TRY(operand(lists_[n.list + i], row, cancel, h));
        if (v->is_null()) {
          saw_null = true;
          // A NULL item does not settle the answer, as a later item may still match: 3 IN (NULL,
          // 3) is true, while 3 IN (NULL, 4) ends as NULL, and so does its NOT IN form.
          continue;
        }
        const eval::OptCollation c = eval::both_text(*value, *v) ? list_collations_[n.list + i] : std::nullopt;
        if (VIDU_TRY(eval::collated_equals(*value, *v, c))) return Value::boolean(!n.negated);
      }
      return saw_null ? Value::null() : Value::boolean(n.negated);
    }
    case Kind::Between: {
      // All three operands are evaluated before any comparison, so an error in high surfaces even
      // when low already excludes the value.
      Value vh, lh, hh;
      const Value* v = VIDU_TRY(operand(n.left, row, cancel, vh));
      const Value* lo = VIDU_TRY(operand(lists_[n.list], row, cancel, lh));
      const Value* hi = VIDU_TRY(operand(lists_[n.list + 1], row, cancel, hh));
      const eval::OptCollation lc = eval::both_text(*v, *lo) ? n.collation : std::nullopt;
      const eval::OptCollation hc = eval::both_text(*v, *hi) ? n.high_collation : std::nullopt;
      return eval::eval_between(*v, *lo, *hi, n.negated, lc, hc);
    }
    default: return Value::null();
  }
}

Result<bool, SqlError> ScanFilterProgram::passes(std::span<const Value> row, const CancelToken* cancel) const {
  // Needs at least one node, which compile guarantees by adding the root; on an empty program the
  // subtraction would wrap.
  const std::uint32_t root = static_cast<std::uint32_t>(nodes_.size() - 1);
  const Node& n = nodes_[root];
  // A bare column or constant is judged through the borrowed pointer, where eval_node would first
  // copy the value.
  if (n.kind == Kind::Slot || n.kind == Kind::Const) {
    Value h;
    return filter_passes(*VIDU_TRY(operand(root, row, cancel, h)));
  }
  return filter_passes(VIDU_TRY(eval_node(root, row, cancel)));
}

}  // namespace viduvurar::exec
