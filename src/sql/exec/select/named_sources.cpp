/*
 * Turns a FROM name into a shared row source, trying results already bound to the statement before
 * reading a system table's rows.
 */
#include "sql/exec/select/named_sources.hpp"

#include "sql/catalog/lookup.hpp"

namespace viduvurar::exec {

Result<SharedResult, sql::SqlError> resolve_named_source(std::string_view lowered, const catalog::Catalog& catalog,
                                                         const SharedNameMap& named, const CancelToken* cancel) {
  if (SharedResult bound = lookup_by_name(named, lowered)) return bound;
  const catalog::SystemTableEntry* entry = bind::resolve_relation_name(lowered, catalog);
  // Null here is a success value, so callers must test the pointer as well as the error.
  if (!entry) return SharedResult{};
  catalog::SystemTableRows rows = VIDU_TRY(entry->table->rows(catalog, cancel));
  // Sized before rows.columns is moved from below; three columns give three Binary entries.
  std::vector<sql::Collation> collations(rows.columns.size(), sql::Collation::Binary);
  return intermediate_result_new(std::move(rows.columns), std::move(rows.rows), std::move(collations));
}

}  // namespace viduvurar::exec
