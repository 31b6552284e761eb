// The binary and unary operators over evaluated values, the three-valued
// truth of an operand, and the vector distances.
//
// eval_binary_op, in order: AND and OR over truth values (both operands are
// always evaluated by the caller); NULL in, NULL out for every other
// operator; the date/time rules (REAL refused in date arithmetic, INTEGER
// refused with TIMESTAMP, the arithmetic pairs, comparisons that convert the
// other operand to the temporal type); ARRAY comparisons element by element;
// then the general rules (checked 64-bit integer arithmetic, IEEE REAL
// arithmetic, structural equality, the cross-type order, concatenation, the
// JSON and vector operators). Comparisons under NOCASE or RTRIM are decided
// before this is reached. Pure functions: nothing here keeps state.
#pragma once

#include <compare>
#include <optional>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/tree/tree.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::eval {

using ValueResult = Result<sql::Value, sql::SqlError>;

enum class Truth : std::uint8_t { False, True, Unknown };

ValueResult eval_binary_op(const sql::Value& left, sql::BinOp op, const sql::Value& right,
                           const CancelToken* cancel);
ValueResult eval_unary_op(sql::UnaryOpKind op, const sql::Value& value);
// NULL is unknown, INTEGER true when not 0, BOOLEAN itself; any other type is a type mismatch.
Result<Truth, sql::SqlError> truth_value(const sql::Value& v);

enum class ArithOp : std::uint8_t { Add, Sub, Mul, Div, Mod };
ValueResult arith_numeric(const sql::Value& left, const sql::Value& right, ArithOp op);

// Whether the operator is one of Eq .. GtEq, and the BOOLEAN it gives for an ordering.
constexpr bool is_comparison(sql::BinOp op) noexcept {
  return op >= sql::BinOp::Eq && op <= sql::BinOp::GtEq;
}
bool comparison_holds(sql::BinOp op, std::weak_ordering r) noexcept;

// The comparison eval_binary_op makes of a TIME, DATE or TIMESTAMP operand
// with a TEXT one, given that text already converted to the temporal
// operand's type (coerce_value): `temporal_left` says which side the
// temporal operand was written on. A caller that compares one text with
// many rows converts it once; a text that does not convert stays with
// eval_binary_op, which decides that case.
sql::Value compare_temporal_with_converted(const sql::Value& temporal, sql::BinOp op, const sql::Value& converted,
                                           bool temporal_left) noexcept;
// Whether a value of this type compared with a TEXT is compared by
// converting the text to it (compare_temporal_with_converted).
constexpr bool converts_text_operand(sql::ValueTag t) noexcept {
  return t == sql::ValueTag::Time || t == sql::ValueTag::Date || t == sql::ValueTag::Timestamp;
}

// "VECTOR(2) and TEXT": the two type names joined by `sep`.
std::string type_pair(const sql::Value& a, const sql::Value& b, std::string_view sep = " and ");
std::string type_name(const sql::Value& v);

// kind 0 = L2, 1 = negative inner product, 2 = cosine distance.
ValueResult eval_vector_distance(const sql::Value& left, const sql::Value& right, int kind);

}  // namespace viduvurar::eval
