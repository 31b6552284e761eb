// The projection scan: SELECT of plain columns or `*` from one stored table
// with no other clause (no WHERE, ORDER BY, LIMIT, OFFSET, GROUP BY, HAVING,
// DISTINCT or JOIN), answered by one walk of the table tree in key order
// that decodes only the listed columns of each stored row. Column names
// match ASCII case-insensitively; a qualifier must be the FROM item's
// visible name. Any other shape is not applicable (none).
//
// The output names are the general path's (alias, else the item's SQL text;
// `*` the table's column names); rows leave in primary-key order. The token
// is tested before the walk, before every leaf page (every entry inside the
// write transaction), every 256th row and after the walk; a tripped token or
// any storage or decoding error is the result, and no partial rows are
// returned.
//
// On either transaction's read view (inside the write transaction its own
// uncommitted rows are seen too), each stored row read through a
// ProjectionReader: the direct cell layout when the table has
// one for the listed columns (the output row is filled straight from the
// key and the cells), else a decode plan and a copy by position.
#pragma once

#include <optional>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/encoding/cell_layout.hpp"
#include "sql/error.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/exec/run_view.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/plan/scan_projection.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"
#include "storage/txn/read_view.hpp"

namespace viduvurar::exec {

// A stored row to its output row under a Columns or Identity projection.
// Read-only once built; one reader serves every row of a scan.
class ProjectionReader {
 public:
  // None for a Computed projection.
  static std::optional<ProjectionReader> make(const plan::ScanProjection& projection, const sql::TableSchema& table);

  Result<plan::Row, sql::SqlError> read(ByteView key, ByteView record, const CancelToken* cancel) const;
  bool direct() const noexcept { return layout_.has_value(); }

 private:
  std::optional<sql::CellLayout> layout_;  // the direct form
  std::size_t width_ = 0;                  // output columns (direct form)
  std::optional<plan::RowDecoder> decoder_;
  std::optional<std::vector<std::uint16_t>> positions_;  // none: the decoded row is the output
};

StageResult scan_select_projection(const sql::SelectStmt& select, const sql::TableSchema& table,
                                   RunView view);

}  // namespace viduvurar::exec
