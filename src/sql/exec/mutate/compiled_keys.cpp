/*
 * Recognises in a WHERE tree a point or a range on a single-column primary key, and later turns
 * its operands into key bounds for one run. The two planners look only at the shape of the tree
 * and keep parameter numbers, not values, so one plan serves many parameter lists. An empty result
 * from a planner means the shape does not fit; from resolve_key_bounds it means a value does not
 * convert, while a missing parameter is an error.
 */
#include "sql/exec/mutate/compiled_keys.hpp"

#include "sql/catalog/names.hpp"
#include "sql/catalog/table_definition.hpp"
#include "sql/plan/key_bound.hpp"

namespace viduvurar::exec {

namespace {

std::optional<KeyOperand> operand_of(const sql::Expr& e) {
  if (const auto* lit = e.as<sql::ex::Literal>()) return KeyOperand{lit->value, 0};
  if (const auto* p = e.as<sql::ex::Parameter>()) {
    // Parameter numbers start at 1, so index 0 could not be resolved at run time and is turned
    // down while planning.
    if (p->index == 0) return std::nullopt;
    return KeyOperand{std::nullopt, p->index};
  }
  return std::nullopt;
}

}  // namespace

bool is_column_named(const sql::Expr& e, std::string_view lower_name, std::string_view table_lower) {
  if (const auto* c = e.as<sql::ex::Column>()) return catalog::names_equal(c->name, lower_name);
  if (const auto* q = e.as<sql::ex::QualifiedColumn>())
    return catalog::names_equal(q->table, table_lower) && catalog::names_equal(q->column, lower_name);
  return false;
}

std::optional<std::uint16_t> compiled_key_column(const sql::TableSchema& table) {
  if (table.primary_key.size() != 1) return std::nullopt;
  const std::uint16_t key = table.primary_key[0];
  if (catalog::is_collated_column(table.columns[key])) return std::nullopt;
  return key;
}

std::optional<KeyOperand> plan_point_key(const sql::Expr* where, const sql::TableSchema& table,
                                         std::string_view table_lower) {
  const auto key = compiled_key_column(table);
  if (!key || where == nullptr) return std::nullopt;
  const auto* b = where->as<sql::ex::BinaryOp>();
  if (b == nullptr || b->op != sql::BinOp::Eq) return std::nullopt;
  const std::string& name = table.columns[*key].name;
  // Once the left side names the key, the right side alone decides: `id = id` gives nothing, since
  // a column is not an operand.
  if (is_column_named(*b->left, name, table_lower)) return operand_of(*b->right);
  if (is_column_named(*b->right, name, table_lower)) return operand_of(*b->left);
  return std::nullopt;
}

std::optional<std::vector<KeyRangeBound>> plan_key_range(const sql::Expr* where, const sql::TableSchema& table,
                                                         std::string_view table_lower) {
  const auto key = compiled_key_column(table);
  if (!key || where == nullptr) return std::nullopt;
  const std::string& name = table.columns[*key].name;
  std::vector<KeyRangeBound> out;
  // The AND chain, left to right.
  std::vector<const sql::Expr*> stack{where};
  while (!stack.empty()) {
    const sql::Expr* e = stack.back();
    stack.pop_back();
    const auto* b = e->as<sql::ex::BinaryOp>();
    // One conjunct that is not a comparison ends the whole plan; leaving it out would select rows
    // the WHERE rejects.
    if (b == nullptr) return std::nullopt;
    if (b->op == sql::BinOp::And) {
      // The right side is pushed first so that the left is popped first: `id > 1 AND id < 9`
      // yields the bounds > 1, then < 9.
      stack.push_back(&*b->right);
      stack.push_back(&*b->left);
      continue;
    }
    if (!plan::is_range_op(b->op)) return std::nullopt;
    std::optional<KeyOperand> operand;
    sql::BinOp op = b->op;
    if (is_column_named(*b->left, name, table_lower)) {
      operand = operand_of(*b->right);
    } else if (is_column_named(*b->right, name, table_lower)) {
      operand = operand_of(*b->left);
      // The stored operator reads with the key on the left, so `5 < id` is kept as > 5.
      op = plan::mirror_comparison(op);
    }
    // Empty when neither side names the key, and also when the other side is neither a literal nor
    // a numbered parameter.
    if (!operand) return std::nullopt;
    out.push_back(KeyRangeBound{op, std::move(*operand)});
  }
  return out;
}

Result<sql::Value, sql::SqlError> parameter_value(std::uint64_t n, std::span<const sql::Value> params) {
  // Parameter 1 reads params[0]; parameter 3 of a run with two values is an error carrying 3 and
  // 2.
  if (n < 1 || n > params.size()) return Err{sql::SqlError::parameter_count_mismatch(n, params.size())};
  return params[n - 1];
}

Result<sql::Value, sql::SqlError> resolve_operand(const KeyOperand& operand, std::span<const sql::Value> params) {
  // A NULL literal is still a present literal, so it does not fall through to the parameter.
  if (operand.literal) return *operand.literal;
  return parameter_value(operand.parameter, params);
}

Result<std::optional<std::vector<plan::KeyBound>>, sql::SqlError> resolve_key_bounds(
    std::span<const KeyRangeBound> bounds, const sql::DataType& key_type, std::span<const sql::Value> params) {
  using Out = std::optional<std::vector<plan::KeyBound>>;
  std::vector<plan::KeyBound> out;
  out.reserve(bounds.size());
  for (const KeyRangeBound& b : bounds) {
    const sql::Value v = VIDU_TRY(resolve_operand(b.operand, params));
    auto bound = plan::coerce_key_bound(key_type, b.op, v);
    // One value that does not convert discards the bounds already built; the result is a success
    // holding nothing.
    if (!bound) return Out();
    out.push_back(std::move(*bound));
  }
  return Out(std::move(out));
}

}  // namespace viduvurar::exec
