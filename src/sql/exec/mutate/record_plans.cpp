/*
 * Plans which stored columns an UPDATE must read, and recomputes STORED generated columns in a
 * patched record. Planning collects column names from expressions, resolves them to logical and
 * physical positions, and leaves out columns whose slots are filled by other means. A step that
 * finds no answer gives up the whole plan. For each row, the recomputation loads the planned
 * inputs into slots indexed by logical column, then evaluates the generated columns one after
 * another and patches them into the record.
 */
#include "sql/exec/mutate/record_plans.hpp"

#include <algorithm>

#include "sql/catalog/names.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/eval/run_parameters.hpp"
#include "sql/exec/write/mutation_task.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/tree/expr_children.hpp"

namespace viduvurar::exec {

namespace {

bool contains(std::span<const std::uint16_t> list, std::uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::optional<std::uint16_t> column_index(const sql::TableSchema& table, std::string_view name) {
  for (std::size_t i = 0; i < table.columns.size(); ++i)
    if (catalog::names_equal(table.columns[i].name, name)) return static_cast<std::uint16_t>(i);
  return std::nullopt;
}

// The two lists run in parallel: with non_key_columns {1, 3} and physical_position_of {0, 1},
// logical column 3 gives 1 and key column 0 gives none.
std::optional<std::uint32_t> physical_position(const sql::TableSchema& table, std::uint16_t logical) {
  for (std::size_t k = 0; k < table.non_key_columns.size(); ++k)
    if (table.non_key_columns[k] == logical) return table.physical_position_of[k];
  return std::nullopt;
}

// Repeated names are kept, and after a false result `names` may still hold references found before
// the refusal, so the list is usable only on true.
bool collect_column_refs(const sql::Expr& e, std::vector<std::string>& names) {
  namespace ex = sql::ex;
  if (e.is<ex::Literal>() || e.is<ex::BoundColumn>() || e.is<ex::Parameter>() || e.is<ex::TypedNullRecord>())
    return true;
  if (const auto* c = e.as<ex::Column>()) {
    names.push_back(catalog::fold_name(c->name));
    return true;
  }
  // This has to precede the list below, which accepts function calls without looking at DISTINCT
  // or FILTER.
  if (const auto* f = e.as<ex::Function>(); f && (f->distinct || f->filter)) return false;
  // The node kinds whose value is a function of their operands alone; any
  // other (a nested query, a window call, a quantified comparison, a
  // qualified or bound input) makes the expression not simple.
  const bool simple =
      e.is<ex::BinaryOp>() || e.is<ex::IsDistinctFrom>() || e.is<ex::UnaryOp>() || e.is<ex::IsNull>() ||
      e.is<ex::IsNotNull>() || e.is<ex::Cast>() || e.is<ex::Collate>() || e.is<ex::Function>() ||
      e.is<ex::InList>() || e.is<ex::InSet>() || e.is<ex::Between>() || e.is<ex::Like>() || e.is<ex::Case>() ||
      e.is<ex::Coalesce>() || e.is<ex::ArrayLiteral>();
  if (!simple) return false;
  bool all = true;
  sql::for_each_expr_child(e, sql::kChildOperand, [&](const sql::Expr& x) {
    // Once an operand is refused, the later ones are passed over, so a simple operand cannot turn
    // the result back to true.
    if (all) all = collect_column_refs(x, names);
  });
  return all;
}

std::optional<std::vector<InputColumn>> resolve_input_columns(const sql::TableSchema& table,
                                                              std::span<const std::string> names,
                                                              std::span<const std::uint16_t> excluded) {
  std::vector<InputColumn> out;
  for (const std::string& name : names) {
    const auto idx = column_index(table, name);
    if (!idx) return std::nullopt;
    // Excluded columns are dropped before the checks below; a key column has no physical position
    // and would otherwise cost the whole plan.
    if (contains(excluded, *idx)) continue;
    // Each column is read once: the names a, a, b give two inputs, a and b.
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
    // The expression is kept beside its compiled form because the recomputation falls back on it
    // when the compiled form gives no answer.
    out.plans.push_back(StoredGeneratedPlan{*phys, plan::compile_generated_fast(*c.generated_expr, table),
                                            *c.generated_expr, c, table.strict, static_cast<std::uint16_t>(i)});
  }
  std::vector<std::uint16_t> excluded(key_columns.begin(), key_columns.end());
  // With a single assignment, the SET step leaves the new value in its slot, so it need not be
  // read again. With several, the slots still hold the old values: for SET a = 1, b = 2 and a
  // generated a + b, both must be read back from the patched record to give 3.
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
  // The SET step loads the current values of assigned columns itself. For SET a = b + 1, c = a,
  // the names are b and a, and only b remains as an input.
  excluded.insert(excluded.end(), assigned.begin(), assigned.end());
  return resolve_input_columns(table, names, excluded);
}

Result<void, sql::SqlError> recompute_stored_generated(RecordHandle& record, std::vector<sql::Value>& slots,
                                                       const StoredGeneratedPlans& plans,
                                                       const eval::ColumnScope& scope, const CancelToken* cancel,
                                                       sql::ByteBuffer& scratch) {
  if (plans.plans.empty()) return {};
  // This must run after the SET list has patched the record, or the generated columns would be
  // computed from old values. Key columns are not among the inputs, so their slots must already be
  // filled.
  VIDU_TRY(read_input_columns(record, plans.inputs, slots));
  for (const StoredGeneratedPlan& p : plans.plans) {
    sql::Value v;
    // An empty result means the compiled form does not answer and the evaluator takes over; an
    // error inside it is returned, not retried.
    if (auto fast = sql::eval_generated_compiled(p.form, slots)) {
      v = VIDU_TRY(std::move(*fast));
    } else {
      v = VIDU_TRY(eval::eval_in_row(p.expr, scope, slots, eval::kNoParameters, cancel));
    }
    v = VIDU_TRY(coerce_for_column(std::move(v), p.column, p.strict));
    // The converted value goes into the slot as well, so a later generated column that reads this
    // one sees the new value rather than the one loaded above.
    slots[p.logical] = v;
    VIDU_TRY(patch_record_column(record, p.physical, v, scratch));
  }
  return {};
}

}  // namespace viduvurar::exec
