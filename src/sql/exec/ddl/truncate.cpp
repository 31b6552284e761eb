/*
 * Empties the listed tables in two passes, so that a bad name or an outside foreign key is
 * reported before the first tree is cleared. The first pass also rewrites each name to the folded
 * stored name, which the second pass relies on for its map lookup and tree names.
 */
#include "sql/exec/ddl/truncate.hpp"

#include <fmt/format.h>

#include "sql/catalog/constraint_indexes.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/sql_commit.hpp"
#include "sql/exec/write/ddl_common.hpp"

namespace viduvurar::exec {

using sql::SqlError;

Result<std::uint64_t, SqlError> execute_truncate(storage::WriteTxn& txn, catalog::Catalog& c,
                                                 const std::vector<std::string>& tables) {
  std::vector<std::string> names;
  catalog::NameSet set;
  for (const std::string& t : tables) {
    names.push_back(catalog::fold_name(t));
    // The set is complete before any foreign key is checked, so a parent and its child may be
    // listed in either order.
    set.insert(names.back());
    if (const sql::TableSchema* found = catalog::find_table(c, t)) set.insert(catalog::fold_name(found->name));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    VIDU_TRY(refuse_matview_target(c, tables[i], "TRUNCATE"));
    const sql::TableSchema* t = catalog::find_table(c, names[i]);
    if (t == nullptr) return Err{SqlError::table_not_found(names[i])};
    names[i] = catalog::fold_name(t->name);
    for (const ReferencingKey& ref : referencing_foreign_keys(c, names[i]))
      if (!set.contains(catalog::fold_name(ref.child_table)))
        return Err{SqlError::foreign_key_violation(
            fmt::format("cannot truncate table '{}': referenced by foreign key in '{}'",
                        catalog::user_table_name(c, names[i]), catalog::user_table_name(c, ref.child_table)))};
  }
  std::uint64_t total = 0;
  for (const std::string& name : names) {
    // The lookup is not tested against end() because the first pass has already found each table.
    const sql::TableSchema& t = c.tables.find(name)->second;
    total += VIDU_TRY(txn.clear_table(name));
    // The counts of cleared index entries are dropped, so total holds data rows only.
    for (const sql::IndexSchema& ix : t.indexes) VIDU_TRY(txn.clear_table(catalog::index_tree_name(t.name, ix.name)));
    catalog::note_table_written(c, name);
    VIDU_TRY(drop_persisted_ann_segment(txn, name));
  }
  return total;
}

}  // namespace viduvurar::exec
