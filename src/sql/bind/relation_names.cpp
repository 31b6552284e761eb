/*
 * Two independent lookups that share no state and change nothing. The first tries the user's own
 * relations before system tables. The second tries functions with fixed columns before those whose
 * columns follow from a row type.
 */
#include "sql/bind/relation_names.hpp"

#include "sql/catalog/lookup.hpp"
#include "sql/json/set_returning_cursor.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::bind {

const catalog::SystemTableEntry* resolve_relation_name(std::string_view lowered, const catalog::Catalog& catalog) {
  // Null here means only that no system table is meant, so the caller has to find the table or
  // view itself.
  if (catalog::find_table(catalog, lowered) || catalog::find_view(catalog, lowered)) return nullptr;
  if (lowered == "timezone_names") return catalog::find_system_table(catalog, "pg_timezone_names");
  if (lowered == "timezone_abbrevs") return catalog::find_system_table(catalog, "pg_timezone_abbrevs");
  return catalog::find_system_table(catalog, lowered);
}

std::optional<std::vector<std::string>> table_function_columns(const catalog::Catalog& catalog, std::string_view name,
                                                               const std::vector<sql::Expr>& args) {
  using Out = std::optional<std::vector<std::string>>;
  const std::string upper = sql::ascii_upper(name);
  if (const auto fixed = sql::JsonRowCursor::columns_of(upper))
    return Out(std::vector<std::string>(fixed->begin(), fixed->end()));
  if (upper != "JSONB_POPULATE_RECORD" && upper != "JSONB_POPULATE_RECORDSET") return Out();
  // For a first argument NULL::Orders the lookup key is "orders", because stored table names are
  // lower-cased. Any other kind of first argument gives no columns.
  const auto* type = args.empty() ? nullptr : args[0].as<sql::ex::TypedNullRecord>();
  const sql::TableSchema* table = type ? catalog::find_table(catalog, sql::ascii_lower(type->type_name)) : nullptr;
  if (!table) return Out();
  std::vector<std::string> out;
  for (const sql::ColumnDef& c : table->columns) out.push_back(c.name);
  return out;
}

}  // namespace viduvurar::bind
