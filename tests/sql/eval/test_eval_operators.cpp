// Operators, predicates and the evaluation order, over translated SELECTs.
#include "eval_test_util.hpp"

namespace viduvurar::eval::testing {

// IN, COALESCE and CASE stop as soon as the answer is known, so a later 1/0 is not reached. AND
// evaluates its right side even when the left is FALSE, and so reports the error.
TEST(EvalOperators, EvaluationOrderAndThreeValuedLogic) {
  // NULL gives way where the other side settles the result: 5 BETWEEN NULL AND 3 is false because
  // 5 > 3, but with an upper bound of 10 it stays Null. Integer division truncates towards zero,
  // so -7 / 2 is -3, and the remainder takes the sign of the left operand. Integers serve as truth
  // values in AND, while REAL is refused.
  expect_cases({
      {"2 IN (1, NULL)", "Null"},
      {"1 IN (1, 1/0)", "Boolean(true)"},  // stops at the first match
      {"2 NOT IN (1, NULL)", "Null"},
      {"NULL IN (1)", "Null"},
      {"COALESCE(NULL, 2, 1/0)", "Integer(2)"},
      {"COALESCE(NULL, NULL)", "Null"},
      {"CASE WHEN TRUE THEN 1 WHEN 1/0 = 1 THEN 2 END", "Integer(1)"},
      {"-7 / 2", "Integer(-3)"},
      {"-7 % 2", "Integer(-1)"},
      {"7.0 / 2", "Real(3.5)"},
      {"-7.5 % 2", "Real(-1.5)"},
      {"NULL AND FALSE", "Boolean(false)"},
      {"NULL OR TRUE", "Boolean(true)"},
      {"2 AND TRUE", "Boolean(true)"},
      {"5 BETWEEN NULL AND 3", "Boolean(false)"},
      {"5 BETWEEN NULL AND 10", "Null"},
      {"5 BETWEEN 10 AND 1", "Boolean(false)"},
      {"5 NOT BETWEEN 10 AND 1", "Boolean(true)"},
      // Both operands of AND are evaluated.
      {"FALSE AND (1/0 = 1)", "ERROR: division by zero"},
      {"1.5 AND TRUE", "ERROR: type mismatch: expected BOOLEAN, got REAL"},
  });
}

// Integer overflow is an error, but REAL overflow gives infinity. Dividing by zero is an error for
// both types, negative zero included.
TEST(EvalOperators, Arithmetic) {
  // The smallest integer is written as -9223372036854775807 - 1 because its digits without the
  // sign exceed the largest integer. Dividing it by -1 overflows, and the remainder is refused as
  // well, since the same operation on 64-bit integers is undefined in C++.
  expect_cases({
      {"9223372036854775807 + 1", "ERROR: integer overflow"},
      {"(-9223372036854775807 - 1) / -1", "ERROR: integer overflow"},
      {"(-9223372036854775807 - 1) % -1", "ERROR: integer overflow"},
      {"-(-9223372036854775807 - 1)", "ERROR: integer overflow"},
      {"1e308 * 10", "Real(inf)"},
      {"1 / 0", "ERROR: division by zero"},
      {"1 % 0", "ERROR: division by zero"},
      {"1.0 / 0.0", "ERROR: division by zero"},
      {"1 / -0.0", "ERROR: division by zero"},
      {"'a' / 0", "ERROR: division by zero"},  // the zero test comes before the type test
      {"'a' / 1", "ERROR: type mismatch: expected numeric, got TEXT and INTEGER"},
      {"NULL + 1", "Null"},
      {"NOT 0", "Boolean(true)"},
      {"NOT 'x'", "ERROR: type mismatch: expected BOOLEAN, got TEXT"},
      {"-'x'", "ERROR: type mismatch: expected numeric or INTERVAL, got TEXT"},
  });
}

// Values of different types can be compared without an error, but arithmetic on them needs types
// that fit.
TEST(EvalOperators, ComparisonsAndConcatenation) {
  // Text compared with a DATE is read as a date, and text that cannot be read simply gives false.
  // A month counts as 30 days when intervals are compared. Arrays are compared element by element,
  // so [1, 2] comes before [1, 3]. The order of operands matters for TIME: an INTERVAL on the left
  // is refused.
  expect_cases({
      {"1 = 1.0", "Boolean(true)"},
      {"'a' = 1", "Boolean(false)"},
      {"'a' < 1", "Boolean(false)"},  // the cross-type order puts numbers first
      {"NULL = NULL", "Null"},
      {"'2024-01-01' = DATE '2024-01-01'", "Boolean(true)"},
      {"'not a date' = DATE '2024-01-01'", "Boolean(false)"},
      {"DATE '2024-01-01' = TIMESTAMP '2024-01-01 00:00:00'", "Boolean(true)"},
      {"INTERVAL '1 month' = INTERVAL '30 days'", "Boolean(true)"},
      {"ARRAY[1, 2] < ARRAY[1, 3]", "Boolean(true)"},
      {"ARRAY[1] = ARRAY[1.0]", "Boolean(true)"},
      {"'a' || 1", "Text(\"a1\")"},
      {"'x' || TRUE", "Text(\"xTRUE\")"},
      {"NULL || 'a'", "Null"},
      {"DATE '2024-01-01' + 1.5",
       "ERROR: type mismatch: expected INTEGER or INTERVAL for date/time arithmetic (use CAST for REAL), got "
       "DATE "
       "and REAL"},
      {"TIMESTAMP '2024-01-01 00:00:00' + 1",
       "ERROR: type mismatch: expected INTERVAL (use CAST or explicit unit), got TIMESTAMP and INTEGER"},
      {"INTERVAL '1 hour' + TIME '10:00'", "ERROR: type mismatch: expected numeric, got INTERVAL and TIME"},
  });
}

// IS DISTINCT FROM treats NULL as an ordinary value and gives true or false where "=" would give
// Null.
TEST(EvalOperators, DistinctAnyAllAndArrays) {
  // A NULL element leaves ANY and ALL undecided unless another element settles them. 1 =
  // ALL(ARRAY[2, NULL]) is false because 2 already fails, while 1 = ALL(ARRAY[1, NULL]) could
  // still go either way and is Null.
  expect_cases({
      {"NULL IS DISTINCT FROM NULL", "Boolean(false)"},
      {"NULL IS DISTINCT FROM 1", "Boolean(true)"},
      {"'a' COLLATE NOCASE IS NOT DISTINCT FROM 'A'", "Boolean(true)"},
      {"'a' IS NOT DISTINCT FROM 'A'", "Boolean(false)"},
      {"1 = ANY(ARRAY[2, NULL])", "Null"},
      {"1 = ALL(ARRAY[1, NULL])", "Null"},
      {"1 = ALL(ARRAY[2, NULL])", "Boolean(false)"},
      {"1 = ANY(ARRAY[3, 1])", "Boolean(true)"},
      {"1 = ANY(5)", "ERROR: type mismatch: expected ARRAY, got INTEGER"},
      {"ARRAY[NULL]", "Array([Null])"},
  });
}

// Both sides must be vectors of the same dimension, except that a NULL operand gives Null.
TEST(EvalOperators, Vectors) {
  // <-> is the straight-line distance: 3 and 4 give 5. <#> is the negated inner product: 4 + 10 +
  // 18 is 32, so the result is -32. <=> is one minus the cosine, giving 1 at a right angle and 2
  // for opposite directions; a zero vector has no direction, so the result is Null.
  expect_cases({
      {"CAST('[0,0]' AS VECTOR(2)) <-> CAST('[3,4]' AS VECTOR(2))", "Real(5.0)"},
      {"CAST('[1,2,3]' AS VECTOR(3)) <-> CAST('[1,2,3]' AS VECTOR(3))", "Real(0.0)"},
      {"CAST('[1,2,3]' AS VECTOR(3)) <#> CAST('[4,5,6]' AS VECTOR(3))", "Real(-32.0)"},
      {"CAST('[0,0]' AS VECTOR(2)) <=> CAST('[1,1]' AS VECTOR(2))", "Null"},
      {"CAST('[1,0]' AS VECTOR(2)) <=> CAST('[0,1]' AS VECTOR(2))", "Real(1.0)"},
      {"CAST('[1,0]' AS VECTOR(2)) <=> CAST('[-1,0]' AS VECTOR(2))", "Real(2.0)"},
      {"CAST('[0,0]' AS VECTOR(2)) <-> CAST('[1,2,3]' AS VECTOR(3))",
       "ERROR: invalid value: vector dimension mismatch: 2 vs 3"},
      {"CAST('[1,2]' AS VECTOR(2)) <-> 'abc'",
       "ERROR: type mismatch: expected VECTOR, got VECTOR(2) vs TEXT"},
      {"NULL <-> CAST('[1,2]' AS VECTOR(2))", "Null"},
  });
}

// A simple CASE compares its operand as "=" does, so NULL does not match WHEN NULL and the ELSE
// branch is taken.
TEST(EvalOperators, CaseForms) {
  // In a searched CASE the integer 0 and NULL count as not true, but 0.0 and the text 'false' do
  // select their branch. This differs from AND, which refuses a REAL operand.
  expect_cases({
      {"CASE 1 WHEN 1.0 THEN 'a' END", "Text(\"a\")"},
      {"CASE NULL WHEN NULL THEN 'a' ELSE 'b' END", "Text(\"b\")"},
      {"CASE 'A' COLLATE NOCASE WHEN 'a' THEN 1 ELSE 0 END", "Integer(1)"},
      {"CASE 'A' WHEN 'a' THEN 1 ELSE 0 END", "Integer(0)"},
      {"CASE WHEN 0 THEN 1 ELSE 2 END", "Integer(2)"},
      {"CASE WHEN 5 THEN 1 END", "Integer(1)"},
      {"CASE WHEN NULL THEN 1 END", "Null"},
      {"CASE WHEN 0.0 THEN 1 ELSE 2 END", "Integer(1)"},
      {"CASE WHEN 'false' THEN 1 ELSE 2 END", "Integer(1)"},
      // A NULL operand still evaluates every WHEN value.
      {"CASE NULL WHEN 1 THEN 'one' WHEN 1/0 THEN 'x' END", "ERROR: division by zero"},
      {"NULLIF(1, 1)", "Null"},
      {"IIF(1 > 2, 'a', 'b')", "Text(\"b\")"},
  });
}

// These forms need rows or a subquery result that a single expression does not have. Evaluating
// them directly must return an error and not a made-up value.
TEST(EvalOperators, NodesTheExecutorMustReplace) {
  expect_cases({
      {"COUNT(*)", "ERROR: unsupported: COUNT(*) in non-aggregate context"},
      {"1 IN (SELECT 1)", "ERROR: unsupported: subquery not materialized (internal error)"},
      {"EXISTS (SELECT 1)", "ERROR: unsupported: subquery not materialized (internal error)"},
      {"ROW_NUMBER() OVER ()", "ERROR: unsupported: window functions are only allowed in SELECT columns"},
  });
}

}  // namespace viduvurar::eval::testing

