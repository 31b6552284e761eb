/*
 * Turns a JSON function call or a JSON_TABLE in FROM into rows held in memory.
 * evaluate_table_function_source picks the path: populate shapes JSON by the columns of a table,
 * set_returning runs the other JSON functions, and json_table collects the batches that
 * json_table_rows_each hands out. The helpers supply columns and rows, and the source name is set
 * afterwards in one place. One InterruptContext is passed by reference through the whole
 * evaluation, so its polling state is shared.
 */
#include "sql/exec/table_function_source.hpp"

#include <fmt/format.h>

#include "sql/catalog/lookup.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/eval/json_rows.hpp"
#include "sql/json/scan.hpp"
#include "sql/json/set_returning.hpp"
#include "sql/json/set_returning_cursor.hpp"
#include "sql/json/text_path.hpp"
#include "sql/json/value_json.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {
namespace {

using sql::InterruptContext;
using sql::SqlError;
using sql::Value;

Result<TableFunctionRows, SqlError> set_returning(const sql::SelectStmt& block, const std::vector<sql::Expr>& args,
                                                  std::span<const Value> params, InterruptContext& ctx) {
  const std::vector<Value> values = VIDU_TRY(evaluate_function_arguments(args, params, ctx));
  // Without a cancel token the callee gets a null context; populate and json_table_rows_each
  // follow the same rule.
  sql::JsonRowSet set = VIDU_TRY(sql::json_set_returning_function(block.from, values, ctx.token ? &ctx : nullptr));
  return TableFunctionRows{std::move(set.columns), std::move(set.rows), {}};
}

Result<TableFunctionRows, SqlError> populate(const catalog::Catalog& catalog, const std::string& upper,
                                             const std::vector<sql::Expr>& args, std::span<const Value> params,
                                             InterruptContext& ctx) {
  // The count is checked before args[0] and args[1] are read.
  if (args.size() != 2)
    return Err{SqlError::invalid_value(fmt::format("{} requires 2 arguments: NULL::table_type, jsonb", upper))};
  // The first argument is never evaluated: only its type name is used, to find the table whose
  // columns shape the result.
  const auto* type = args[0].as<sql::ex::TypedNullRecord>();
  if (!type) return Err{SqlError::invalid_value(fmt::format("{}: first argument must be NULL::table_type", upper))};
  const sql::TableSchema* table = catalog::find_table(catalog, sql::ascii_lower(type->type_name));
  if (!table)
    return Err{SqlError::table_not_found(fmt::format("row type '{}' (used in {})", type->type_name, upper))};
  const Value doc = VIDU_TRY(eval::eval_with_fresh_context(args[1], params, ctx.token));
  TableFunctionRows out;
  // The columns are listed before the NULL test, so a NULL document gives no rows but still the
  // full layout.
  for (const sql::ColumnDef& c : table->columns) out.columns.push_back(c.name);
  if (doc.is_null()) return out;
  VIDU_TRY(ctx.poll());
  InterruptContext* c = ctx.token ? &ctx : nullptr;
  const sql::JsonValue d = VIDU_TRY(sql::value_as_json(doc, c));
  // `upper` must already be in upper case for this exact comparison. A record gives one row from
  // an object; the other branch takes any other name as the recordset function, which needs an
  // array.
  if (upper == "JSONB_POPULATE_RECORD") {
    if (d.kind() != sql::JsonKind::Object) return Err{eval::populate_record_requires_object()};
    out.rows.push_back(VIDU_TRY(eval::json_populate_record(d, table->columns, c)));
  } else {
    if (d.kind() != sql::JsonKind::Array) return Err{eval::populate_recordset_requires_array()};
    out.rows = VIDU_TRY(eval::populate_recordset_rows(d.items(), table->columns, c));
  }
  return out;
}

Result<TableFunctionRows, SqlError> json_table(const sql::JsonTableSpec& spec, std::span<const Value> params,
                                               InterruptContext& ctx) {
  TableFunctionRows out;
  // The rows can be moved out of the batch because the producer clears it before filling it again.
  VIDU_TRY(json_table_rows_each(spec, params, ctx, out.columns, [&](std::vector<std::vector<Value>>& rows) {
    for (std::vector<Value>& row : rows) out.rows.push_back(std::move(row));
    return Result<void, SqlError>();
  }));
  return out;
}

}  // namespace

