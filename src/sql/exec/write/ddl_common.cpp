/*
 * Answers catalog questions for DDL statements and guards their targets. The lookups walk the
 * whole catalog on each call, through a freshly sorted list of names, and return copies, so a
 * result stays usable after the statement changes the catalog.
 */
#include "sql/exec/write/ddl_common.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/interruptible_sort.hpp"

namespace viduvurar::exec {

using sql::SqlError;

std::vector<std::string> sorted_table_names(const catalog::Catalog& c) {
  std::vector<std::string> names;
  names.reserve(c.tables.size());
  for (const auto& [key, t] : c.tables) names.push_back(key);
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<ReferencingKey> referencing_foreign_keys(const catalog::Catalog& c, std::string_view table) {
  const std::string folded = catalog::fold_name(table);
  std::vector<ReferencingKey> out;
  for (const std::string& name : sorted_table_names(c)) {
    // The name was just copied from this same map, so find cannot miss and needs no end test.
    const sql::TableSchema& t = c.tables.find(name)->second;
    for (const sql::ForeignKeySchema& fk : t.foreign_keys)
      if (fk.foreign_table == folded) out.push_back(ReferencingKey{t.name, fk});
  }
  return out;
}

// The caller folds the index name; unlike the table lookup above, nothing is folded here.
std::optional<std::string> index_owner(const catalog::Catalog& c, std::string_view folded_index) {
  for (const std::string& name : sorted_table_names(c))
    for (const sql::IndexSchema& ix : c.tables.find(name)->second.indexes)
      if (ix.name == folded_index) return name;
  return std::nullopt;
}

Result<void, SqlError> refuse_matview_target(const catalog::Catalog& c, std::string_view written,
                                             std::string_view verb) {
  // Success says only that the name is no materialized view, not that a table of that name exists.
  if (catalog::find_matview(c, written) == nullptr) return {};
  return Err{SqlError::unsupported(fmt::format(
      "cannot {} materialized view '{}'; use DROP MATERIALIZED VIEW or REFRESH MATERIALIZED VIEW", verb, written))};
}

Result<void, SqlError> poll_cancel(const storage::WriteTxn& txn) { return sql::poll_token(txn.cancel().get()); }

}  // namespace viduvurar::exec
