#include "sql/exec/join/expression_keys.hpp"

#include <cmath>

#include "sql/eval/binary_ops.hpp"
#include "sql/eval/collation.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/scan/scan_filter.hpp"
#include "sql/plan/pushdown.hpp"

namespace viduvurar::exec {

using sql::SqlError;
using sql::Value;
using sql::ValueTag;

namespace {

// The comparison family of a declared type or a value's tag: 1 numeric
// (INTEGER, REAL), 2 TEXT, 0 anything else. "=" within one family never
// fails, and the key index matches it exactly as the evaluator compares.
int family_of(ValueTag t) noexcept {
  if (t == ValueTag::Integer || t == ValueTag::Real) return 1;
  return t == ValueTag::Text ? 2 : 0;
}

// The family of a bare column of the layout or a non-NULL literal; -1 for a
// NULL literal (compares with anything without failing); 0 otherwise.
int operand_family(const sql::Expr& e, const OutputColumns& layout) {
  if (const auto* lit = e.as<sql::ex::Literal>()) return lit->value.is_null() ? -1 : family_of(lit->value.tag());
  if (const std::optional<std::uint32_t> pos = resolve_join_column(e, layout)) return family_of(layout[*pos].data_type.tag);
  return 0;
}

// Whether a conjunct left to the ON condition can never fail on a pair: a
// comparison of bare columns and literals within one family. Only then may
// the keys skip pairs, since the condition evaluated on each of them would
// have raised nothing.
bool residual_never_fails(const sql::Expr& conjunct, const OutputColumns& layout) {
  const auto* b = conjunct.as<sql::ex::BinaryOp>();
  if (!b || !eval::is_comparison(b->op)) return false;
  const int l = operand_family(*b->left, layout);
  const int r = operand_family(*b->right, layout);
  if (l == 0 || r == 0) return false;
  return l == -1 || r == -1 || l == r;
}

// Whether `e` is an expression over one side's row as the header
// describes: the left row's (positions below `left_width`) or the right
// row's (the others).
bool side_row_expression(const sql::Expr& e, const OutputColumns& layout, std::size_t left_width, bool right) {
  if (eval::expr_collation(e)) return false;
  bool reads_side = false;
  const plan::ColumnLeafTest side_column = [&](const sql::Expr& c) {
    const std::optional<std::uint32_t> pos = resolve_join_column(c, layout);
    if (!pos || (*pos >= left_width) != right) return false;
    reads_side = true;
    return true;
  };
  return plan::is_pushdown_safe_over(e, side_column) && reads_side;
}

// One operand of an equality: a bare column of either side, an expression
// over one side's row, or neither.
struct EqualityOperand {
  enum class Kind : std::uint8_t { None, LeftColumn, RightColumn, LeftExpr, RightExpr } kind = Kind::None;
  std::uint32_t position = 0;  // a column's, in the combined layout
  bool right() const noexcept { return kind == Kind::RightColumn || kind == Kind::RightExpr; }
  bool left() const noexcept { return kind == Kind::LeftColumn || kind == Kind::LeftExpr; }
  bool column() const noexcept { return kind == Kind::LeftColumn || kind == Kind::RightColumn; }
};

EqualityOperand classify_operand(const sql::Expr& e, const OutputColumns& layout, std::size_t left_width) {
  using K = EqualityOperand::Kind;
  if (const std::optional<std::uint32_t> pos = resolve_join_column(e, layout))
    return EqualityOperand{*pos < left_width ? K::LeftColumn : K::RightColumn, *pos};
  if (side_row_expression(e, layout, left_width, false)) return EqualityOperand{K::LeftExpr, 0};
  if (side_row_expression(e, layout, left_width, true)) return EqualityOperand{K::RightExpr, 0};
  return EqualityOperand{};
}

// Whether a computed key value may stand for its pair: NULL, or a value of
// the pair's family (either family for FromValues) that is no NaN.
bool admissible_key(const Value& v, KeyFamily family) noexcept {
  if (v.is_null()) return true;
  const int f = family_of(v.tag());
  if (f == 0 || (family != KeyFamily::FromValues && f != static_cast<int>(family))) return false;
  return !(v.is(ValueTag::Real) && std::isnan(v.real_unchecked()));
}

// Each row's key values in pair order, one side's: a position of the row
// or an expression, compiled once over `scope` (the program the WHERE clause
// runs by, falling back to the evaluator where it has no fast form).
// Nothing when a computation fails or gives a value `families` does not
// admit; a FromValues entry takes the family of its first non-NULL value.
// One countdown step per row.
Result<std::optional<std::vector<Row>>, SqlError> side_key_rows(std::span<const Row> rows,
                                                                std::span<const KeySideSource> sides,
                                                                const eval::ColumnScope& scope,
                                                                std::span<const sql::Value> params,
                                                                std::span<KeyFamily> families,
                                                                JoinCountdown& countdown) {
  std::vector<std::optional<ScanFilterProgram>> programs(sides.size());
  for (std::size_t i = 0; i < sides.size(); ++i)
    if (sides[i].expr) programs[i] = ScanFilterProgram::compile(*sides[i].expr, scope, params);
  std::vector<Row> out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    VIDU_TRY(countdown.step());
    Row keys;
    keys.reserve(sides.size());
    for (std::size_t i = 0; i < sides.size(); ++i) {
      if (!sides[i].expr) {
        keys.push_back(row[sides[i].position]);
        continue;
      }
      Result<Value, SqlError> v = programs[i]->eval(row, countdown.token());
      if (!v.ok() || !admissible_key(*v, families[i])) return std::optional<std::vector<Row>>();
      if (families[i] == KeyFamily::FromValues && !v->is_null())
        families[i] = static_cast<KeyFamily>(family_of(v->tag()));
      keys.push_back(std::move(*v));
    }
    out.push_back(std::move(keys));
  }
  return std::optional<std::vector<Row>>(std::move(out));
}

}  // namespace

