/*
 * Decides filters made of one JSONB path call on a row's encoded record, and joins that test with
 * the containment test behind one variant. Planning unwraps an IS NULL or IS NOT NULL, then
 * path_call checks the function, the column and the path and prepares the call once. Per record,
 * the prepared call runs on the cell's bytes and its value is turned into a verdict by the Test
 * chosen at planning. Callers can plan with jsonb_cell_pushdown and pass its result to
 * test_jsonb_cell for each record.
 */
#include "sql/exec/scan/jsonb_path_scan.hpp"

#include "sql/encoding/row_record.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/plan/pushdown.hpp"

namespace viduvurar::exec {

namespace {

using Test = JsonbPathPushdown::Test;

std::optional<JsonbPathPushdown> path_call(const sql::Expr& e, Test test, const sql::TableSchema& table,
                                           std::span<const sql::Value> params, const CancelToken* cancel) {
  const auto* f = e.as<sql::ex::Function>();
  // DISTINCT, a FILTER clause or any argument count but two would ask for more than the prepared
  // call computes, so such calls stay with the general filter.
  if (!f || f->distinct || f->filter || f->args.size() != 2) return std::nullopt;
  const std::optional<eval::JsonPathFunction> which = eval::jsonb_path_function_named(f->name);
  if (!which) return std::nullopt;
  using F = eval::JsonPathFunction;
  // A bare call passes on TRUE: only the functions whose value is a truth value.
  if (test == Test::True && *which != F::Exists && *which != F::ExistsTz && *which != F::Match &&
      *which != F::MatchTz)
    return std::nullopt;
  const std::optional<std::size_t> physical = stored_jsonb_column(f->args[0], table);
  if (!physical || !plan::is_pushdown_safe(f->args[1])) return std::nullopt;
  auto path = eval::eval_with_fresh_context(f->args[1], params, cancel);
  if (!path.ok() || !(path->is(sql::ValueTag::Text) || path->is(sql::ValueTag::Json))) return std::nullopt;
  // A path that cannot be prepared gives no pushdown rather than an error at this point.
  std::optional<eval::JsonbPathCall> call = eval::JsonbPathCall::prepare(*which, path->as_text());
  if (!call) return std::nullopt;
  return JsonbPathPushdown{std::move(*call), *physical, test};
}

}  // namespace

std::optional<JsonbPathPushdown> jsonb_path_pushdown(const sql::Expr& filter, const sql::TableSchema& table,
                                                     std::span<const sql::Value> params, const CancelToken* cancel) {
  // The NULL test is peeled off and only its operand must be a path call, so here a function with
  // a non-boolean value qualifies too.
  if (const auto* n = filter.as<sql::ex::IsNotNull>())
    return path_call(*n->expr, Test::NotNull, table, params, cancel);
  if (const auto* n = filter.as<sql::ex::IsNull>()) return path_call(*n->expr, Test::Null, table, params, cancel);
  return path_call(filter, Test::True, table, params, cancel);
}

Result<JsonbVerdict, sql::SqlError> test_jsonb_path(const JsonbPathPushdown& p, ByteView record,
                                                    const CancelToken* cancel) {
  const std::optional<sql::ValueRef> cell = VIDU_TRY(sql::decode_column_at(record, p.record_position));
  if (!cell) return JsonbVerdict::Undecided;
  bool null;
  bool truth = false;
  if (cell->is_null()) {
    null = true;  // the call of a NULL target is NULL
  } else if (cell->tag() != sql::ValueTag::Jsonb) {
    return JsonbVerdict::Undecided;
  } else {
    const sql::Value v = VIDU_TRY(p.call.call(cell->bytes(), cancel));
    null = v.is_null();
    // Only the True test looks at the value's type. For the NULL tests it is enough to know
    // whether there is a value.
    if (!null && p.test == Test::True) {
      if (!v.is(sql::ValueTag::Boolean)) return JsonbVerdict::Undecided;
      truth = v.as_bool();
    }
  }
  bool yes = false;
  // A NULL cell, or a call that yields NULL, gives No for True, No for NotNull and Yes for Null. A
  // call that yields FALSE gives No, Yes and No.
  switch (p.test) {
    case Test::True: yes = !null && truth; break;
    case Test::NotNull: yes = !null; break;
    case Test::Null: yes = null; break;
  }
  return yes ? JsonbVerdict::Yes : JsonbVerdict::No;
}

std::optional<JsonbCellPushdown> jsonb_cell_pushdown(const sql::Expr& filter, const sql::TableSchema& table,
                                                     std::span<const sql::Value> params, const CancelToken* cancel) {
  // The order does not affect the choice: containment needs a binary operator at the top, a path
  // test needs a function call or a NULL test.
  if (auto c = jsonb_contains_pushdown(filter, table, params, cancel)) return JsonbCellPushdown(std::move(*c));
  if (auto p = jsonb_path_pushdown(filter, table, params, cancel)) return JsonbCellPushdown(std::move(*p));
  return std::nullopt;
}

Result<JsonbVerdict, sql::SqlError> test_jsonb_cell(const JsonbCellPushdown& p, ByteView record,
                                                    const CancelToken* cancel) {
  if (const auto* c = std::get_if<JsonbContainsPushdown>(&p)) return test_jsonb_contains(*c, record, cancel);
  return test_jsonb_path(std::get<JsonbPathPushdown>(p), record, cancel);
}

}  // namespace viduvurar::exec
