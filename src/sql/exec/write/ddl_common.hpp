// Small helpers the DDL statements share: the foreign keys that reference a
// table, the owner of an index name, the table names in byte order, the
// refusal of table DDL on a materialized view's storage table, the
// cancellation test, and the all-or-nothing run of a multi-step change.
//
// Every "first" below is the first in ascending byte order of the table
// names, so a statement always picks the same table whatever the catalog's
// hash-map order is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

// One foreign key of some table that references a given table.
struct ReferencingKey {
  std::string child_table;  // the referencing table's name as stored
  sql::ForeignKeySchema key;
};

// Every foreign key of every table whose `foreign_table` equals the folded
// name byte for byte (the table's own self-references included), by child
// table name, then in definition order.
std::vector<ReferencingKey> referencing_foreign_keys(const catalog::Catalog& catalog, std::string_view table);

// The catalog's table keys in ascending byte order.
std::vector<std::string> sorted_table_names(const catalog::Catalog& catalog);

// The first table (byte order) owning an index whose stored name equals the
// folded name, or none.
std::optional<std::string> index_owner(const catalog::Catalog& catalog, std::string_view folded_index);

// Refuses DROP TABLE, TRUNCATE and ALTER TABLE on a materialized view
// (`verb` names the statement); nothing when the name is no materialized view.
Result<void, sql::SqlError> refuse_matview_target(const catalog::Catalog& catalog, std::string_view written,
                                                  std::string_view verb);

// Drops the table's persisted ANN segment; defined with INSERT preparation
// (exec/insert/insert_prepare.cpp), declared here so that DDL need not pull in
// the INSERT types.
Result<void, sql::SqlError> drop_persisted_ann_segment(storage::WriteTxn& txn, std::string_view table);

// Tests the cancellation token: the storage error for cancellation when it
// has tripped.
Result<void, sql::SqlError> poll_cancel(const storage::WriteTxn& txn);

// Runs `work` (returning Result<void, SqlError>) under a savepoint and a
// copy of the catalog, then tests the cancellation token: on any failure the
// transaction is rolled back to the savepoint and the catalog copy put back,
// and the failure of `work` (or the cancellation) is returned unless the
// rollback itself fails, whose error then wins.
template <class Work>
Result<void, sql::SqlError> all_or_nothing(storage::WriteTxn& txn, catalog::Catalog& c, Work&& work) {
  catalog::CatalogSnapshot before = catalog::clone_catalog(c);
  auto savepoint = txn.savepoint();
  if (!savepoint.ok()) return Err{sql::SqlError(std::move(savepoint).error())};
  auto done = work();
  if (done.ok()) done = poll_cancel(txn);
  if (done.ok()) return {};
  auto rolled = txn.rollback_to_savepoint(std::move(savepoint).value());
  catalog::install_catalog(c, std::move(before));
  if (!rolled.ok()) return Err{sql::SqlError(std::move(rolled).error())};
  return done;
}

}  // namespace viduvurar::exec
