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
  p.scope_ = &scope;
  p.add(filter);
  return p;
}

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
  } else if (const auto* par = e.as<ex::Parameter>()) {
    n.kind = Kind::Param;
    n.param = par->index;
  } else {
    n.kind = Kind::Fallback;
  }
  if (n.kind == Kind::Fallback) {
    n.left = static_cast<std::uint32_t>(fallbacks_.size());
    fallbacks_.push_back(eval::bind_column_positions(e, *scope_));
  }
  nodes_.push_back(std::move(n));
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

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
      Value lh, rh;
      const Value* l = VIDU_TRY(operand(n.left, row, cancel, lh));
      const Value* r = VIDU_TRY(operand(n.right, row, cancel, rh));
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
      return Value::boolean(v->is_null() == (n.kind == Kind::NullCheck));
    }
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

Result<bool, SqlError> ScanFilterProgram::passes(std::span<const Value> row, const CancelToken* cancel) const {
  const std::uint32_t root = static_cast<std::uint32_t>(nodes_.size() - 1);
  const Node& n = nodes_[root];
  if (n.kind == Kind::Slot || n.kind == Kind::Const) {
    Value h;
    return filter_passes(*VIDU_TRY(operand(root, row, cancel, h)));
  }
  return filter_passes(VIDU_TRY(eval_node(root, row, cancel)));
}

}  // namespace viduvurar::exec
