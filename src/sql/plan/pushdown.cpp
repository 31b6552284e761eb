/*
 * Walks an expression tree and answers false at the first node that is not known to be usable.
 * Both public tests share this one recursive walk: is_pushdown_safe hands it no column test, so a
 * named column refuses, while is_pushdown_safe_over hands it the caller's. Binary nodes and calls
 * are first judged by their own operator or name, then their operands are walked. A node kind that
 * is not listed refuses.
 */
#include "sql/plan/pushdown.hpp"

#include <string>

#include "sql/translate/classify.hpp"
#include "sql/tree/volatility.hpp"
#include "sql/tree/expr_children.hpp"

namespace viduvurar::plan {

namespace {

using namespace sql::ex;

bool safe(const sql::Expr& e, const ColumnLeafTest* columns);

bool binary_safe(const BinaryOp& b, const ColumnLeafTest* columns) {
  if (path_test_reads_session_zone(b)) return false;
  return safe(*b.left, columns) && safe(*b.right, columns);
}

}  // namespace

bool path_test_reads_session_zone(const BinaryOp& b) {
  switch (b.op) {
    case sql::BinOp::JsonPathExistsTz:
    case sql::BinOp::JsonPathMatchTz: return true;
    case sql::BinOp::JsonPathExists: return sql::is_tz_dependent_path_literal(&*b.right);
    case sql::BinOp::JsonPathMatch: {
      const auto lt = sql::expr_result_type(*b.left);
      const auto rt = sql::expr_result_type(*b.right);
      // An operand of unknown type counts as a match, so the doubt leads to a check of the path
      // literal. Only a known other type on either side skips it.
      const bool json_left = !lt || lt->tag == sql::ValueTag::Json || lt->tag == sql::ValueTag::Jsonb;
      const bool text_right = !rt || rt->tag == sql::ValueTag::Text;
      return json_left && text_right && sql::is_tz_dependent_path_literal(&*b.right);
    }
    default: return false;
  }
}

bool function_is_pushdown_safe(std::string_view upper_name, const std::vector<sql::Expr>& args) {
  if (sql::is_volatile_call(upper_name, args)) return false;
  if (sql::is_tz_dependent_json_call(upper_name, args)) return false;
  // Only the first argument is looked at: DATE('2024-01-01') passes here, while DATE() and
  // DATE($1) refuse.
  if (upper_name == "DATE" || upper_name == "TIME" || upper_name == "DATETIME")
    return !args.empty() && args[0].is<Literal>();
  return true;
}

namespace {

bool safe(const sql::Expr& e, const ColumnLeafTest* columns) {
  if (e.is<Literal>() || e.is<BoundColumn>() || e.is<Parameter>() || e.is<TypedNullRecord>()) return true;
  if (e.is<Column>() || e.is<QualifiedColumn>()) return columns && (*columns)(e);
  if (const auto* b = e.as<BinaryOp>()) return binary_safe(*b, columns);
  if (const auto* q = e.as<Quantified>()) {
    if (q->right.is_subquery()) return false;
    // The session zone check runs on BinaryOp nodes only, so a JSON path operator under a
    // quantifier must be stopped here.
    if (q->op != sql::BinOp::Eq && q->op != sql::BinOp::NotEq && q->op != sql::BinOp::Lt &&
        q->op != sql::BinOp::Gt && q->op != sql::BinOp::LtEq && q->op != sql::BinOp::GtEq)
      return false;
  } else if (const auto* f = e.as<Function>()) {
    std::string upper = f->name;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!function_is_pushdown_safe(upper, f->args)) return false;
  } else if (!(e.is<UnaryOp>() || e.is<IsNull>() || e.is<IsNotNull>() || e.is<Cast>() || e.is<Collate>() ||
               e.is<InSet>() || e.is<Between>() || e.is<IsDistinctFrom>() || e.is<Like>() || e.is<InList>() ||
               e.is<Case>() || e.is<Coalesce>() || e.is<ArrayLiteral>())) {
    return false;  // subqueries, COUNT(*), window functions
  }
  bool all = true;
  // The callback cannot stop the iteration, so once one operand refuses the others are passed over
  // without a walk.
  sql::for_each_expr_child(e, sql::kChildOperand, [&](const sql::Expr& x) {
    if (all) all = safe(x, columns);
  });
  return all;
}

}  // namespace

bool is_pushdown_safe(const sql::Expr& e) { return safe(e, nullptr); }

bool is_pushdown_safe_over(const sql::Expr& e, const ColumnLeafTest& columns) { return safe(e, &columns); }

}  // namespace viduvurar::plan
