// Per-source filters of a join chain: the WHERE conjuncts that read the
// columns of exactly one source, ANDed per source with their column
// qualifiers dropped, so a source's scan can take them as its filter (and
// its key path). The whole WHERE clause is still evaluated on the joined
// rows, so a pushed filter only removes source rows that no output row could
// keep.
//
// Errors: a pushed filter never fails a statement. The source's reader keeps
// a row whose filter fails (only rows it finds FALSE or NULL are left out),
// so the WHERE clause on the joined rows reports that error, if a joined row
// holds it, in the order the unfiltered join would. The FROM table's filter
// is the one the compiled join plan drives by too, so both leave out the
// same rows. A JOIN table gets a filter only when no ON condition and no
// WHERE conjunct can fail on any row (see block_never_fails): otherwise a
// row left out could carry the error the statement reports (every conjunct
// is computed, FALSE ones included), and the compiled plan, which reads
// JOIN tables unfiltered, would report it. (A JOIN table read by key
// lookups, index_probe_join.hpp, leaves out only rows no left row joins,
// which no joined row could carry.)
//
// A source gets no filter when null extension can put NULLs in its columns:
// the right side of a LEFT or FULL join, and every source left of a later
// RIGHT or FULL join (there a removed row would turn its partner into a
// null-extended row instead of removing it). A conjunct is kept back when
// it holds a subquery, a volatile or zone-dependent call, an aggregate or
// window function, a reference the join layout cannot resolve to exactly
// one column (ambiguous, or from an outer query), or no column at all.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "sql/exec/join/join_layout.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

// A copy of `conjunct` with every qualified column reference (outside
// nested queries) made a bare one.
sql::Expr without_qualifiers(const sql::Expr& conjunct);

// One entry per source (the FROM table first).
std::vector<std::optional<sql::Expr>> source_filters(const sql::SelectStmt& block,
                                                     std::span<const JoinSource> sources);

}  // namespace viduvurar::exec
