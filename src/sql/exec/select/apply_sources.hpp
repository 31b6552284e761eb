// The FROM items of a correlated apply, bound to their definitions and rows.
//
// BoundSource: qualifier (the alias when given, else the relation name),
// relation name, table definition, rows; qualifier and name ASCII-lowercased
// (A to Z only). For a catalog table the definition is a copy of its
// TableSchema; for anything else it is made from the relation name and the
// result's column names and collations (no keys, no constraints).
//
// bind_apply_source, the first FROM item of an apply: a derived table runs
// its query and is bound under its alias; a name bound among the statement's
// named results reads a copy of that result's rows (the token tested before
// every 256th row); anything else is opened by the caller's source opener.
//
// name_derived_columns renames the result columns of a query used as a FROM
// source: in its leftmost SELECT block, an unaliased `t.c` item names its
// column `c`; wildcard items stand for (result columns - expression items) /
// wildcard items columns each and keep their names.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/exec/join/join_layout.hpp"
#include "sql/exec/named_results.hpp"
#include "sql/exec/query_result.hpp"
#include "sql/exec/select/query_step.hpp"
#include "sql/exec/source_names.hpp"

namespace viduvurar::exec {

struct BoundSource {
  std::string qualifier;
  std::string name;
  sql::TableSchema table;
  std::vector<Row> rows;
};

BoundSource make_bound_source(std::string_view qualifier, std::string_view name, sql::TableSchema table,
                              std::vector<Row> rows);

Result<BoundSource, sql::SqlError> bind_derived_result(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                       const sql::DerivedTable& derived, QueryResult result);

using ApplyQueryRunner = std::function<Result<QueryResult, sql::SqlError>(const sql::SelectQuery&)>;
using ApplySourceOpener = std::function<Result<LoadedSource, sql::SqlError>(std::string_view name)>;

Result<BoundSource, sql::SqlError> bind_apply_source(const catalog::Catalog& catalog, const SharedNameMap& named,
                                                     const sql::DerivedTable* derived, std::string_view name,
                                                     const std::optional<std::string>& alias,
                                                     const ApplyQueryRunner& run_query,
                                                     const ApplySourceOpener& open_source, const CancelToken* token);

std::vector<std::string> name_derived_columns(const sql::SelectBody& body, std::vector<std::string> names);

// The combined "qualifier.column" layout of the bound sources, in order.
OutputColumns combined_source_layout(std::span<const BoundSource> sources);
// The reference names of the bound sources (and optionally one more being joined).
std::vector<SourceNames> register_source_qualifiers(std::span<const BoundSource> sources,
                                                    const BoundSource* joining = nullptr);
// The reference names of a block's FROM items: its FROM name (when it has
// one), then each JOIN table name, paired in order with the bound sources.
std::vector<SourceNames> query_step_source_names(const sql::SelectStmt& block, std::span<const BoundSource> sources);

}  // namespace viduvurar::exec
