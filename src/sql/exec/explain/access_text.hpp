// The EXPLAIN line that names a stored table and the access path chosen for
// it, and the text of the key values shown in that line.
//
//   SCAN TABLE t[ AS a][ rows=N]                      full scan
//   SEARCH TABLE t[ AS a] USING ...[ of N rows]       any keyed path
//
// The alias part appears only when the alias differs from the table name
// ignoring ASCII case. Index key values are never shown ("a = ?"); primary
// key values are rendered by render_plan_literal.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/explain/explain_context.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec {

// `table_name` is printed as given (callers pass it ASCII lower-cased).
std::string describe_access_path(std::string_view table_name, const std::optional<std::string>& alias,
                                 const plan::AccessPath& path, const sql::TableSchema& table,
                                 std::optional<std::uint64_t> rows);

std::string render_plan_literal(const sql::Value& value);

// The row count of `name`, asked under the stored table's own name when the
// catalog knows it.
Result<std::optional<std::uint64_t>, sql::SqlError> table_row_count(storage::ReadView view,
                                                                    const catalog::Catalog& catalog,
                                                                    std::string_view name);

}  // namespace viduvurar::exec

namespace viduvurar::exec {
// Whether a filtered single-table SELECT is answered by a covering index
// scan (the plan-tree text appends " COVERING" to its table line), its
// access path planned under `params`.
bool explain_uses_covering_index(const catalog::Catalog& catalog, const sql::SelectStmt& select,
                                 std::span<const sql::Value> params);
}  // namespace viduvurar::exec
