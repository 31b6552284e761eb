// The operand helpers of a compiled scan filter (ScanFilterProgram, see
// scan_filter.hpp), shared by its two halves: compiling (constant folding
// evaluates constant subtrees once) and running (scan_filter_run.cpp). An
// operand is a number or truth value held in place, or a pointer to a Value
// that lives for the whole evaluation; these set and read it with the
// evaluator's rules. Internal to the scan layer.
#pragma once

#include <cstdint>
#include <optional>

#include "sql/error.hpp"
#include "sql/eval/binary_ops.hpp"
#include "sql/exec/scan/scan_cell_test.hpp"
#include "sql/exec/scan/scan_filter.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec::scan_filter_operands {

using sql::SqlError;
using sql::Value;
using exec::number_comparison_holds;
using sql::BinOp;
using sql::ValueTag;
using Operand = ScanFilterProgram::Operand;
using OK = Operand::Kind;


// The operand of a value that lives somewhere for the whole evaluation.
inline void refer(const Value& v, Operand& out) {
  out.v = &v;
  switch (v.tag()) {
    case ValueTag::Null: out.kind = OK::Null; return;
    case ValueTag::Integer: out.kind = OK::Integer; out.i = v.i64_unchecked(); return;
    case ValueTag::Real: out.kind = OK::Real; out.r = v.real_unchecked(); return;
    case ValueTag::Boolean: out.kind = OK::Boolean; out.i = v.i64_unchecked() != 0; return;
    default: out.kind = OK::Other; return;
  }
}

inline void set_bool(Operand& out, bool b) {
  out.kind = OK::Boolean;
  out.i = b;
  out.v = nullptr;
}
inline void set_null(Operand& out) {
  out.kind = OK::Null;
  out.v = nullptr;
}
inline void set_int(Operand& out, std::int64_t i) {
  out.kind = OK::Integer;
  out.i = i;
  out.v = nullptr;
}
inline void set_real(Operand& out, double r) {
  out.kind = OK::Real;
  out.r = r;
  out.v = nullptr;
}

// The operand as a Value: the one it points to, else one built in `tmp`.
inline const Value& value_of(const Operand& o, Value& tmp) {
  if (o.v) return *o.v;
  switch (o.kind) {
    case OK::Integer: tmp = Value::integer(o.i); break;
    case OK::Real: tmp = Value::real(o.r); break;
    case OK::Boolean: tmp = Value::boolean(o.i != 0); break;
    default: tmp = Value::null(); break;
  }
  return tmp;
}

inline bool numeric(OK k) { return k == OK::Integer || k == OK::Real; }
inline double as_double(const Operand& o) { return o.kind == OK::Integer ? static_cast<double>(o.i) : o.r; }

// The filter truth rule (filter_passes) over an operand.
inline bool operand_passes(const Operand& o) {
  switch (o.kind) {
    case OK::Null: return false;
    case OK::Integer:
    case OK::Boolean: return o.i != 0;
    default: return true;
  }
}

enum class Tri : std::uint8_t { False, True, Unknown, Refused };

// truth_value over an operand: Refused for a type the routine refuses.
inline Tri truth(const Operand& o) {
  switch (o.kind) {
    case OK::Null: return Tri::Unknown;
    case OK::Integer:
    case OK::Boolean: return o.i != 0 ? Tri::True : Tri::False;
    default: return Tri::Refused;
  }
}

// A numeric comparison as three-valued truth (NULL operand: Unknown);
// Refused when an operand is not a number or is NaN.
inline Tri numeric_compare(const Operand& a, BinOp op, const Operand& b) {
  if (a.kind == OK::Null || b.kind == OK::Null) return Tri::Unknown;
  if (a.kind == OK::Integer && b.kind == OK::Integer)
    return number_comparison_holds(op, a.i, b.i) ? Tri::True : Tri::False;
  if (!numeric(a.kind) || !numeric(b.kind)) return Tri::Refused;
  const double x = as_double(a), y = as_double(b);
  if (x != x || y != y) return Tri::Refused;
  return number_comparison_holds(op, x, y) ? Tri::True : Tri::False;
}

enum class IntStep : std::uint8_t { Done, Failed, NotMine };

// An operator over two INTEGERs as eval_binary_op computes it: comparisons,
// checked + - * / % (division by zero refused before dividing); NotMine for
// any other operator.
inline IntStep int_infix(BinOp op, std::int64_t a, std::int64_t b, std::optional<SqlError>& error, Operand& out) {
  std::int64_t v = 0;
  bool overflow = false;
  switch (op) {
    case BinOp::Eq:
    case BinOp::NotEq:
    case BinOp::Lt:
    case BinOp::LtEq:
    case BinOp::Gt:
    case BinOp::GtEq: set_bool(out, number_comparison_holds(op, a, b)); return IntStep::Done;
    case BinOp::Add: overflow = __builtin_add_overflow(a, b, &v); break;
    case BinOp::Sub: overflow = __builtin_sub_overflow(a, b, &v); break;
    case BinOp::Mul: overflow = __builtin_mul_overflow(a, b, &v); break;
    case BinOp::Div:
    case BinOp::Mod:
      if (b == 0) {
        error = SqlError::division_by_zero();
        return IntStep::Failed;
      }
      overflow = a == INT64_MIN && b == -1;
      if (!overflow) v = op == BinOp::Div ? a / b : a % b;
      break;
    default: return IntStep::NotMine;
  }
  if (overflow) {
    error = SqlError::integer_overflow();
    return IntStep::Failed;
  }
  set_int(out, v);
  return IntStep::Done;
}

// A constant the slot-against-number fast form takes.
inline bool number_constant(const Value& c) {
  return c.is(ValueTag::Integer) || (c.is(ValueTag::Real) && c.real_unchecked() == c.real_unchecked());
}

}  // namespace viduvurar::exec::scan_filter_operands
