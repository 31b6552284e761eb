// Names in the catalog: ASCII case folding (A-Z only; every other byte, UTF-8
// included, compares exactly) and the reserved forms of user table names.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "sql/error.hpp"

namespace viduvurar::catalog {

// The name with A-Z folded to a-z. Copies only when a byte needs folding is
// not worth the branch here: callers on hot paths use `fold_name_into`.
std::string fold_name(std::string_view name);
// Folds into `storage` only when the name holds an upper-case ASCII letter;
// returns a view of the folded name (the input itself when nothing folds).
std::string_view fold_name_into(std::string_view name, std::string& storage);
// Equality under ASCII case folding.
bool names_equal(std::string_view a, std::string_view b) noexcept;

// Refuses a table name the user wrote that begins with "__" or equals
// "_schema", "_views", "_triggers" or "_matviews" (ASCII case-insensitive):
// such a table would share its tree with one the engine keeps for itself.
// Also refused: "r", an optional sign, one or more digits, "__", then
// anything (any letter case). The persisted ANN segment of such a table,
// "__annseg_" + name, would be the sealed segment tree of a memory region
// ("__annseg_r7__memory_atoms_..."), which writes to the table would drop
// and persisting would overwrite.
// The test sees the name as written; internal names the engine forms later
// (TEMP tables, materialized-view storage) never pass through it.
Result<void, sql::SqlError> check_reserved_table_name(std::string_view written);

}  // namespace viduvurar::catalog
