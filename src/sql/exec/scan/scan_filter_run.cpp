// ScanFilterProgram's second half: evaluating the compiled nodes against a
// row (scan_filter.hpp).
#include "sql/exec/scan/scan_filter.hpp"
#include "sql/exec/scan/scan_filter_operands.hpp"

#include <algorithm>

#include "sql/convert/cast.hpp"
#include "sql/eval/binary_ops.hpp"
#include "sql/eval/column_binding.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/eval/function_names.hpp"
#include "sql/eval/text_search_services.hpp"
#include "sql/eval/statement_context.hpp"
#include "sql/exec/scan/scan_cell_test.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/tree/volatility.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec {

namespace ex = sql::ex;
using sql::SqlError;
using sql::Value;
using namespace scan_filter_operands;

// The result of a general routine: kept in the node's slot, answered by pointer.
bool ScanFilterProgram::general(std::uint32_t at, Run& r, Result<Value, SqlError> v, Operand& out) const {
  if (!v.ok()) {
    r.error = std::move(v).error();
    return false;
  }
  slots_[at] = std::move(*v);
  refer(slots_[at], out);
  return true;
}

inline bool ScanFilterProgram::operand(std::uint32_t at, Run& r, Operand& out) const {
  const Node& n = nodes_[at];
  if (n.kind == Kind::Slot) {
    VIDU_ASSERT(n.left < r.row.size(), "scan filter slot beyond the row");
    refer(r.row[n.left], out);
    return true;
  }
  if (n.kind == Kind::Const) {
    out = constants_[at];
    return true;
  }
  if (n.kind == Kind::RightSlot) {
    VIDU_ASSERT(n.left < r.right.size(), "scan filter slot beyond the right row");
    refer(r.right[n.left], out);
    return true;
  }
  if ((n.kind == Kind::NullCheck || n.kind == Kind::NotNullCheck) &&
      (nodes_[n.left].kind == Kind::Slot || nodes_[n.left].kind == Kind::RightSlot)) {
    set_bool(out, slot_value(nodes_[n.left], r).is_null() == (n.kind == Kind::NullCheck));
    return true;
  }
  if (n.kind == Kind::Infix) return infix(n, at, r, out);
  if (n.kind == Kind::Case) return case_node(n, r, out);
  return node(at, r, out);
}

bool ScanFilterProgram::node(std::uint32_t at, Run& r, Operand& out) const {
  const Node& n = nodes_[at];
  switch (n.kind) {
    case Kind::Const: refer(n.constant, out); return true;
    case Kind::Slot:
      VIDU_ASSERT(n.left < r.row.size(), "scan filter slot beyond the row");
      refer(r.row[n.left], out);
      return true;
    case Kind::RightSlot:
      VIDU_ASSERT(n.left < r.right.size(), "scan filter slot beyond the right row");
      refer(r.right[n.left], out);
      return true;
    case Kind::Memo: return memo(n, r, out);
    case Kind::Param:
      if (n.param == 0 || n.param > r.params.size()) {
        r.error = SqlError::parameter_count_mismatch(n.param, r.params.size());
        return false;
      }
      refer(r.params[n.param - 1], out);
      return true;
    case Kind::Infix: return infix(n, at, r, out);
    case Kind::Prefix: {
      Operand v;
      if (!operand(n.left, r, v)) return false;
      if (v.kind == OK::Null) {
        set_null(out);
        return true;
      }
      if (n.unary == sql::UnaryOpKind::Not && (v.kind == OK::Integer || v.kind == OK::Boolean)) {
        set_bool(out, v.i == 0);
        return true;
      }
      if (n.unary == sql::UnaryOpKind::Neg && v.kind == OK::Integer && v.i != INT64_MIN) {
        set_int(out, -v.i);
        return true;
      }
      if (n.unary == sql::UnaryOpKind::Neg && v.kind == OK::Real) {
        set_real(out, -v.r);
        return true;
      }
      Value tmp;
      return general(at, r, eval::eval_unary_op(n.unary, value_of(v, tmp)), out);
    }
    case Kind::NullCheck:
    case Kind::NotNullCheck: {
      Operand v;
      if (!operand(n.left, r, v)) return false;
      set_bool(out, (v.kind == OK::Null) == (n.kind == Kind::NullCheck));
      return true;
    }
    case Kind::Case: return case_node(n, r, out);
    case Kind::InList: return in_node(n, r, out);
    case Kind::Between: return between_node(n, at, r, out);
    case Kind::Like: return like(n, at, r, out);
    case Kind::PathCall: return path_call(n, at, r, out);
    case Kind::RankCall: return rank_call(n, at, r, out);
    case Kind::Call: return call(n, at, r, out);
    case Kind::Cast: return cast(n, at, r, out);
    case Kind::Fallback: {
      return general(at, r, eval::eval_in_row(fallbacks_[n.left], *scope_, r.row, r.cancel), out);
    }
  }
  set_null(out);
  return true;
}