std::optional<ExpressionKeys> find_expression_keys(const sql::Expr& on, const OutputColumns& layout,
                                                   std::size_t left_width) {
  std::vector<const sql::Expr*> conjuncts;
  collect_and_terms(on, conjuncts);
  ExpressionKeys out;
  bool any_expression = false, any_right_expression = false;
  const auto column_family = [&](std::uint32_t pos) { return family_of(layout[pos].data_type.tag); };
  for (const sql::Expr* c : conjuncts) {
    const auto* b = c->as<sql::ex::BinaryOp>();
    // The operands on the left and the right side, when the conjunct
    // equates a value of each.
    std::optional<EqualityOperand> left_side, right_side;
    bool left_first = true;
    if (b && b->op == sql::BinOp::Eq) {
      const EqualityOperand x = classify_operand(*b->left, layout, left_width);
      const EqualityOperand y = classify_operand(*b->right, layout, left_width);
      if (x.left() && y.right()) {
        left_side = x;
        right_side = y;
      } else if (x.right() && y.left()) {
        left_side = y;
        right_side = x;
        left_first = false;
      }
    }
    KeyFamily family = KeyFamily::FromValues;
    if (left_side) {
      if (left_side->column() && right_side->column()) {
        // A column pair across families could fail on pairs the keys skip.
        const int f = column_family(left_side->position);
        if (f == 0 || f != column_family(right_side->position)) return std::nullopt;
        family = static_cast<KeyFamily>(f);
      } else if (left_side->column() || right_side->column()) {
        const int f = column_family(left_side->column() ? left_side->position : right_side->position);
        if (f == 0)
          left_side.reset();
        else
          family = static_cast<KeyFamily>(f);
      }
    }
    if (!left_side) {
      if (!residual_never_fails(*c, layout)) return std::nullopt;
      continue;
    }
    const auto pair_index = static_cast<std::uint32_t>(out.sides.size());
    const std::uint32_t right_column =
        right_side->column() ? static_cast<std::uint32_t>(right_side->position - left_width) : 0;
    out.keys.pairs.push_back(JoinKeyPair{pair_index, right_column, left_first});
    // Collations apply to TEXT pairs only.
    sql::Collation collation = sql::Collation::Binary;
    if (family != KeyFamily::Numeric) {
      if (!out.scope) out.scope = eval::build_column_scope(layout);
      collation = eval::comparison_collation(*b->left, *b->right, *out.scope).value_or(sql::Collation::Binary);
    }
    out.keys.collations.push_back(collation);
    const sql::Expr* left_expr = left_first ? b->left.get() : b->right.get();
    const sql::Expr* right_expr = left_first ? b->right.get() : b->left.get();
    out.sides.push_back(left_side->column() ? KeySideSource{nullptr, left_side->position}
                                            : KeySideSource{left_expr, 0});
    out.right_sides.push_back(right_side->column() ? KeySideSource{nullptr, right_column}
                                                   : KeySideSource{right_expr, 0});
    out.families.push_back(family);
    any_expression = any_expression || !left_side->column() || !right_side->column();
    any_right_expression = any_right_expression || !right_side->column();
  }
  if (!any_expression) return std::nullopt;
  if (!out.scope) out.scope = eval::build_column_scope(layout);
  if (any_right_expression) {
    // The build row holds pair i's right value at position i.
    for (std::size_t i = 0; i < out.keys.pairs.size(); ++i) out.keys.pairs[i].right = static_cast<std::uint32_t>(i);
    out.right_scope = eval::build_column_scope(std::span<const sql::ColumnDef>(layout).subspan(left_width));
  } else {
    out.right_sides.clear();
  }
  out.keys.covers_condition = false;
  out.only_pairs = out.keys.pairs.size() == conjuncts.size();
  return out;
}

