// Named intermediate results: the materialised row sets a statement reads
// by name (the results of its CTEs, executed views, derived tables, table
// functions and system tables) and the statement's map from a name to them.
//
// IntermediateResult invariants: built once, after its rows are complete, and
// never changed; shared by reference counting (`SharedResult`), so several
// scopes and readers hold one materialisation. Every row holds one value per
// column; `collations` holds one `Collation` per column (BINARY, NOCASE,
// RTRIM, IntervalLength); all BINARY for table functions and system tables. A reader that consumes rows copies them (`clone_rows`).
//
// SharedNameMap invariants: keys compare byte for byte and are ASCII lower
// case by convention (CTE names arrive lower-cased from the translator, every
// other producer lower-cases what it inserts, readers lower-case before they
// look up). Copying a map copies the names and shares the results; a scope
// that adds names works on a copy, so an inner scope's additions never reach
// the outer map. A name bound again hides the earlier result in that copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/catalog.hpp"
#include "sql/exec/row_set.hpp"
#include "sql/schema/output_columns.hpp"
#include "sql/tree/query.hpp"

namespace viduvurar::exec {

struct IntermediateResult {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  std::vector<sql::Collation> collations;
};

using SharedResult = std::shared_ptr<const IntermediateResult>;
using SharedNameMap = catalog::NameMap<SharedResult>;

SharedResult intermediate_result_new(std::vector<std::string> columns, std::vector<Row> rows,
                                     std::vector<sql::Collation> collations);

// Binds `name`; answers the result it replaced (null when the name was new).
SharedResult shared_name_map_insert(SharedNameMap& map, std::string name, SharedResult result);
// The result stored under exactly these bytes, or null.
SharedResult lookup_by_name(const SharedNameMap& map, std::string_view name);
inline SharedNameMap clone_shared_name_map(const SharedNameMap& map) { return map; }
// Whether some name of the map equals `name` ASCII case-insensitively.
bool name_map_has_nocase(const SharedNameMap& map, std::string_view name);

// The map as the static schema derivations see it: each name with its
// result's column names and collations.
sql::WithScope with_scope_of(const SharedNameMap& map);

// One collation per output column of `body`, derived statically in the
// scope of `map`; all BINARY when the derivation fails or yields another
// number of columns than `expected`.
std::vector<sql::Collation> body_output_collations(const sql::SchemaLookup& catalog, const SharedNameMap& map,
                                                 const sql::SelectBody& body, std::size_t expected);

}  // namespace viduvurar::exec
