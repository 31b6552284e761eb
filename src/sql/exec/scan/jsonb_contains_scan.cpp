/*
 * Decides a `column @> constant` filter on a row's encoded record instead of on decoded values.
 * jsonb_contains_pushdown runs first: it recognizes the filter, finds the column's place in the
 * record and computes the constant. test_jsonb_contains takes that result with each record,
 * locates the cell and passes its bytes to the containment test. A filter of another shape gives
 * an empty optional and a record that cannot be judged gives Undecided, so the caller needs its
 * general filter for both.
 */
#include "sql/exec/scan/jsonb_contains_scan.hpp"

#include "sql/catalog/table_definition.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/json/containment.hpp"
#include "sql/plan/pushdown.hpp"

namespace viduvurar::exec {

std::optional<std::size_t> stored_jsonb_column(const sql::Expr& e, const sql::TableSchema& table) {
  const auto* c = e.as<sql::ex::Column>();
  if (!c) return std::nullopt;
  const sql::ColumnDef* col = catalog::find_column(table.columns, c->name);
  if (!col || col->data_type.tag != sql::ValueTag::Jsonb || col->generated_kind == sql::GeneratedColumnKind::Virtual)
    return std::nullopt;
  // The two arrays run in parallel: entry j of one names a column, entry j of the other its place
  // in the record. With non_key_columns {1, 3} and physical_position_of {1, 0}, the column at
  // position 3 gives 0. A column not listed gives none.
  for (std::size_t j = 0; j < table.non_key_columns.size(); ++j)
    if (table.non_key_columns[j] == col->position) return table.physical_position_of[j];
  return std::nullopt;
}

std::optional<JsonbContainsPushdown> jsonb_contains_pushdown(const sql::Expr& filter, const sql::TableSchema& table,
                                                             std::span<const sql::Value> params,
                                                             const CancelToken* cancel) {
  const auto* b = filter.as<sql::ex::BinaryOp>();
  if (!b || b->op != sql::BinOp::JsonContains) return std::nullopt;
  const std::optional<std::size_t> physical = stored_jsonb_column(*b->left, table);
  if (!physical || !plan::is_pushdown_safe(*b->right)) return std::nullopt;
  // The operand is computed once here, not per row. Its failure is not reported: it only means no
  // pushdown, which leaves the filter to the caller.
  auto constant = eval::eval_with_fresh_context(*b->right, params, cancel);
  if (!constant.ok() || !constant->is(sql::ValueTag::Jsonb)) return std::nullopt;
  std::optional<sql::JsonbContainsProbe> probe = sql::JsonbContainsProbe::prepare(constant->as_bytes());
  std::optional<sql::JsonbContainsNeedle> needle = sql::JsonbContainsNeedle::prepare(constant->as_bytes());
  return JsonbContainsPushdown{std::move(*constant), *physical, std::move(probe), std::move(needle)};
}

namespace {

// The verdict on one stored JSONB item.
Result<JsonbVerdict, sql::SqlError> test_jsonb_cell_bytes(const JsonbContainsPushdown& p, std::string_view cell,
                                                          const CancelToken* cancel) {
  // Stored items are the encoder's (their pages authenticated), so one
  // lacking the needle's bytes does not contain the constant; with a token
  // only items short enough to search between two polls are searched.
  if (cancel && cancel->is_cancelled()) return Err{sql::SqlError::interrupted()};
  if (p.needle && (!cancel || cell.size() <= sql::kInterruptChunk) && !p.needle->may_contain(cell))
    return JsonbVerdict::No;
  bool yes;
  // With a token the walk runs under an interrupt context even when a probe exists, because the
  // probe's call takes no token and could not be stopped midway.
  if (cancel) {
    sql::InterruptContext ic{cancel, 0};
    yes = VIDU_TRY(sql::jsonb_bytes_contains(cell, p.constant.as_bytes(), &ic));
  } else if (p.probe) {
    yes = VIDU_TRY(p.probe->contains(cell));
  } else {
    yes = VIDU_TRY(sql::jsonb_bytes_contains(cell, p.constant.as_bytes()));
  }
  return yes ? JsonbVerdict::Yes : JsonbVerdict::No;
}

}  // namespace

Result<JsonbVerdict, sql::SqlError> test_jsonb_contains(const JsonbContainsPushdown& p, ByteView record,
                                                        const CancelToken* cancel) {
  std::uint8_t tag = 0;
  ByteView payload;
  switch (sql::locate_column_at(record, p.record_position, tag, payload)) {
    case sql::CellAt::Absent: return JsonbVerdict::Undecided;
    case sql::CellAt::Null: return JsonbVerdict::No;
    case sql::CellAt::Found:
      // This break leads to the in-place test after the switch. The other cells go through
      // decode_column_at, whose error becomes the result.
      if (tag == static_cast<std::uint8_t>(sql::KeyTag::Jsonb)) break;
      [[fallthrough]];  // another type's cell: its own checks decide (decode_column_at)
    case sql::CellAt::Damaged: {
      const std::optional<sql::ValueRef> cell = VIDU_TRY(sql::decode_column_at(record, p.record_position));
      if (!cell) return JsonbVerdict::Undecided;
      if (cell->is_null()) return JsonbVerdict::No;
      if (cell->tag() != sql::ValueTag::Jsonb) return JsonbVerdict::Undecided;
      return test_jsonb_cell_bytes(p, cell->bytes(), cancel);
    }
  }
  return test_jsonb_cell_bytes(p, as_chars(payload), cancel);
}

}  // namespace viduvurar::exec
