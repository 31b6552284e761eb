// Single-table SELECT plans: whether a SELECT reads one stored table through
// a WHERE clause and does nothing else, and what running it many times needs
// (the table definition, the projection, the filter, the output names, the
// columns read, the decode plans, and a primary-key point lookup when the
// WHERE pins every key column to a literal or a parameter).
//
// Invariants:
//   - plan_single_table_select never fails: any shape it does not take,
//     name it cannot resolve or decode-planning error gives none;
//   - a PointLookup key holds one item per primary-key column, in key order,
//     each bound exactly once by an equality of an AND chain;
//   - a Filtered plan's needed_columns are ascending and duplicate free.
// plan_covering_index_scan answers the map from column position to key-part
// ordinal of a B-tree index (not partial) that alone yields every needed
// column, primary-key columns counting as present in every entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "sql/catalog/catalog.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/plan/scan_projection.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::plan {

// A key value copied from a literal, or the index of a `$N` parameter.
struct ParameterRef {
  std::uint64_t index = 1;
};
using KeyItem = std::variant<sql::Value, ParameterRef>;

struct FilteredPlan {
  ScanProjection projection;
  sql::Expr filter;
  sql::TableSchema table;
  std::vector<std::string> output_names;
  std::vector<std::uint16_t> needed_columns;
  std::optional<QueryDecodePlans> decode_plans;
};

struct PointLookupPlan {
  ScanProjection projection;
  sql::Expr filter;
  std::string table_name;
  sql::TableSchema table;
  std::vector<std::string> output_names;
  std::vector<KeyItem> key;
  std::optional<QueryDecodePlans> decode_plans;
};

using SingleTablePlan = std::variant<FilteredPlan, PointLookupPlan>;

std::optional<SingleTablePlan> plan_single_table_select(const catalog::Catalog& catalog,
                                                        const sql::SelectStmt& select);

std::optional<std::vector<KeyItem>> plan_pk_point_lookup(const sql::SelectStmt& select,
                                                         const sql::TableSchema& table);

// Fills `slots` (one per primary-key column) from an AND chain of
// key-column equalities; false for any other shape or a column bound twice.
bool collect_pk_equalities(const sql::Expr& expr, const sql::TableSchema& table,
                           std::vector<std::optional<KeyItem>>& slots);

using CoveringMap = std::unordered_map<std::uint64_t, std::uint64_t>;
std::optional<CoveringMap> plan_covering_index_scan(const sql::TableSchema& table, const AccessPath& path,
                                                    const std::vector<std::uint16_t>& needed_columns);

// A JSON containment or JSON-path/full-text match reachable through
// operators, IS [NOT] NULL, BETWEEN and IS DISTINCT FROM.
bool uses_inverted_operator(const sql::Expr& expr);

}  // namespace viduvurar::plan
