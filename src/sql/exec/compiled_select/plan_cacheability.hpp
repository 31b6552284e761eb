// Plan cacheability: whether the result of a query may be reused between
// executions of its compiled plan, and whether a table's column expressions
// let a compiled plan keep a part that reads it.
//
// A query is cacheable when its result depends on nothing but the stored
// data and the parameter values: no volatile function, no call that is not
// safe to evaluate inside a scan, no SQL/JSON path test that depends on the
// session time zone, no vector distance, no internal input slot, no system
// table, and no relation, subquery or column expression (DEFAULT or
// generated) that reaches one of these. A cacheable query is the only kind
// of query whose compiled plan keeps a result between runs.
//
// None of the tests fails: whatever they cannot accept (an unknown name, a
// view whose stored text no longer parses or is not a SELECT) counts as not
// cacheable. The walk carries a scope: the names of the common table
// expressions in force (checked before the system tables, so a CTE shadows a
// system table of the same name) and the views already entered (a view met
// a second time answers true, so views that reach each other end the walk).
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sql/catalog/catalog.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/tree/statement.hpp"

namespace viduvurar::exec {

struct CacheabilityScope {
  const catalog::Catalog& catalog;
  std::set<std::string> cte_names;      // ASCII-lowercased
  std::set<std::string> visited_views;  // ASCII-lowercased
};

bool table_columns_plan_cacheable(const catalog::Catalog& catalog, const std::vector<sql::ColumnDef>& columns);
bool expr_is_plan_cacheable(CacheabilityScope& scope, const sql::Expr& e);
bool select_block_is_plan_cacheable(CacheabilityScope& scope, const sql::SelectStmt& block);
bool relation_is_plan_cacheable(CacheabilityScope& scope, std::string_view name);
// A whole query: its common table expressions (each name enters the scope
// once its body passed) and its body. Data-modifying bodies are not
// cacheable.
bool with_query_is_plan_cacheable(CacheabilityScope& scope, const sql::SelectQuery& query);

}  // namespace viduvurar::exec
