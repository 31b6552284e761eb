// The table-definition record (format version 14) that the catalog stores
// per table, and the checks made before writing it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"

namespace viduvurar::sql {

inline constexpr std::uint8_t kSchemaRecordVersion = 14;

Result<std::string, SqlError> encode_table_schema(const TableSchema& schema);
Result<void, SqlError> check_physical_layout(const TableSchema& schema);

bool contains_column_index(const std::vector<std::uint16_t>& list, std::uint16_t index) noexcept;
// Sets `found` when the expression (subqueries included) holds a column
// referenced by row position (BoundColumn or InputRef).
void contains_runtime_bound_column(const Expr& e, bool& found);

}  // namespace viduvurar::sql
