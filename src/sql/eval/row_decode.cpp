/*
 * Turns a stored key and record into a row of values in layers: the encoding layer places what is
 * stored, defaults fill columns the record is too short to hold, and generated columns are
 * computed last because their expressions read the row filled so far. The shape given to
 * decode_leaf_row selects between this layered path, a direct decoder and a whole-row shortcut
 * that falls back to the layered path when the record's length does not match. Scans pass one
 * reusable buffer through these steps, so slots are reset before a plan is applied and failed
 * layers clear the row. Index keys are built separately, from a row that is already decoded.
 */
#include "sql/eval/row_decode.hpp"

#include <fmt/format.h>

#include "sql/eval/run_parameters.hpp"
#include "sql/convert/cast.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"

namespace viduvurar::eval {


using sql::SqlError;
using sql::Value;

ValueResult eval_absent_column_default(const sql::Expr& default_expr, sql::DataType type, bool nullable,
                                       std::string_view name, bool strict, const CancelToken* cancel) {
  Value v = VIDU_TRY(eval_with_fresh_context(default_expr, kNoParameters, cancel));
  v = VIDU_TRY(sql::coerce_checked(std::move(v), type, strict));
  // Cancellation is tested before NOT NULL, so a cancelled statement reports the interruption even
  // when the default also came out NULL.
  if (cancel && cancel->is_cancelled()) return Err{SqlError::interrupted()};
  if (v.is_null() && !nullable) return Err{SqlError::not_null_violation(std::string(name))};
  return v;
}

ValueResult eval_generated_fast(const sql::GeneratedForm& form, const sql::Expr& expr,
                                std::span<const Value> row, const ColumnScope& scope,
                                const CancelToken* cancel) {
  // An empty optional means the compiled form does not apply to this row, and the expression is
  // evaluated instead. Either way the value is not yet converted to the column's type;
  // fill_generated does that.
  if (auto compiled = sql::eval_generated_compiled(form, row)) return std::move(*compiled);
  return eval_in_row(expr, scope, row, kNoParameters, cancel);
}

namespace {

Result<void, SqlError> fill_defaults(const FullDecodePlan& plan, ByteView record, std::vector<Value>& row,
                                     const CancelToken* cancel) {
  // With no defaults to fill, the record header is not parsed a second time.
  if (plan.defaults.empty()) return {};
  const sql::RecordHeader h = VIDU_TRY(sql::read_record_header(record));
  for (const AbsentColumnDefault& d : plan.defaults) {
    // Positions count from 0, so a record with h.count = 3 stores positions 0 to 2: a default at
    // position 2 is skipped and one at position 3 is computed.
    if (d.physical_position < h.count) continue;
    VIDU_ASSERT(d.slot < row.size(), "absent-column default slot beyond the row");
    row[d.slot] = VIDU_TRY(eval_absent_column_default(d.default_expr, d.data_type, d.nullable, d.name,
                                                      plan.base.strict, cancel));
  }
  return {};
}

Result<void, SqlError> fill_generated(const FullDecodePlan& plan, std::vector<Value>& row,
                                      const CancelToken* cancel) {
  // Each result is written into the row before the next expression runs, so a generated column can
  // read one that stands earlier in plan.generated. Reordering that list can change what an
  // expression sees.
  for (const VirtualColumn& g : plan.generated) {
    VIDU_ASSERT(g.slot < row.size(), "generated column slot beyond the row");
    Value v = VIDU_TRY(eval_generated_fast(g.form, g.expr, row, *plan.scope, cancel));
    // NULL skips the conversion and is either stored as it is or refused by the column's NOT NULL
    // rule.
    if (v.is_null()) {
      if (!g.nullable)
        return Err{SqlError::invalid_value(
            fmt::format("VIRTUAL generated column at position {} produced NULL but is NOT NULL", g.slot))};
    } else {
      v = VIDU_TRY(sql::coerce_checked(std::move(v), g.data_type, plan.base.strict));
    }
    row[g.slot] = std::move(v);
  }
  return {};
}

}  // namespace

Result<void, SqlError> decode_filtered_row(const FullDecodePlan& plan, ByteView key, ByteView record,
                                           std::vector<Value>& row, const CancelToken* cancel) {
  // The row only grows here. A longer row keeps its length, and slots the plan does not write keep
  // their old contents, so a caller reusing a buffer must reset it first, as decode_leaf_row does
  // with assign.
  if (row.size() < plan.width) row.resize(plan.width);
  auto fill = [&]() -> Result<void, SqlError> {
    VIDU_TRY(sql::decode_filtered_row(plan.base, key, record, row));
    return fill_defaults(plan, record, row, cancel);
  };
  // Both steps run inside one lambda so that a failure in either reaches the single clear below.
  auto r = fill();
  if (!r.ok()) row.clear();
  return r;
}

Result<void, SqlError> decode_row_columns(const FullDecodePlan& plan, ByteView key, ByteView record,
                                          std::vector<Value>& row, const CancelToken* cancel) {
  // When this step fails it has already cleared the row, so returning at once is enough; only a
  // failure in fill_generated needs the clear below.
  VIDU_TRY(decode_filtered_row(plan, key, record, row, cancel));
  auto r = fill_generated(plan, row, cancel);
  if (!r.ok()) row.clear();
  return r;
}

namespace {

// The whole-row form: the key value, then every stored position; false when
// the record does not store column_count - 1 positions.
Result<bool, SqlError> decode_whole_row(std::uint32_t column_count, ByteView key, ByteView record,
                                        std::vector<Value>& row) {
  const sql::RecordHeader h = VIDU_TRY(sql::read_record_header(record));
  // Zero is tested first because column_count - 1 is unsigned and would wrap to 4294967295.
  // Returning false here leaves the row untouched.
  if (column_count == 0 || h.count != column_count - 1) return false;
  row.clear();
  row.push_back(VIDU_TRY(sql::decode_key_value(key)).value);
  // Slot 0 belongs to the key, so stored cells shift by one: with column_count = 4 and h.count =
  // 3, positions 0, 1, 2 go to slots 1, 2, 3.
  std::vector<std::uint32_t> positions(h.count), slots(h.count);
  for (std::uint32_t p = 0; p < h.count; ++p) {
    positions[p] = p;
    slots[p] = p + 1;
  }
  // Growing after the push keeps the key value in slot 0 and gives the cell decoder existing slots
  // to write to.
  row.resize(column_count);
  VIDU_TRY(sql::decode_record_cells(record, positions, slots, row));
  return true;
}

}  // namespace

Result<void, SqlError> decode_leaf_row(const RowShape& shape, ByteView key, ByteView record, std::vector<Value>& row,
                                       const CancelToken* cancel) {
  switch (shape.kind) {
    case RowShape::Kind::Direct:
      VIDU_ASSERT(shape.direct != nullptr, "direct row shape without its layout");
      return sql::decode_direct_row(*shape.direct, key, record, row);
    case RowShape::Kind::Reference: {
      const FullDecodePlan* plan = shape.plan ? shape.plan : shape.general;
      VIDU_ASSERT(plan != nullptr, "reference row shape without a decode plan");
      VIDU_ASSERT(shape.select != nullptr, "reference row shape without its select evaluation");
      // Every slot is reset, not just resized, so that no value of the previously decoded row
      // survives in the reused buffer.
      row.assign(plan->width, Value());
      VIDU_TRY(decode_row_columns(*plan, key, record, row, cancel));
      // The select list is evaluated in place, so on success the row holds whatever that
      // evaluation leaves in it, not necessarily the decoded columns.
      return shape.select->eval_select_row(row, cancel);
    }
    case RowShape::Kind::Plan:
      if (shape.plan) {
        row.assign(shape.plan->width, Value());
        return decode_row_columns(*shape.plan, key, record, row, cancel);
      }
      if (shape.whole_row) {
        auto done = decode_whole_row(shape.column_count, key, record, row);
        if (!done.ok()) {
          // The key value may already have been pushed when a later cell fails, so the partial row
          // is dropped.
          row.clear();
          return Err{std::move(done).error()};
        }
        // A false answer is not an error: the record has a different number of positions, and
        // control goes on to the general plan, which can supply defaults.
        if (*done) return {};
      }
      VIDU_ASSERT(shape.general != nullptr, "row shape without a general decoder");
      row.assign(shape.general->width, Value());
      return decode_row_columns(*shape.general, key, record, row, cancel);
  }
  return {};
}

bool decode_leaf_row_checked(LeafScanContext& ctx, ByteView key, ByteView record) {
  auto r = decode_leaf_row(*ctx.shape, key, record, ctx.reusable, ctx.cancel);
  if (!r.ok()) {
    ctx.error = std::move(r).error();
    return false;
  }
  // The row's storage moves into the result list, and the buffer is then set to a known empty
  // state for the next call. On failure nothing is appended and the buffer stays with the context.
  ctx.rows.push_back(std::move(ctx.reusable));
  ctx.reusable = {};
  return true;
}

Result<std::vector<Value>, SqlError> build_expression_index_key(const sql::IndexSchema& index,
                                                                std::span<const Value> row,
                                                                const ColumnScope& scope,
                                                                const CancelToken* cancel) {
  std::vector<Value> out;
  out.reserve(index.key_parts.size());
  // One context serves all parts, since they share the row and scope. No slot provider is passed
  // to the expressions.
  const RowContext ctx = row_context(scope, row, kNoParameters, cancel);
  for (const sql::IndexKeyPart& part : index.key_parts) {
    if (part.column) {
      VIDU_ASSERT(*part.column < row.size(), "index key column beyond the row");
      out.push_back(row[*part.column]);
    } else {
      VIDU_ASSERT(part.expr.has_value(), "index key part with neither a column nor an expression");
      out.push_back(VIDU_TRY(eval_expr(*part.expr, EvalContext{ctx, nullptr})));
    }
  }
  return out;
}

}  // namespace viduvurar::eval
