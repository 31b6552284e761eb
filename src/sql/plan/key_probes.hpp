// IN lists of constants as key probes: `column IN (v1, v2, ...)` on a key
// column whose leading key columns are fixed by equalities reads the rows
// under each value's key prefix instead of the whole table.
//
// A list is taken only when it is a non-negated IN whose tested operand is a
// column reference of the table and every member has a constant value
// (compared_value under the column's collation, as the column = member
// comparison would take it). NULL members match no row and give no probe;
// every other member must convert to the key column exactly as an equality
// bound does (coerce_key_bound, and the key part's collation for an index):
// one that does not leaves the list unused, so the general path decides what
// such a member means. The IN test compares as `=` does for every value that
// converts, so the probes hold every row the list can match; the WHERE is
// still applied to each row found.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "sql/plan/access_path.hpp"
#include "sql/schema/table_schema.hpp"

namespace viduvurar::plan {

using Conjuncts = std::vector<const sql::Expr*>;
using Candidates = std::vector<std::optional<KeyCandidate>>;

// Probes of the primary key (every key column plain-keyed): equalities on
// its leading columns, then an IN list on the next one. `candidates` are
// aligned with `conjuncts`.
std::optional<KeyProbes> primary_key_probes(const sql::TableSchema& table, const Conjuncts& conjuncts,
                                            const Candidates& candidates, std::span<const Value> params);

// Probes of one plain-column B-tree index: equalities on its leading key
// columns, then an IN list on the next one (each under a key collation that
// is the column's own).
std::optional<KeyProbes> index_key_probes(const sql::TableSchema& table, const sql::IndexSchema& index,
                                          const Conjuncts& conjuncts, const Candidates& candidates,
                                          std::span<const Value> params);

}  // namespace viduvurar::plan
