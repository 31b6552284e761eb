// How a single-table query turns stored rows into output rows, and which
// stored columns it decodes at all.
//
// plan_scan_projection picks the cheapest form: the whole row in table order
// (Identity), a list of plain columns (Columns), or row-local expressions
// (Computed); absent when the select list has another shape. The decode
// plans restrict decoding to the columns a statement reads and split a
// filtered scan's decoding into the filter's columns and the rest. Tables
// with neither VIRTUAL columns nor DEFAULTs need no special decoding.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/encoding/cell_layout.hpp"
#include "sql/plan/decode_plans.hpp"

namespace viduvurar::plan {

struct IdentityProjection {
  std::optional<RowDecoder> decode;
  bool plain_layout = false;  // key is column 0, no VIRTUAL column, no dropped position
};

// With a `layout` (one-column primary key, no column twice, none VIRTUAL or
// with a DEFAULT) the output row is read straight from the stored cells and
// `decode` is absent; without one, `decode` reads the needed columns into a
// row of the table's width (absent: the whole row).
struct ColumnsProjection {
  std::optional<sql::CellLayout> layout;
  std::vector<std::uint16_t> positions;  // per output column, repeats allowed
  std::optional<RowDecoder> decode;
  bool distinct = false;
};

struct ComputedProjection {
  std::shared_ptr<const eval::ColumnScope> scope;
  std::vector<sql::Expr> exprs;
  std::optional<RowDecoder> decode;
};

using ScanProjection = std::variant<IdentityProjection, ColumnsProjection, ComputedProjection>;

std::optional<ScanProjection> plan_scan_projection(const std::vector<sql::SelectItem>& items,
                                                   const sql::TableSchema& table);
std::vector<std::string> select_output_names(const std::vector<sql::SelectItem>& items,
                                             const std::vector<sql::ColumnDef>& columns);

// Literals, column references, and operators, IS [NOT] NULL, IS DISTINCT
// FROM, BETWEEN, IN lists, CASE and COALESCE over them.
bool is_scan_computable(const sql::Expr& e);

std::vector<std::uint16_t> identity_permutation(std::size_t n);

// A table with a VIRTUAL column or a DEFAULT (a record may predate a column):
// its rows decode through the table's own plan.
bool needs_special_decoding(const sql::TableSchema& t);

struct QueryDecodePlans {
  std::optional<RowDecoder> needed;
  std::optional<RowDecoder> filter;
  std::optional<RowDecoder> rest;
};

// The plan of the columns the statement reads; absent when the table needs
// no special decoding.
Result<std::optional<RowDecoder>, sql::SqlError> plan_needed_columns(const sql::TableSchema& table,
                                                                     const sql::SelectStmt& select,
                                                                     const CancelToken* cancel);
Result<std::optional<QueryDecodePlans>, sql::SqlError> plan_query_decoding(const sql::TableSchema& table,
                                                                           const sql::SelectStmt& select,
                                                                           const CancelToken* cancel);

}  // namespace viduvurar::plan