namespace viduvurar::eval::testing {

TEST(EvalOperators, QuantifiedNodes) {
  using namespace sql;
  // Builds the node by hand, so a test can choose the operator and pass an empty element list
  // directly. The parameters are taken by value and moved into the node, which leaves the shared
  // expressions below unchanged.
  auto quantified = [](Expr left, BinOp op, Quantifier q, std::vector<Expr> elements) {
    ex::Quantified n;
    n.left = std::move(left);
    n.op = op;
    n.quantifier = q;
    n.right.node = Box<Expr>(Expr{ex::ArrayLiteral{std::move(elements)}});
    return Expr{std::move(n)};
  };
  const Expr one = make_literal(Value::integer(1));
  const Expr null = make_literal(Value::null());
  // Evaluating 1/0 gives an error, so this expression reveals whether an operand was evaluated.
  const Expr div_zero = make_binary(one, BinOp::Div, make_literal(Value::integer(0)));
  struct QCase {
    Expr e;
    std::string_view expected;
  };
  // With Add as the operator, the message names the operator and not the division, so the operator
  // is checked before the left side is evaluated. Over an empty array ANY is false and ALL is
  // true, even when the left side is NULL, because there is nothing to compare. A COLLATE on an
  // array element also takes effect, making 'A' equal to 'a'.
  const QCase cases[] = {
      {quantified(div_zero, BinOp::Add, Quantifier::Any, {one}),
       "ERROR: unsupported: ANY/ALL comparison op Add"},
      {quantified(null, BinOp::Eq, Quantifier::Any, {}), "Boolean(false)"},
      {quantified(null, BinOp::Eq, Quantifier::All, {}), "Boolean(true)"},
      {quantified(one, BinOp::Eq, Quantifier::Any, {}), "Boolean(false)"},
      {quantified(null, BinOp::Eq, Quantifier::Any, {one}), "Null"},
      {quantified(one, BinOp::Lt, Quantifier::All,
                  {make_literal(Value::integer(2)), make_literal(Value::real(3))}),
       "Boolean(true)"},
      {quantified(make_literal(Value::text("A")), BinOp::Eq, Quantifier::Any,
                  {Expr{ex::Collate{make_literal(Value::text("a")), Collation::NoCase}}}),
       "Boolean(true)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(eval_expr(c.e, EvalContext{RowContext{}, nullptr})), c.expected);
}

}  // namespace viduvurar::eval::testing

namespace viduvurar::eval::testing {

// Evaluates the columns of one SELECT one at a time, so the 1/0 skipped inside one item does not
// affect its neighbours.
TEST(EvalOperators, OneSelectListEvaluatedItemByItem) {
  const auto exprs = select_exprs(
      "SELECT 2 IN (1, NULL), 1 IN (1, 1/0), COALESCE(NULL, 2, 1/0), CASE WHEN TRUE THEN 1 WHEN 1/0 = 1 THEN "
      "2 END, "
      "-7 / 2, -7 % 2, 7.0 / 2, NULL AND FALSE, 5 BETWEEN NULL AND 3");
  std::string row;
  // Each result is followed by a space, the last one included, which is why the expected strings
  // end in one.
  for (const auto& e : exprs) row += outcome(eval_expr(e, EvalContext{RowContext{}, nullptr})) + " ";
  EXPECT_EQ(row,
            "Null Boolean(true) Integer(2) Integer(1) Integer(-3) Integer(-1) Real(3.5) Boolean(false) "
            "Boolean(false) ");
  const auto substrs = select_exprs(
      "SELECT SUBSTR('hello', 2, 3), SUBSTR('hello', -3), SUBSTR('hello', 0, 2), SUBSTR('hello', 3, -2), "
      "SUBSTR('hello', -7, 3), SUBSTR('hello', 9), LEAST(5), CONCAT(), TYPEOF(NULL)");
  // Without this, the results of the first list would stand in front of those of the second.
  row.clear();
  for (const auto& e : substrs) row += outcome(eval_expr(e, EvalContext{RowContext{}, nullptr})) + " ";
  EXPECT_EQ(
      row,
      "Text(\"ell\") Text(\"llo\") Text(\"h\") Text(\"he\") Text(\"h\") Text(\"\") Integer(5) Text(\"\") "
      "Text(\"null\") ");
}

}  // namespace viduvurar::eval::testing
