// Small helpers the DDL statements share: the foreign keys that reference a
// table, the owner of an index name, the table names in byte order, and the
// refusal of table DDL on a materialized view's storage table.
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

}  // namespace viduvurar::exec
