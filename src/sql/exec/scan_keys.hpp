// Tests on stored bytes that decide, before a row is decoded, whether an
// entry belongs to a scan's result: the seek key of an index range, the
// range verdict of the key component after an equality prefix, the primary
// key an index entry carries, and the row tests of a ScanPredicate.
//
// Constants are used as they stand: no collation (TEXT compares byte by
// byte) and no conversion. A stored record cell is read as one borrowed
// ValueRef and compared in place; only numbers, ARRAY and VECTOR cells, cells
// under an offset and key components become Values. Comparisons never fail:
// values that do not compare make a test false. Errors come only from
// decoding stored bytes and from the offset arithmetic.
#pragma once

#include <optional>
#include <vector>

#include "common/result.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/error.hpp"
#include "sql/exec/scan_predicate.hpp"
#include "sql/plan/access_path.hpp"

namespace viduvurar::exec {

using sql::ByteBuffer;
using RangeCondition = plan::KeyBound;

enum class KeyRangeVerdict : std::uint8_t { Inside = 0, Skip = 1, Stop = 2 };
enum class CellOrder : std::uint8_t { Less, Equal, Greater, Unordered };

// The filter truth rule: NULL, BOOLEAN false and INTEGER 0 fail; every other value passes.
bool filter_passes(const Value& v) noexcept;

// prefix + the largest lower bound's key encoding, or nothing without a lower bound.
std::optional<ByteBuffer> encode_bound_key(const ByteBuffer& prefix, const std::vector<RangeCondition>& conditions);

// The verdict of a range walk over one key value: the first failing
// condition decides (a failed Lt/LtEq is Stop, a failed Gt/GtEq is Skip);
// Inside when every condition holds. Other operators are ignored. A REAL NaN
// that fails a condition is Skip: its key sorts at an end of the REAL keys
// (below -infinity when its sign bit is set) whatever the bound says, so it
// tells nothing about the entries after it. check_key_range follows the same
// rule.
KeyRangeVerdict first_failing_bound(const Value& v, const std::vector<RangeCondition>& conditions) noexcept;

// The verdict for the key component after `prefix_columns` components.
Result<KeyRangeVerdict, sql::SqlError> check_key_range(ByteView key, std::size_t prefix_columns,
                                                       const std::vector<RangeCondition>& conditions,
                                                       std::size_t index_columns);

// The table key of the row an index entry points at: the entry value when the
// index keeps it there, else the key components after the index's own.
Result<ByteBuffer, sql::SqlError> index_entry_primary_key(ByteView key, ByteView value, bool pk_in_value,
                                                          std::size_t index_columns, std::size_t pk_columns);

Result<bool, sql::SqlError> compare_scan_keys(const ColumnCompare& test, ByteView key, ByteView record);
Result<bool, sql::SqlError> compare_scan_range(const ColumnBetween& test, ByteView key, ByteView record);
Result<bool, sql::SqlError> test_value_with_offset(const Value& value, const ColumnCompare& test);
bool compare_value_with_constant(const Value& value, BinOp op, const Value& constant);
Result<bool, sql::SqlError> compare_cell_with_constant(const sql::ValueRef& cell, BinOp op, const Value& constant);
Result<bool, sql::SqlError> cell_equals_value(const sql::ValueRef& cell, const Value& value);
Result<CellOrder, sql::SqlError> cell_order_against_value(const sql::ValueRef& cell, const Value& value);

}  // namespace viduvurar::exec
