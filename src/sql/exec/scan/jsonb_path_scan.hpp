// SQL/JSON path calls on stored rows: a WHERE that is exactly
//
//   JSONB_PATH_EXISTS(column, path)      (and JSONB_PATH_MATCH, the _tz forms)
//   JSONB_PATH_<any>(column, path) IS [NOT] NULL
//
// with `column` a stored JSONB column and `path` a constant TEXT or JSON
// value that parses, is decided on the record's cell bytes: the path is
// parsed once for the scan (eval::JsonbPathCall), no row is decoded and the
// document is not copied.
//
// The answer and the error are the ones the filter over the decoded row
// gives: a NULL cell makes the call NULL; a JSONB cell gets the call's value
// or error. A record written before the column was added, or a cell stored
// with another type, is left undecided: the caller runs its general filter
// on that row. `jsonb_cell_pushdown` picks this test or the containment
// test (jsonb_contains_scan.hpp) for a filter, so scans hold one of either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "common/byte_view.hpp"
#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/eval/json_services.hpp"
#include "sql/exec/scan/jsonb_contains_scan.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

struct JsonbPathPushdown {
  // What the filter asks of the call's value: TRUE (EXISTS, MATCH), or
  // whether it is NULL or not.
  enum class Test : std::uint8_t { True, NotNull, Null };
  eval::JsonbPathCall call;
  std::size_t record_position = 0;
  Test test = Test::True;
};

std::optional<JsonbPathPushdown> jsonb_path_pushdown(const sql::Expr& filter, const sql::TableSchema& table,
                                                     std::span<const sql::Value> params, const CancelToken* cancel);

Result<JsonbVerdict, sql::SqlError> test_jsonb_path(const JsonbPathPushdown& p, ByteView record,
                                                    const CancelToken* cancel);

// A WHERE decided on one stored JSONB cell: containment or a path call.
using JsonbCellPushdown = std::variant<JsonbContainsPushdown, JsonbPathPushdown>;

std::optional<JsonbCellPushdown> jsonb_cell_pushdown(const sql::Expr& filter, const sql::TableSchema& table,
                                                     std::span<const sql::Value> params, const CancelToken* cancel);

Result<JsonbVerdict, sql::SqlError> test_jsonb_cell(const JsonbCellPushdown& p, ByteView record,
                                                    const CancelToken* cancel);

}  // namespace viduvurar::exec