// `columns` is set before the first call of the sink, and an error from the sink ends the run.
// Batches delivered before a later item fails are not taken back, so a caller that streams them
// must cope with an error after some rows.
Result<void, SqlError> json_table_rows_each(const sql::JsonTableSpec& spec, std::span<const Value> params,
                                            InterruptContext& ctx, std::vector<std::string>& columns,
                                            const JsonTableRowSink& sink) {
  const Value source = VIDU_TRY(eval::eval_with_fresh_context(*spec.source, params, ctx.token));
  VIDU_TRY(ctx.poll());
  columns = eval::json_table_column_names(spec.columns);
  // A NULL source ends here with column names and no rows, before the root path is parsed.
  if (source.is_null()) return {};
  InterruptContext* c = ctx.token ? &ctx : nullptr;
  std::vector<std::vector<Value>> rows;
  // Canonical JSONB (what the engine writes) is read in place; anything else
  // is decoded first, for the decoder's exact result or error.
  if (source.is(sql::ValueTag::Jsonb) && VIDU_TRY(sql::jsonb_is_canonical(source.as_bytes(), c))) {
    const sql::TextPath root = VIDU_TRY(sql::parse_json_text_path(spec.root_path, c));
    const auto items = VIDU_TRY(sql::jsonb_select_path_items(source.as_bytes(), root, c));
    for (std::size_t i = 0; i < items.size(); ++i) {
      VIDU_TRY(sql::poll_step(c));
      rows.clear();
      // Each path item makes one batch and is numbered from 1, so items[0] is passed as 1. An item
      // that yields no rows still reaches the sink, with an empty batch.
      VIDU_TRY(eval::jsonb_table_rows(items[i], spec.columns, static_cast<std::int64_t>(i + 1), rows, c));
      VIDU_TRY(sink(rows));
    }
    // The last poll reports a cancellation that arrived during the final item, or when the path
    // matched nothing.
    return ctx.poll();
  }
  const sql::JsonValue doc = VIDU_TRY(sql::value_as_json(source, c));
  const sql::TextPath root = VIDU_TRY(sql::parse_json_text_path(spec.root_path, c));
  const auto items = VIDU_TRY(sql::select_path_items(doc, root, c));
  // Batches and numbering follow the same scheme as in the loop above, here over the decoded
  // document.
  for (std::size_t i = 0; i < items.size(); ++i) {
    VIDU_TRY(sql::poll_step(c));
    rows.clear();
    VIDU_TRY(eval::json_table_rows(*items[i], spec.columns, static_cast<std::int64_t>(i + 1), rows, c));
    VIDU_TRY(sink(rows));
  }
  return ctx.poll();
}

Result<std::vector<Value>, SqlError> evaluate_function_arguments(const std::vector<sql::Expr>& args,
                                                                 std::span<const Value> params,
                                                                 InterruptContext& ctx) {
  std::vector<Value> values;
  values.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Polls before arguments 0, 256, 512 and so on: 600 arguments poll three times, and an empty
    // list not at all.
    if (i % 256 == 0) VIDU_TRY(ctx.poll());
    values.push_back(VIDU_TRY(eval::eval_with_fresh_context(args[i], params, ctx.token)));
  }
  return values;
}

Result<std::optional<TableFunctionRows>, SqlError> evaluate_table_function_source(const catalog::Catalog& catalog,
                                                                                  const sql::SelectStmt& block,
                                                                                  std::span<const Value> params,
                                                                                  const CancelToken* cancel) {
  InterruptContext ctx{cancel, 0};
  if (block.from_args) {
    const std::string upper = sql::ascii_upper(block.from);
    const bool populate_fn = upper == "JSONB_POPULATE_RECORD" || upper == "JSONB_POPULATE_RECORDSET";
    if (populate_fn || sql::is_json_set_returning_function(upper)) {
      TableFunctionRows out = populate_fn ? VIDU_TRY(populate(catalog, upper, *block.from_args, params, ctx))
                                          : VIDU_TRY(set_returning(block, *block.from_args, params, ctx));
      // An alias is kept as written, while the function's own name is lowercased.
      out.source_name = block.from_alias ? *block.from_alias : sql::ascii_lower(block.from);
      return std::optional<TableFunctionRows>(std::move(out));
    }
    // An unknown function is refused only when it has arguments; with an empty argument list
    // control goes on to the checks below.
    if (!block.from_args->empty())
      return Err{SqlError::unsupported(fmt::format("table function: {}", block.from))};
  }
  if (block.from_json_table) {
    TableFunctionRows out = VIDU_TRY(json_table(**block.from_json_table, params, ctx));
    out.source_name = block.from_alias ? *block.from_alias : block.from;
    return std::optional<TableFunctionRows>(std::move(out));
  }
  // An empty optional is no error: it tells the caller that this block's FROM was not evaluated
  // here.
  return std::optional<TableFunctionRows>();
}

}  // namespace viduvurar::exec
