#include "sql/exec/mutate/record_plans.hpp"

#include <algorithm>

#include "sql/catalog/names.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/write/mutation_task.hpp"
#include "sql/plan/decode_plans.hpp"

namespace viduvurar::exec {

namespace {

bool all_simple(std::span<const sql::Expr> list, std::vector<std::string>& names) {
  for (const sql::Expr& e : list)
    if (!collect_column_refs(e, names)) return false;
  return true;
}

std::optional<std::uint16_t> column_index(const sql::TableSchema& table, std::string_view name) {
  for (std::size_t i = 0; i < table.columns.size(); ++i)
    if (catalog::names_equal(table.columns[i].name, name)) return static_cast<std::uint16_t>(i);
  return std::nullopt;
}

bool contains(std::span<const std::uint16_t> list, std::uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::optional<std::uint32_t> physical_position(const sql::TableSchema& table, std::uint16_t logical) {
  for (std::size_t k = 0; k < table.non_key_columns.size(); ++k)
    if (table.non_key_columns[k] == logical) return table.physical_position_of[k];
  return std::nullopt;
}

bool collect_column_refs(const sql::Expr& e, std::vector<std::string>& names) {
  namespace ex = sql::ex;
  return std::visit(
      [&](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ex::Literal> || std::is_same_v<T, ex::BoundColumn> ||
                      std::is_same_v<T, ex::Parameter> || std::is_same_v<T, ex::TypedNullRecord>) {
          return true;
        } else if constexpr (std::is_same_v<T, ex::Column>) {
          names.push_back(catalog::fold_name(n.name));
          return true;
        } else if constexpr (std::is_same_v<T, ex::BinaryOp> || std::is_same_v<T, ex::IsDistinctFrom>) {
          return collect_column_refs(*n.left, names) && collect_column_refs(*n.right, names);
        } else if constexpr (std::is_same_v<T, ex::UnaryOp> || std::is_same_v<T, ex::IsNull> ||
                             std::is_same_v<T, ex::IsNotNull> || std::is_same_v<T, ex::Cast> ||
                             std::is_same_v<T, ex::Collate>) {
          return collect_column_refs(*n.expr, names);
        } else if constexpr (std::is_same_v<T, ex::Function>) {
          return !n.distinct && !n.filter && all_simple(n.args, names);
        } else if constexpr (std::is_same_v<T, ex::InList>) {
          return collect_column_refs(*n.expr, names) && all_simple(n.list, names);
        } else if constexpr (std::is_same_v<T, ex::InSet>) {
          return collect_column_refs(*n.expr, names);
        } else if constexpr (std::is_same_v<T, ex::Between>) {
          return collect_column_refs(*n.expr, names) && collect_column_refs(*n.low, names) &&
                 collect_column_refs(*n.high, names);
        } else if constexpr (std::is_same_v<T, ex::Like>) {
          return collect_column_refs(*n.expr, names) && collect_column_refs(*n.pattern, names) &&
                 (!n.escape || collect_column_refs(**n.escape, names));
        } else if constexpr (std::is_same_v<T, ex::Case>) {
          return (!n.operand || collect_column_refs(**n.operand, names)) && all_simple(n.conditions, names) &&
                 (!n.else_result || collect_column_refs(**n.else_result, names));
        } else if constexpr (std::is_same_v<T, ex::Coalesce>) {
          return all_simple(n.args, names);
        } else if constexpr (std::is_same_v<T, ex::ArrayLiteral>) {
          return all_simple(n.elements, names);
        } else {
          return false;
        }
      },
      e.node);
}

std::optional<std::vector<InputColumn>> resolve_input_columns(const sql::TableSchema& table,
                                                              std::span<const std::string> names,
                                                              std::span<const std::uint16_t> excluded) {
  std::vector<InputColumn> out;
  for (const std::string& name : names) {
    const auto idx = column_index(table, name);
    if (!idx) return std::nullopt;
    if (contains(excluded, *idx)) continue;
    if (std::any_of(out.begin(), out.end(), [&](const InputColumn& c) { return c.logical == *idx; })) continue;
    if (table.columns[*idx].generated_kind == sql::GeneratedColumnKind::Virtual) return std::nullopt;
    const auto phys = physical_position(table, *idx);
    if (!phys) return std::nullopt;
    out.push_back(InputColumn{*idx, *phys});
  }
  return out;
}

std::optional<StoredGeneratedPlans> plan_stored_generated_columns(const sql::TableSchema& table,
                                                                  std::span<const std::uint16_t> assigned,
                                                                  std::span<const std::uint16_t> key_columns) {
  StoredGeneratedPlans out;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    const sql::ColumnDef& c = table.columns[i];
    if (c.generated_kind == sql::GeneratedColumnKind::Virtual && !c.nullable) return std::nullopt;
    if (c.generated_kind != sql::GeneratedColumnKind::Stored) continue;
    const auto phys = physical_position(table, static_cast<std::uint16_t>(i));
    if (!phys || !c.generated_expr) return std::nullopt;
    if (!collect_column_refs(*c.generated_expr, names)) return std::nullopt;
    out.plans.push_back(StoredGeneratedPlan{*phys, plan::compile_generated_fast(*c.generated_expr, table),
                                            *c.generated_expr, c, table.strict, static_cast<std::uint16_t>(i)});
  }
  std::vector<std::uint16_t> excluded(key_columns.begin(), key_columns.end());
  if (assigned.size() == 1) excluded.push_back(assigned[0]);
  auto inputs = resolve_input_columns(table, names, excluded);
  if (!inputs) return std::nullopt;
  out.inputs = std::move(*inputs);
  return out;
}

std::optional<std::vector<InputColumn>> plan_set_inputs(const sql::TableSchema& table,
                                                        std::span<const sql::Assignment> set_list,
                                                        std::span<const std::uint16_t> assigned,
                                                        std::span<const std::uint16_t> key_columns) {
  std::vector<std::string> names;
  for (const sql::Assignment& a : set_list)
    if (!collect_column_refs(a.value, names)) return std::nullopt;
  std::vector<std::uint16_t> excluded(key_columns.begin(), key_columns.end());
  excluded.insert(excluded.end(), assigned.begin(), assigned.end());
  return resolve_input_columns(table, names, excluded);
}

Result<void, sql::SqlError> recompute_stored_generated(RecordHandle& record, std::vector<sql::Value>& slots,
                                                       const StoredGeneratedPlans& plans,
                                                       const eval::ColumnScope& scope, const CancelToken* cancel,
                                                       sql::ByteBuffer& scratch) {
  if (plans.plans.empty()) return {};
  VIDU_TRY(read_input_columns(record, plans.inputs, slots));
  for (const StoredGeneratedPlan& p : plans.plans) {
    sql::Value v;
    if (auto fast = sql::eval_generated_compiled(p.form, slots)) {
      v = VIDU_TRY(std::move(*fast));
    } else {
      v = VIDU_TRY(eval::eval_in_row(p.expr, scope, slots, cancel));
    }
    v = VIDU_TRY(coerce_for_column(std::move(v), p.column, p.strict));
    slots[p.logical] = v;
    VIDU_TRY(patch_record_column(record, p.physical, v, scratch));
  }
  return {};
}

}  // namespace viduvurar::exec