// INTEGER and REAL arithmetic and comparisons and AND/OR over truth values
// in place, as eval_binary_op computes them (checked INTEGER arithmetic,
// division by zero refused before the division, IEEE REAL arithmetic,
// numbers compared as doubles unless both are INTEGER, NaN left to the
// routine); everything else through compare_with_collation.
bool ScanFilterProgram::infix(const Node& n, std::uint32_t at, Run& r, Operand& out) const {
  const BinOp op = n.op;
  // The commonest shape first: an INTEGER row slot against an INTEGER constant.
  if (n.slot_const) {
    const Value& v = slot_value(nodes_[n.left], r);
    const Value& c = nodes_[n.right].constant;
    if (v.tag() == ValueTag::Integer && c.tag() == ValueTag::Integer) {
      switch (int_infix(op, v.i64_unchecked(), c.i64_unchecked(), r.error, out)) {
        case IntStep::Done: return true;
        case IntStep::Failed: return false;
        case IntStep::NotMine: break;
      }
    } else if ((v.tag() == ValueTag::Real || v.tag() == ValueTag::Integer) && eval::is_comparison(op)) {
      // Numbers compare as doubles unless both are INTEGER; a NaN is the routine's.
      const double a = v.tag() == ValueTag::Real ? v.real_unchecked() : static_cast<double>(v.i64_unchecked());
      const double b = c.tag() == ValueTag::Real ? c.real_unchecked() : static_cast<double>(c.i64_unchecked());
      if (a == a) {
        set_bool(out, number_comparison_holds(op, a, b));
        return true;
      }
    }
  }
  Operand a, b;
  if (!operand(n.left, r, a)) return false;
  if (!operand(n.right, r, b)) {
    // FALSE AND x, TRUE OR x: as the evaluator, an error a subquery in x
    // raised where its value was read does not fail a row that does not need x.
    const bool decided = a.kind == OK::Boolean && ((op == BinOp::And && a.i == 0) || (op == BinOp::Or && a.i != 0));
    if (!decided || !r.error || !r.error->from_subquery()) return false;
    r.error.reset();
    set_bool(out, op == BinOp::Or);
    return true;
  }
  if (a.kind == OK::Integer && b.kind == OK::Integer && op != BinOp::And && op != BinOp::Or) {
    switch (int_infix(op, a.i, b.i, r.error, out)) {
      case IntStep::Done: return true;
      case IntStep::Failed: return false;
      case IntStep::NotMine: goto general_route;
    }
  }
  if (op == BinOp::And || op == BinOp::Or) {
    const Tri t = truth(a), u = truth(b);
    if (t != Tri::Refused && u != Tri::Refused) {
      const Tri win = op == BinOp::And ? Tri::False : Tri::True;
      if (t == win || u == win) {
        set_bool(out, op == BinOp::Or);
      } else if (t == Tri::Unknown || u == Tri::Unknown) {
        set_null(out);
      } else {
        set_bool(out, op == BinOp::And);
      }
      return true;
    }
  } else if (a.kind == OK::Null || b.kind == OK::Null) {
    set_null(out);
    return true;
  } else if (eval::is_comparison(op)) {
    const Tri t = numeric_compare(a, op, b);
    if (t != Tri::Refused) {
      set_bool(out, t == Tri::True);
      return true;
    }
    // TEXT (in)equality under no or the binary collation: the bytes, as
    // the routine compares them.
    if ((op == BinOp::Eq || op == BinOp::NotEq) && a.kind == OK::Other && b.kind == OK::Other &&
        a.v->is(ValueTag::Text) && b.v->is(ValueTag::Text) &&
        (!n.collation || *n.collation == sql::Collation::Binary)) {
      set_bool(out, (a.v->bytes_unchecked() == b.v->bytes_unchecked()) == (op == BinOp::Eq));
      return true;
    }
  } else if (numeric(a.kind) && numeric(b.kind) && (op == BinOp::Add || op == BinOp::Sub || op == BinOp::Mul)) {
    const double x = as_double(a), y = as_double(b);
    set_real(out, op == BinOp::Add ? x + y : (op == BinOp::Sub ? x - y : x * y));
    return true;
  }
  if (eval::is_comparison(op) && temporal_text_comparison(n, a, b, out)) return true;
general_route:
  Value ta, tb;
  return general(at, r, eval::compare_with_collation(value_of(a, ta), op, value_of(b, tb), n.collation, r.cancel),
                 out);
}

