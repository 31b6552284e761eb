// Foreign keys seen from the referenced (parent) side: which child tables
// reference a table, whether a change of a parent row touches the key they
// use, the child rows that reference a key (found through the child's
// backing index, never by scanning the child), and the pieces of each
// referential action: RESTRICT refuses, NO ACTION is queued and tested after
// the whole statement, CASCADE deletes or updates the children, SET NULL and
// SET DEFAULT rewrite their referencing columns.
//
// Child-table map: per catalog, rebuilt when the catalog generation changes;
// it maps the stored (lower-cased) referenced table name to (child table,
// position of the foreign key in the child's list). Names compare byte for
// byte with the stored `foreign_table`.
//
// Backing index of a foreign key: the first B-tree index of the child, in
// index order, without predicate or key expressions, whose key parts are
// exactly the foreign key's child columns in order, and whose part
// collations equal every non-Binary referenced-column collation.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/catalog.hpp"
#include "sql/catalog/validation.hpp"
#include "sql/encoding/bytes.hpp"
#include "sql/error.hpp"
#include "sql/exec/write/mutation_task.hpp"
#include "sql/schema/table_schema.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::exec {

enum class FkAction : std::uint8_t { NoAction = 0, Restrict = 1, Cascade = 2, SetNull = 3, SetDefault = 4 };

struct FkChild {
  std::string table;                   // the child's stored name
  const sql::ForeignKeySchema* fk;     // into the catalog's definition
};

// The foreign keys that reference `table`, in child-name order, then in
// the order of each child's keys.
std::vector<FkChild> fk_child_tables(catalog::Catalog& catalog, std::string_view table);

// The action of a foreign key for a change with new values (ON UPDATE) or
// without (ON DELETE).
FkAction fk_action_for(const sql::ForeignKeySchema& fk, bool update) noexcept;

// Whether the change of one parent row touches the referenced key: never
// when an old referenced value is NULL; always for a deletion; for an update
// when some referenced column differs (TEXT under NOCASE / RTRIM, INTERVAL
// under IntervalLength, otherwise values_identical).
Result<bool, sql::SqlError> referenced_key_changed(const sql::TableSchema& parent, const sql::ForeignKeySchema& fk,
                                                   std::span<const sql::Value> old_row,
                                                   const Row* new_row);

// The parent row's referenced values as plain key encodings, in order.
Result<sql::ByteBuffer, sql::SqlError> referenced_key_bytes(const sql::TableSchema& parent,
                                                            const sql::ForeignKeySchema& fk,
                                                            std::span<const sql::Value> row);

// The backing index, or ForeignKeyViolation "no index backs the foreign key on '{}'".
Result<const sql::IndexSchema*, sql::SqlError> fk_backing_index(const sql::TableSchema& child,
                                                                const sql::ForeignKeySchema& fk,
                                                                const catalog::FkColumnKey& key);

// One referencing index entry: the entry key and the child row's key.
struct IndexHit {
  sql::ByteBuffer entry_key;
  sql::ByteBuffer row_key;
};

// Appends every entry of the backing index whose referencing columns hold
// the key (plain encodings). Where the child's index part collations differ
// from the referenced-column collations the scan is filtered: candidate
// rows are read and compared under the foreign key's own collations.
Result<void, sql::SqlError> enforce_foreign_key(storage::WriteTxn& txn, const sql::TableSchema& child,
                                                const sql::IndexSchema& index,
                                                std::span<const sql::Collation> collations,
                                                const sql::ByteBuffer& key, std::vector<IndexHit>& hits);

// The child rows of the hits that still exist, decoded, in hit order.
Result<std::vector<KeyedRow>, sql::SqlError> fetch_rows_by_key(storage::WriteTxn& txn,
                                                               const sql::TableSchema& table,
                                                               std::span<const IndexHit> hits);

// Empties the child table and its (non-unique) backing index wholesale when
// every child row is among the hits (more than one); false changes nothing.
Result<bool, sql::SqlError> try_clear_referencing_table(storage::WriteTxn& txn, const sql::TableSchema& child,
                                                        bool index_unique, std::string_view index_tree,
                                                        std::span<const IndexHit> hits);

// One assignment per referencing column of the child, named by it: CASCADE a
// literal of the parent's new referenced value, SET NULL a NULL literal,
// SET DEFAULT the column's DEFAULT (NULL without one).
Result<std::vector<sql::Assignment>, sql::SqlError> cascade_assignments(const sql::TableSchema& child,
                                                                        const sql::ForeignKeySchema& fk,
                                                                        FkAction action,
                                                                        const sql::TableSchema& parent,
                                                                        const Row* parent_new);

// A NO ACTION reference left for the end of the statement.
struct DeferredFkCheck {
  catalog::FkColumnKey key_columns;
  sql::ByteBuffer key;
  std::string child;
  sql::ForeignKeySchema fk;
};

// The RESTRICT pre-check of one parent row, before it is written: for a
// deletion, a child hit that is the row itself is ignored.
Result<void, sql::SqlError> restrict_precheck(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                              const sql::TableSchema& parent, const sql::ByteBuffer& stored_key,
                                              std::span<const sql::Value> old_row, const Row* new_row);

// "cannot change '{}': referenced by '{}'".
sql::SqlError referenced_by(std::string_view parent, std::string_view child);

}  // namespace viduvurar::exec
