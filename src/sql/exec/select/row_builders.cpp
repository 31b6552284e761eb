/*
 * Builds output rows for single-table reads, one stored or decoded row at a time. One path
 * projects a decoded row, by moving, copying or evaluating. The other serves DISTINCT:
 * distinct_columns_row has distinct_column_values fill the context's scratch row, then tests it
 * against the seen set. Rows are kept in the order of their first appearance, and the context
 * carries that state from row to row.
 */
#include "sql/exec/select/row_builders.hpp"

#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/eval/evaluator.hpp"

namespace viduvurar::exec {

// The row is taken by value, so its cells can be given away. Copying positions {2, 0} of [a, b, c]
// yields [c, a].
Result<Row, sql::SqlError> project_decoded_row(const RowProjection& projection, Row row,
                                               std::span<const sql::Value> params, const CancelToken* cancel) {
  if (cancel && cancel->is_cancelled()) return Err{sql::SqlError::interrupted()};
  if (std::holds_alternative<RowProjection::AllColumns>(projection.form)) return row;
  if (const auto* cols = std::get_if<RowProjection::Columns>(&projection.form)) {
    Row out;
    out.reserve(cols->positions.size());
    for (std::size_t p : cols->positions) {
      VIDU_ASSERT(p < row.size(), "projected position inside the decoded row");
      out.push_back(cols->move ? std::move(row[p]) : row[p]);
      if (cols->move) row[p] = sql::Value::null();
    }
    return out;
  }
  const auto& ex = std::get<RowProjection::Expressions>(projection.form);
  Row out;
  // The code below evaluates exprs[0] unconditionally, so an empty list has to leave here with an
  // empty row.
  if (ex.exprs.empty()) return out;
  out.reserve(ex.exprs.size());
  const eval::RowContext rc =
      eval::row_context(ex.scope ? *ex.scope : eval::empty_column_scope(), row, params, cancel);
  const eval::EvalContext ctx{rc, nullptr};
  // The first evaluation installs the statement context; the rest run under it.
  out.push_back(VIDU_TRY(eval::eval_expr(ex.exprs[0], ctx)));
  for (std::size_t i = 1; i < ex.exprs.size(); ++i) out.push_back(VIDU_TRY(eval::eval_expr(ex.exprs[i], ctx)));
  return out;
}

Result<void, sql::SqlError> distinct_column_values(std::span<const DistinctColumnSource> sources,
                                                   std::size_t key_columns, ByteView key, ByteView record, Row& out) {
  out.clear();
  for (const DistinctColumnSource& s : sources) {
    if (const auto* k = std::get_if<DistinctColumnSource::Key>(&s.source)) {
      // The whole key is decoded again for each key source; the vector is local, so its value can
      // be moved out.
      std::vector<sql::Value> keys = VIDU_TRY(sql::decode_key_values(key, key_columns));
      VIDU_ASSERT(k->position < keys.size(), "key column inside the key");
      out.push_back(std::move(keys[k->position]));
      continue;
    }
    const auto& r = std::get<DistinctColumnSource::Record>(s.source);
    std::optional<sql::ValueRef> cell = VIDU_TRY(sql::decode_column_at(record, r.index));
    if (!cell)
      out.push_back(r.default_value);
    else
      out.push_back(VIDU_TRY(sql::to_owned_value(*cell)));
  }
  return {};
}

bool distinct_columns_row(DistinctColumnsContext& c, ByteView key, ByteView record) {
  auto filled = distinct_column_values(c.sources, c.key_columns, key, record, c.current);
  if (!filled.ok()) {
    // The scratch row may be half filled here, which is harmless because the next call clears it
    // first.
    c.error = std::move(filled).error();
    return false;
  }
  if (distinct_set_insert(c.seen, c.current)) c.rows.push_back(c.current);
  return true;
}

}  // namespace viduvurar::exec