Result<std::optional<std::vector<Row>>, SqlError> expression_probe_rows(std::span<const Row> left,
                                                                        const ExpressionKeys& ek,
                                                                        std::span<const sql::Value> params,
                                                                        JoinCountdown& countdown,
                                                                        std::span<const KeyFamily> families) {
  const std::span<const KeyFamily> given = families.empty() ? std::span<const KeyFamily>(ek.families) : families;
  std::vector<KeyFamily> admitted(given.begin(), given.end());
  return side_key_rows(left, ek.sides, *ek.scope, params, admitted, countdown);
}

Result<std::optional<BuildKeys>, SqlError> expression_build_rows(std::span<const Row> right,
                                                                 const ExpressionKeys& ek,
                                                                 std::span<const sql::Value> params,
                                                                 JoinCountdown& countdown) {
  using Out = std::optional<BuildKeys>;
  VIDU_ASSERT(ek.computed_right() && ek.right_scope, "build rows for computed right sides only");
  BuildKeys out;
  out.families = ek.families;
  std::optional<std::vector<Row>> rows =
      VIDU_TRY(side_key_rows(right, ek.right_sides, *ek.right_scope, params, out.families, countdown));
  if (!rows) return Out();
  out.rows = std::move(*rows);
  out.keys = ek.keys;
  for (std::size_t i = 0; i < out.families.size(); ++i) {
    if (out.families[i] == KeyFamily::FromValues) out.families[i] = KeyFamily::Text;
    if (out.families[i] == KeyFamily::Numeric) out.keys.collations[i] = sql::Collation::Binary;
  }
  return Out(std::move(out));
}

Result<std::optional<std::vector<Row>>, SqlError> join_by_expression_keys(std::vector<Row>& left,
                                                                          std::span<const Row> right,
                                                                          const JoinSpec& spec,
                                                                          JoinCountdown& countdown,
                                                                          const IntegerKeyMap* right_map) {
  using Out = std::optional<std::vector<Row>>;
  if (!spec.on || spec.kind == JoinType::Cross) return Out();
  const std::optional<ExpressionKeys> ek = find_expression_keys(*spec.on, *spec.layout, spec.left_width);
  if (!ek) return Out();
  // Computed right sides: the build rows first (their values fix the
  // families of pairs computed on both sides), then the probe rows; with no
  // left row no pair is tested, and nothing is computed.
  std::optional<BuildKeys> build;
  if (ek->computed_right()) {
    if (left.empty()) return Out();
    build = VIDU_TRY(expression_build_rows(right, *ek, spec.params, countdown));
    if (!build) return Out();
  }
  // The probe rows: computed already by the caller for these keys, or now.
  Out computed;
  std::span<const Row> probes = build ? std::span<const Row>() : spec.expression_probes;
  if (probes.size() != left.size() || probes.empty()) {
    computed = VIDU_TRY(expression_probe_rows(left, *ek, spec.params, countdown,
                                              build ? std::span<const KeyFamily>(build->families)
                                                    : std::span<const KeyFamily>()));
    if (!computed) return Out();
    probes = *computed;
  }
  // The rows the keys are read from on the right: the build rows, or the
  // right rows themselves.
  const std::span<const Row> keyed_right = build ? std::span<const Row>(build->rows) : right;
  const JoinKeys& keys = build ? build->keys : ek->keys;
  if (ek->only_pairs && keys.pairs.size() == 1) {
    bool integers = true;
    for (const Row& p : probes)
      if (!p[0].is_null() && !p[0].is(ValueTag::Integer)) integers = false;
    const std::uint32_t column = keys.pairs[0].right;
    std::optional<JoinBucketMap> built;
    const JoinBucketMap* map = !build && right_map && right_map->right == column ? &right_map->map : nullptr;
    if (integers && !map) {
      built = VIDU_TRY(build_integer_key_map(keyed_right, column, countdown));
      if (built) map = &*built;
    }
    if (integers && map)
      return Out(VIDU_TRY(join_integer_map(std::move(left), right, *map, spec.kind, 0, spec.left_width,
                                           spec.right_width, spec.projection, countdown, spec.where, probes)));
  }
  const JoinHashTable table = VIDU_TRY(prepare_join_keys(keyed_right, nullptr, keys, countdown));
  JoinSpec keyed = spec;
  keyed.keys = &keys;
  return Out(VIDU_TRY(hash_join_rows(std::move(left), right, keyed, table, countdown, probes, keyed_right)));
}

}  // namespace viduvurar::exec
