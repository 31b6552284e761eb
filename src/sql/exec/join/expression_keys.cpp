#include "sql/exec/join/expression_keys.hpp"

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

// Whether a computed key may be probed against a column of type `column`.
bool in_family(const Value& v, ValueTag column) noexcept {
  return v.is_null() || family_of(v.tag()) == family_of(column);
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

// Whether `e` is an expression over the left row as the header describes.
bool left_row_expression(const sql::Expr& e, const OutputColumns& layout, std::size_t left_width) {
  if (eval::expr_collation(e)) return false;
  bool reads_left = false;
  const plan::ColumnLeafTest left_column = [&](const sql::Expr& c) {
    const std::optional<std::uint32_t> pos = resolve_join_column(c, layout);
    if (!pos || *pos >= left_width) return false;
    reads_left = true;
    return true;
  };
  return plan::is_pushdown_safe_over(e, left_column) && reads_left;
}

}  // namespace

std::optional<ExpressionKeys> find_expression_keys(const sql::Expr& on, const OutputColumns& layout,
                                                   std::size_t left_width) {
  std::vector<const sql::Expr*> conjuncts;
  collect_and_terms(on, conjuncts);
  ExpressionKeys out;
  bool any_expression = false;
  for (const sql::Expr* c : conjuncts) {
    const auto* b = c->as<sql::ex::BinaryOp>();
    // The right source's column, the operand on the other side, and where
    // that operand's value comes from.
    std::optional<std::uint32_t> right_column;
    const sql::Expr* other = nullptr;
    LeftKeySide side;
    if (b && b->op == sql::BinOp::Eq) {
      const std::optional<std::uint32_t> a = resolve_join_column(*b->left, layout);
      const std::optional<std::uint32_t> r = resolve_join_column(*b->right, layout);
      if (r && *r >= left_width && (!a || *a < left_width)) {
        right_column = r;
        other = b->left.get();
      } else if (a && *a >= left_width && (!r || *r < left_width)) {
        right_column = a;
        other = b->right.get();
      }
    }
    if (right_column) {
      const ValueTag right_type = layout[*right_column].data_type.tag;
      if (const std::optional<std::uint32_t> l = resolve_join_column(*other, layout)) {
        // A column pair across families could fail on pairs the keys skip.
        const int f = family_of(layout[*l].data_type.tag);
        if (f == 0 || f != family_of(right_type)) return std::nullopt;
        side.position = *l;
      } else if (family_of(right_type) != 0 && left_row_expression(*other, layout, left_width)) {
        side.expr = other;
        any_expression = true;
      } else {
        right_column.reset();
      }
    }
    if (!right_column) {
      if (!residual_never_fails(*c, layout)) return std::nullopt;
      continue;
    }
    const auto pair_index = static_cast<std::uint32_t>(out.sides.size());
    out.keys.pairs.push_back(
        JoinKeyPair{pair_index, static_cast<std::uint32_t>(*right_column - left_width), other == b->left.get()});
    // Collations apply to TEXT pairs only.
    sql::Collation collation = sql::Collation::Binary;
    if (family_of(layout[*right_column].data_type.tag) == 2) {
      if (!out.scope) out.scope = eval::build_column_scope(layout);
      collation = eval::comparison_collation(*b->left, *b->right, *out.scope).value_or(sql::Collation::Binary);
    }
    out.keys.collations.push_back(collation);
    out.sides.push_back(side);
    out.right_types.push_back(layout[*right_column].data_type.tag);
  }
  if (!any_expression) return std::nullopt;
  if (!out.scope) out.scope = eval::build_column_scope(layout);
  out.keys.covers_condition = false;
  out.only_pairs = out.keys.pairs.size() == conjuncts.size();
  return out;
}

Result<std::optional<std::vector<Row>>, SqlError> expression_probe_rows(std::span<const Row> left,
                                                                        const ExpressionKeys& ek,
                                                                        std::span<const sql::Value> params,
                                                                        JoinCountdown& countdown) {
  // Each expression compiled once over the layout (the program the WHERE
  // clause runs by, falling back to the evaluator where it has no fast
  // form), run on every left row.
  std::vector<std::optional<ScanFilterProgram>> programs(ek.sides.size());
  for (std::size_t i = 0; i < ek.sides.size(); ++i)
    if (ek.sides[i].expr)
      programs[i] = ScanFilterProgram::compile(*ek.sides[i].expr, *ek.scope, params);
  std::vector<Row> rows;
  rows.reserve(left.size());
  for (const Row& l : left) {
    VIDU_TRY(countdown.step());
    Row keys;
    keys.reserve(ek.sides.size());
    for (std::size_t i = 0; i < ek.sides.size(); ++i) {
      const LeftKeySide& s = ek.sides[i];
      if (!s.expr) {
        keys.push_back(l[s.position]);
        continue;
      }
      Result<Value, SqlError> v = programs[i]->eval(l, countdown.token());
      if (!v.ok() || !in_family(*v, ek.right_types[i])) return std::optional<std::vector<Row>>();
      keys.push_back(std::move(*v));
    }
    rows.push_back(std::move(keys));
  }
  return std::optional<std::vector<Row>>(std::move(rows));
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
  // The probe rows: computed already by the caller for these keys, or now.
  Out computed;
  std::span<const Row> probes = spec.expression_probes;
  if (probes.size() != left.size() || probes.empty()) {
    computed = VIDU_TRY(expression_probe_rows(left, *ek, spec.params, countdown));
    if (!computed) return Out();
    probes = *computed;
  }
  if (ek->only_pairs && ek->keys.pairs.size() == 1) {
    bool integers = true;
    for (const Row& p : probes)
      if (!p[0].is_null() && !p[0].is(ValueTag::Integer)) integers = false;
    const std::uint32_t column = ek->keys.pairs[0].right;
    std::optional<JoinBucketMap> built;
    const JoinBucketMap* map = right_map && right_map->right == column ? &right_map->map : nullptr;
    if (integers && !map) {
      built = VIDU_TRY(build_integer_key_map(right, column, countdown));
      if (built) map = &*built;
    }
    if (integers && map)
      return Out(VIDU_TRY(join_integer_map(std::move(left), right, *map, spec.kind, 0, spec.left_width,
                                           spec.right_width, spec.projection, countdown, spec.where, probes)));
  }
  const JoinHashTable table = VIDU_TRY(prepare_join_keys(right, nullptr, ek->keys, countdown));
  JoinSpec keyed = spec;
  keyed.keys = &ek->keys;
  return Out(VIDU_TRY(hash_join_rows(std::move(left), right, keyed, table, countdown, probes)));
}

}  // namespace viduvurar::exec
