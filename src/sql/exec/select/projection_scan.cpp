/*
 * Answers a bare SELECT of columns or the whole row from one stored table with a single walk of
 * it. scan_select_projection asks plan_projection for a reader; without one the query does not fit
 * and the result is none. Otherwise run_projection passes each stored key and record to
 * ProjectionReader::read and collects the rows. ProjectionReader::make settles once per scan
 * whether rows come through a cell layout or a decoder, and read relies on exactly one of the two
 * being set.
 */
#include "sql/exec/select/projection_scan.hpp"

#include "sql/exec/projection.hpp"
#include "sql/exec/row_set.hpp"
#include "sql/exec/shared_routines.hpp"
#include "sql/plan/cell_layout_plan.hpp"

namespace viduvurar::exec {

namespace {

using storage::ScanStep;

bool plain_single_table(const sql::SelectStmt& s) {
  return !s.where_clause && s.order_by.empty() && !s.limit && !s.offset && s.joins.empty() && s.group_by.empty() &&
         !s.having && !s.distinct && !s.from_subquery && !s.from_args && !s.from_json_table;
}

// Every item `*` or a column of the table under its visible name.
bool items_name_table_columns(const sql::SelectStmt& s, const sql::TableSchema& table) {
  for (const sql::SelectItem& item : s.columns) {
    if (item.kind == sql::SelectItem::Kind::AllColumns) continue;
    if (item.kind != sql::SelectItem::Kind::Expr || !item.expr || !select_table_column(**item.expr, s, table))
      return false;
  }
  return true;
}

// The reader of a block the projection scan takes, or none.
std::optional<ProjectionReader> plan_projection(const sql::SelectStmt& s, const sql::TableSchema& table) {
  // The test for an empty list is separate because items_name_table_columns holds for a list
  // without items.
  if (!plain_single_table(s) || s.columns.empty() || !items_name_table_columns(s, table)) return std::nullopt;
  const std::optional<plan::ScanProjection> projection = plan::plan_scan_projection(s.columns, table);
  if (!projection) return std::nullopt;
  return ProjectionReader::make(*projection, table);
}

// One walk of the table, every row read by the reader.
Result<QueryResult, sql::SqlError> run_projection(const sql::SelectStmt& s, const sql::TableSchema& table,
                                                  const ProjectionReader& reader, RunView view) {
  const CancelTokenRef token = view.cancel();
  const CancelToken* cancel = token.get();
  QueryResult out;
  out.names = projection_names(table.columns, s.columns);
  // Tested ahead of the walk because an empty table does not reach the poll inside it.
  if (cancel && cancel->is_cancelled()) return Err{sql::SqlError::interrupted()};
  std::size_t n = 0;
  VIDU_TRY(view.walk_entries<sql::SqlError>(table.name, [&](ByteView key, ByteView record) -> Result<ScanStep, sql::SqlError> {
    // n starts at 0, so the first row polls too, then one row in every kRowPollInterval.
    if ((n++ % kRowPollInterval) == 0 && cancel && cancel->is_cancelled()) return Err{sql::SqlError::interrupted()};
    out.rows.push_back(VIDU_TRY(reader.read(key, record, cancel)));
    return ScanStep::Continue;
  }));
  // Catches a token tripped after the last poll, so a cancelled scan does not return its rows as a
  // success.
  if (cancel && cancel->is_cancelled()) return Err{sql::SqlError::interrupted()};
  return out;
}

}  // namespace

std::optional<ProjectionReader> ProjectionReader::make(const plan::ScanProjection& projection,
                                                       const sql::TableSchema& table) {
  ProjectionReader r;
  if (const auto* id = std::get_if<plan::IdentityProjection>(&projection)) {
    // The whole row in table order: the cell layout of every column when
    // the table allows one, else the table's decoder.
    if (!id->decode) {
      const std::vector<std::uint16_t> all = plan::identity_permutation(table.columns.size());
      r.layout_ = plan::build_cell_layout_for(table, all);
    }
    // width_ matters only with a layout. On the decoder side positions_ stays unset, which tells
    // read to return the decoded row whole.
    if (r.layout_) r.width_ = table.columns.size();
    else r.decoder_ = id->decode ? *id->decode : plan::build_full_decoder(table);
    return r;
  }
  const auto* cols = std::get_if<plan::ColumnsProjection>(&projection);
  if (!cols) return std::nullopt;
  // The layout covers just the listed columns, so the output width is the number of positions and
  // no copy by position follows.
  if (cols->layout) {
    r.layout_ = cols->layout;
    r.width_ = cols->positions.size();
    return r;
  }
  r.decoder_ = cols->decode ? *cols->decode : plan::build_full_decoder(table);
  r.positions_ = cols->positions;
  return r;
}

Result<plan::Row, sql::SqlError> ProjectionReader::read(ByteView key, ByteView record,
                                                        const CancelToken* cancel) const {
  if (layout_) {
    plan::Row row(width_);
    VIDU_TRY(sql::read_layout_cells(*layout_, key, record, row));
    return row;
  }
  plan::Row row = VIDU_TRY(plan::decode_row_with_plan(*decoder_, key, record, cancel));
  if (!positions_) return row;
  plan::Row picked;
  picked.reserve(positions_->size());
  // The values are copied, not moved, because a column may be listed twice: positions 2, 0, 2 turn
  // the decoded row (a, b, c) into (c, a, c).
  for (std::uint16_t p : *positions_) picked.push_back(row[p]);
  return picked;
}

StageResult scan_select_projection(const sql::SelectStmt& s, const sql::TableSchema& table,
                                   RunView view) {
  using Out = std::optional<QueryResult>;
  const std::optional<ProjectionReader> reader = plan_projection(s, table);
  if (!reader) return Out();
  return Out(VIDU_TRY(run_projection(s, table, *reader, view)));
}

}  // namespace viduvurar::exec