bool ScanFilterProgram::temporal_text_comparison(const Node& n, const Operand& a, const Operand& b,
                                                 Operand& out) const {
  if (a.kind != OK::Other || b.kind != OK::Other) return false;
  const bool temporal_left = eval::converts_text_operand(a.v->tag());
  const std::uint32_t text_node = temporal_left ? n.right : n.left;
  const Value& temporal = temporal_left ? *a.v : *b.v;
  const Value& text = temporal_left ? *b.v : *a.v;
  if (!eval::converts_text_operand(temporal.tag()) || !text.is(ValueTag::Text) ||
      nodes_[text_node].kind != Kind::Const)
    return false;
  if (text_conversions_.size() <= text_node) text_conversions_.resize(nodes_.size());
  TextConversion& c = text_conversions_[text_node];
  if (c.tag != temporal.tag()) {
    auto converted = sql::coerce_value(text, sql::DataType::of(temporal.tag()));
    c.tag = temporal.tag();
    c.converts = converted && converted->tag() == temporal.tag();
    c.value = c.converts ? std::move(*converted) : Value::null();
  }
  if (!c.converts) return false;
  const Value v = eval::compare_temporal_with_converted(temporal, n.op, c.value, temporal_left);
  set_bool(out, v.as_bool());
  return true;
}

// CASE, IN and BETWEEN with the evaluator's rules: a searched CASE takes
// the first WHEN that holds (the filter truth rule), a simple CASE
// evaluates its operand once and takes the first WHEN equal to it (under
// the pair's collation, NULL never equal); IN evaluates its value,
// then items until one equals it (NULL when none does and one was NULL);
// BETWEEN evaluates value, low and high, then the two comparisons.
bool ScanFilterProgram::case_node(const Node& n, Run& r, Operand& out) const {
  const std::uint32_t pairs = (n.right - (n.negated ? 1 : 0)) / 2;
  Operand subject;
  if (n.case_operand && !operand(n.list, r, subject)) return false;
  for (std::uint32_t i = 0; i < pairs; ++i) {
    const std::uint32_t when = n.left + 2 * i;
    Operand w;
    if (!operand(lists_[when], r, w)) return false;
    bool taken;
    if (!n.case_operand) {
      taken = operand_passes(w);
    } else if (subject.kind == OK::Null || w.kind == OK::Null) {
      taken = false;
    } else if (subject.kind == OK::Integer && w.kind == OK::Integer) {
      taken = subject.i == w.i;
    } else {
      Value ts, tw;
      auto eq = eval::collated_equals(value_of(subject, ts), value_of(w, tw), list_collations_[when]);
      if (!eq.ok()) {
        r.error = std::move(eq).error();
        return false;
      }
      taken = *eq;
    }
    if (taken) return operand(lists_[when + 1], r, out);
  }
  if (n.negated) return operand(lists_[n.left + n.right - 1], r, out);
  set_null(out);
  return true;
}

