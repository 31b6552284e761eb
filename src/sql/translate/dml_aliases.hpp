// Removal of a DML target's alias from the statement's expressions, with
// nested scopes for the sources of every SELECT block so that a rewritten
// reference cannot be captured by a source of the same name.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sql/translate/translate_expr.hpp"

namespace viduvurar::sql {

class DmlAliasScope {
 public:
  enum class Phase : std::uint8_t { Set, Where, Returning, OnConflict, InsertSource };

  DmlAliasScope(std::string table_name, std::optional<std::string> alias, Phase phase);

  Phase phase;
  std::string target_qualifier;  // the alias, or the table name; lower case
  std::string table_name;        // as written
  std::vector<std::vector<std::pair<std::string, std::string>>> scopes;
  std::set<std::string> seen;
  std::set<std::string> generated;
  std::uint64_t counter = 0;
};

Result<void, SqlError> rewrite_dml_expr(DmlAliasScope& scope, Expr& e);
Result<void, SqlError> rewrite_dml_select_items(DmlAliasScope& scope, std::vector<SelectItem>& items);
Result<void, SqlError> scope_dml_aliases(DmlAliasScope& scope, SelectStmt& s);
Result<void, SqlError> rewrite_dml_query_body(DmlAliasScope& scope, SelectBody& body);

// The target of UPDATE or DELETE: table name (as written) and optional alias.
Result<std::pair<std::string, std::optional<std::string>>, SqlError> resolve_dml_target(
    const parser::TableWithJoins& target, std::string_view word);

}  // namespace viduvurar::sql
