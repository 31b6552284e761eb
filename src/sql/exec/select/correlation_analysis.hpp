// Correlation analysis of a subquery against the one outer source it reads:
// syntax-only tests that decide whether a subquery can be run once for all
// outer rows, the equalities through which it reads the outer row, and the
// split of its WHERE into what the inner rows alone decide and what needs
// the outer row.
//
// Names. The outer source answers to its qualifier (its alias when it has
// one, else its name) and its columns; the inner source (the subquery's one
// FROM table) answers to its qualifier and columns. All comparisons are
// ASCII case-insensitive. A bare name is outer when the inner table lacks it
// and the outer source has it; q.n is outer when q is the outer qualifier,
// differs from the inner one and the outer source has n.
//
// CorrelationPair: one conjunct `inner = outer` or `outer = inner` of plain
// column references. Its collation is the declared collation of the column
// written on the left of the "=", the rule the evaluator applies to the same
// comparison.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

// One side of the analysis: a qualifier (lowercased) and its columns.
struct NamedColumns {
  std::string qualifier;
  std::span<const sql::ColumnDef> columns;

  std::optional<std::uint32_t> find(std::string_view name) const noexcept;
};

struct CorrelationPair {
  std::uint32_t inner = 0;  // position in the inner table
  std::uint32_t outer = 0;  // position in the outer row
  sql::Collation collation = sql::Collation::Binary;
};

// A WHERE split at its top-level ANDs into the conjuncts without a subquery
// (`plain`) and those with one, each left-deep AND-folded in order.
struct SubquerySplit {
  std::optional<sql::Expr> plain;
  std::optional<sql::Expr> with_subqueries;
};
SubquerySplit split_subquery_conjuncts(const sql::Expr& where);

// One FROM table, no joins, derived source, table function, JSON_TABLE,
// GROUP BY, HAVING, ORDER BY, LIMIT or OFFSET; no subquery or volatile call
// in the WHERE or the select list.
bool is_simple_subquery(const sql::SelectStmt& s);

// The qualifier of the subquery's FROM item (alias, else name), lowercased.
std::string inner_qualifier(const sql::SelectStmt& s);

// Whether `e` (not entering nested subqueries) reads an outer column.
bool reads_outer(const sql::Expr& e, const NamedColumns& outer, const NamedColumns& inner);

// Whether the WHERE or the select list reads an outer column.
bool references_outer_columns(const sql::SelectStmt& s, const NamedColumns& outer, const NamedColumns& inner);

// The pair `e` is, when it is one.
std::optional<CorrelationPair> match_correlation_pair(const sql::Expr& e, const NamedColumns& outer,
                                                      const NamedColumns& inner);

// The WHERE split: pairs, conjuncts that only read the inner row (local) and
// the other conjuncts that read the outer row (correlated), each in order.
struct CorrelationSplit {
  std::vector<CorrelationPair> pairs;
  std::vector<sql::Expr> local;
  std::vector<sql::Expr> correlated;
};
CorrelationSplit split_correlation(const sql::SelectStmt& s, const NamedColumns& outer, const NamedColumns& inner);

// The position of a plain (possibly COLLATE-wrapped) column select item in
// the inner table, and its collation (an explicit COLLATE, else declared).
struct InColumn {
  std::uint32_t position = 0;
  sql::Collation collation = sql::Collation::Binary;
};
std::optional<InColumn> resolve_in_column(const sql::SelectItem& item, const NamedColumns& inner);

// A copy of `e` with its outer references replaced by the outer row's values
// (BoundColumn with the outer column's collation), ready for evaluation
// against an inner row.
sql::Expr bind_outer_values(const sql::Expr& e, std::span<const sql::Value> outer_row, const NamedColumns& outer,
                            const NamedColumns& inner);

}  // namespace viduvurar::exec