bool ScanFilterProgram::in_node(const Node& n, Run& r, Operand& out) const {
  Operand value;
  if (!operand(n.left, r, value)) return false;
  if (n.right == 0) {
    set_bool(out, n.negated);
    return true;
  }
  if (value.kind == OK::Null) {
    set_null(out);
    return true;
  }
  if (n.set >= 0 && value.kind == OK::Integer) {
    const std::vector<std::int64_t>& set = int_sets_[static_cast<std::size_t>(n.set)];
    set_bool(out, std::binary_search(set.begin(), set.end(), value.i) != n.negated);
    return true;
  }
  if (n.text_set >= 0 && value.kind == OK::Other && value.v->is(ValueTag::Text)) {
    const std::vector<std::string>& set = text_sets_[static_cast<std::size_t>(n.text_set)];
    const std::string_view t = value.v->bytes_unchecked();
    const auto at = std::lower_bound(set.begin(), set.end(), t,
                                     [](const std::string& a, std::string_view b) { return a < b; });
    set_bool(out, (at != set.end() && *at == t) != n.negated);
    return true;
  }
  bool saw_null = false;
  Value tv;
  const Value& v = value_of(value, tv);
  for (std::uint32_t i = 0; i < n.right; ++i) {
    Operand item;
    if (!operand(lists_[n.list + i], r, item)) return false;
    if (item.kind == OK::Null) {
      saw_null = true;
      continue;
    }
    bool equal;
    if (value.kind == OK::Integer && item.kind == OK::Integer) {
      equal = value.i == item.i;
    } else {
      Value ti;
      const Value& x = value_of(item, ti);
      const eval::OptCollation c = eval::both_text(v, x) ? list_collations_[n.list + i] : std::nullopt;
      auto eq = eval::collated_equals(v, x, c);
      if (!eq.ok()) {
        r.error = std::move(eq).error();
        return false;
      }
      equal = *eq;
    }
    if (equal) {
      set_bool(out, !n.negated);
      return true;
    }
  }
  if (saw_null) {
    set_null(out);
  } else {
    set_bool(out, n.negated);
  }
  return true;
}

bool ScanFilterProgram::between_node(const Node& n, std::uint32_t at, Run& r, Operand& out) const {
  Operand v, lo, hi;
  if (!operand(n.left, r, v) || !operand(lists_[n.list], r, lo)) return false;
  if (!operand(lists_[n.list + 1], r, hi)) {
    // As the evaluator: a value below the lower bound does not need the
    // upper one, so an error a subquery in it raised does not fail the row.
    if (!r.error || !r.error->from_subquery()) return false;
    Value tv, tl;
    const Value& x = value_of(v, tv);
    const Value& l = value_of(lo, tl);
    const eval::OptCollation lc = eval::both_text(x, l) ? n.collation : std::nullopt;
    auto decided = eval::eval_between(x, l, Value::null(), n.negated, lc, std::nullopt);
    if (decided.ok() && decided->is_null()) return false;
    r.error.reset();
    return general(at, r, std::move(decided), out);
  }
  const Tri ge = numeric_compare(v, BinOp::GtEq, lo);
  const Tri le = numeric_compare(v, BinOp::LtEq, hi);
  if (ge != Tri::Refused && le != Tri::Refused) {
    if (ge == Tri::False || le == Tri::False) {
      set_bool(out, n.negated);
    } else if (ge == Tri::Unknown || le == Tri::Unknown) {
      set_null(out);
    } else {
      set_bool(out, !n.negated);
    }
    return true;
  }
  Value tv, tl, th;
  const Value& x = value_of(v, tv);
  const Value& l = value_of(lo, tl);
  const Value& h = value_of(hi, th);
  const eval::OptCollation lc = eval::both_text(x, l) ? n.collation : std::nullopt;
  const eval::OptCollation hc = eval::both_text(x, h) ? n.high_collation : std::nullopt;
  return general(at, r, eval::eval_between(x, l, h, n.negated, lc, hc), out);
}

