// The JSONB containment test on stored rows: a WHERE that is exactly
// `column @> constant`, the column a stored JSONB column and the constant a
// JSONB value, is decided on the record's cell bytes in place: no row is
// decoded and no cell copied.
//
// The answer is the one the filter over the decoded row gives: a NULL cell
// does not pass, a JSONB cell passes when jsonb_bytes_contains says so (its
// errors are the statement's). The cell is found in the record in place; a
// cell that lacks the constant's needle bytes (JsonbContainsNeedle) does not
// pass without a walk: stored JSONB items are the encoder's, read from
// authenticated pages. A record written before the column was added,
// or a cell stored with another type, is left undecided: the caller runs its
// general filter on that row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_view.hpp"
#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/json/contains_needle.hpp"
#include "sql/json/contains_probe.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec {

// The constant's JSONB bytes and the column's physical record position;
// `probe` is the constant read once (none where it cannot be prepared: the
// cells are then tested by jsonb_bytes_contains itself); `needle` the bytes
// every containing cell holds (none for a constant without any).
struct JsonbContainsPushdown {
  sql::Value constant;
  std::size_t record_position = 0;
  std::optional<sql::JsonbContainsProbe> probe;
  std::optional<sql::JsonbContainsNeedle> needle;
};

// The physical record position of a stored (not virtual) JSONB column that
// `e` names, or none.
std::optional<std::size_t> stored_jsonb_column(const sql::Expr& e, const sql::TableSchema& table);

// The test of `filter` over the table's stored rows, when the filter has that shape.
// `params`: the run's, which the constant operand is computed under.
std::optional<JsonbContainsPushdown> jsonb_contains_pushdown(const sql::Expr& filter, const sql::TableSchema& table,
                                                             std::span<const sql::Value> params,
                                                             const CancelToken* cancel);

enum class JsonbVerdict : std::uint8_t { No, Yes, Undecided };

Result<JsonbVerdict, sql::SqlError> test_jsonb_contains(const JsonbContainsPushdown& p, ByteView record,
                                                        const CancelToken* cancel);

}  // namespace viduvurar::exec