// LIKE: value, pattern, escape, then the match; a prepared constant
// pattern matches TEXT directly, everything else goes through eval_like.
bool ScanFilterProgram::like(const Node& n, std::uint32_t at, Run& r, Operand& out) const {
  Operand v, p, e;
  if (!operand(n.left, r, v) || !operand(n.right, r, p)) return false;
  if (n.has_escape && !operand(n.list, r, e)) return false;
  if (n.set >= 0 && v.kind == OK::Other && v.v->is(ValueTag::Text)) {
    set_bool(out, likes_[static_cast<std::size_t>(n.set)].matches(v.v->bytes_unchecked()) != n.negated);
    return true;
  }
  Value tv, tp, te;
  return general(at, r,
                 eval::eval_like(value_of(v, tv), value_of(p, tp), n.has_escape ? &value_of(e, te) : nullptr,
                                 n.negated),
                 out);
}

// A jsonb_path call: both arguments, then NULL for a NULL target (the path
// is never NULL), the prepared call for a JSONB target, the function itself
// for any other.
bool ScanFilterProgram::path_call(const Node& n, std::uint32_t at, Run& r, Operand& out) const {
  Operand t, p;
  if (!operand(n.left, r, t) || !operand(n.right, r, p)) return false;
  if (t.kind == OK::Null) {
    set_null(out);
    return true;
  }
  const eval::JsonbPathCall& call = paths_[static_cast<std::size_t>(n.set)];
  if (t.kind == OK::Other && t.v->is(ValueTag::Jsonb)) return general(at, r, call.call(t.v->bytes_unchecked(), r.cancel), out);
  Value tt, tp;
  const Value args[2] = {value_of(t, tt), value_of(p, tp)};
  return general(at, r, eval::eval_jsonb_path_function(call.function(), args, r.cancel), out);
}

// A ranking call: the arguments in order, then a TSVECTOR target with no
// normalisation or an INTEGER one ranked against the constant query in
// place; anything else (NULLs, other types) goes to the function itself.
bool ScanFilterProgram::rank_call(const Node& n, std::uint32_t at, Run& r, Operand& out) const {
  Operand t, q, m;
  if (!operand(n.left, r, t) || !operand(n.right, r, q) || (n.has_escape && !operand(n.list, r, m))) return false;
  if (t.kind == OK::Other && t.v->is(ValueTag::TsVector) && (!n.has_escape || m.kind == OK::Integer)) {
    const std::int64_t mask = n.has_escape ? m.i : 0;
    sql::InterruptContext ctx{r.cancel, 0};
    sql::InterruptContext* c = r.cancel ? &ctx : nullptr;
    const std::string_view vector = t.v->bytes_unchecked();
    const sql::RankQuery& query = ranks_[static_cast<std::size_t>(n.set)];
    auto score = n.negated ? sql::rank_cover_density(vector, query, mask, c) : sql::rank_basic(vector, query, mask, c);
    if (!score.ok()) {
      r.error = std::move(score).error();
      return false;
    }
    set_real(out, *score);
    return true;
  }
  Value tt, tq, tm;
  const Value args[3] = {value_of(t, tt), value_of(q, tq), n.has_escape ? value_of(m, tm) : Value::null()};
  return general(at, r, eval::eval_ts_rank(std::span<const Value>(args, n.has_escape ? 3 : 2), n.negated, r.cancel),
                 out);
}

// A scalar function call: the arguments in order (the first error wins),
// then the dispatcher on their values. One argument is read where it lies;
// more are set side by side in `call_args_`, a viewed cell as another view
// of the same bytes (a copy would copy them), and cleared after the call.
bool ScanFilterProgram::call(const Node& n, std::uint32_t at, Run& r, Operand& out) const {
  const ScalarCall& c = calls_[static_cast<std::size_t>(n.set)];
  if (n.right == 1) {
    Operand a;
    if (!operand(lists_[n.left], r, a)) return false;
    Value tmp;
    const Value& v = value_of(a, tmp);
    return general(at, r, eval::call_scalar_function(c.function, c.name, std::span<const Value>(&v, 1), r.cancel),
                   out);
  }
  const std::span<Value> args(call_args_.data() + n.left, n.right);
  const auto clear = [&] {
    for (Value& v : args) v = Value();
  };
  for (std::uint32_t i = 0; i < n.right; ++i) {
    Operand a;
    if (!operand(lists_[n.left + i], r, a)) {
      clear();
      return false;
    }
    if (a.v && a.v->is_borrowed()) args[i] = Value::borrowed(a.v->tag(), a.v->bytes_unchecked());
    else if (a.v) args[i] = *a.v;
    else value_of(a, args[i]);
  }
  Result<Value, SqlError> v = eval::call_scalar_function(c.function, c.name, args, r.cancel);
  clear();
  return general(at, r, std::move(v), out);
}

// A CAST: the child, then the conversion (twice for a cast of a cast, as
// the evaluator does it, so JSON minifying skips the middle value).
bool ScanFilterProgram::cast(const Node& n, std::uint32_t at, Run& r, Operand& out) const {
  Operand a;
  if (!operand(n.left, r, a)) return false;
  const CastTypes& c = casts_[static_cast<std::size_t>(n.set)];
  sql::InterruptContext ic{r.cancel, 0};
  Value tmp;
  const Value& v = value_of(a, tmp);
  return general(at, r, c.inner ? sql::eval_cast_twice(v, *c.inner, c.target, &ic) : sql::eval_cast(v, c.target, &ic),
                 out);
}

bool ScanFilterProgram::run(Run& r, Operand& out) const {
  if (reads_params_) r.params = eval::StatementContext::current().parameters();
  return node(root_, r, out);
}

Result<Value, SqlError> ScanFilterProgram::eval(std::span<const Value> row, const CancelToken* cancel) const {
  Run r{row, cancel, {}, std::nullopt, {}, 0};
  Operand out;
  if (!run(r, out)) return Err{std::move(*r.error)};
  Value tmp;
  return Value(value_of(out, tmp));
}

Result<bool, SqlError> ScanFilterProgram::passes_pair(std::span<const Value> left, std::span<const Value> right,
                                                      std::uint32_t right_index, const CancelToken* cancel) const {
  Run r{left, cancel, {}, std::nullopt, right, right_index};
  Operand out;
  if (!run(r, out)) return Err{std::move(*r.error)};
  return operand_passes(out);
}

// A one-side term: its kept value, else computed now and kept (a left
// term's operand as it is: it points into the left row, a constant or the
// term's own result slots, none of which change before the next left row;
// a right term's value copied, as the slots change with the right row).
bool ScanFilterProgram::memo(const Node& n, Run& r, Operand& out) const {
  const auto k = static_cast<std::size_t>(n.set);
  if (!n.negated) {
    if (left_memo_round_[k] == left_round_) {
      out = left_memo_[k];
      return true;
    }
    if (!node(n.left, r, out)) return false;
    left_memo_[k] = out;
    left_memo_round_[k] = left_round_;
    return true;
  }
  const std::size_t at = static_cast<std::size_t>(r.right_index) * right_memos_ + k;
  if (!right_memo_set_[at]) {
    if (!node(n.left, r, out)) return false;
    Value tmp;
    right_memo_[at] = Value(value_of(out, tmp));
    right_memo_[at].to_owned();
    right_memo_set_[at] = 1;
  }
  refer(right_memo_[at], out);
  return true;
}

Result<bool, SqlError> ScanFilterProgram::passes(std::span<const Value> row, const CancelToken* cancel) const {
  Run r{row, cancel, {}, std::nullopt, {}, 0};
  Operand out;
  if (!run(r, out)) return Err{std::move(*r.error)};
  return operand_passes(out);
}

}  // namespace viduvurar::exec
