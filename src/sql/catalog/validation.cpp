/*
 * Recomputes the three breach notes of a catalog and answers the index questions that foreign keys
 * depend on. validate_table_schema walks the table map once and asks one local helper per rule;
 * the foreign-key rule goes from parent lookup through column resolution to the parent's index and
 * then the child's. The FkColumnKey from the resolution step carries the needed collations to both
 * index checks, so parent and child are judged by the same need. Index pointers handed back point
 * into the schema passed in and are valid only while its index list is unchanged.
 */
#include "sql/catalog/validation.hpp"

#include <fmt/format.h>

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/table_definition.hpp"
#include "sql/tree/volatility.hpp"

namespace viduvurar::catalog {

namespace {

using sql::SqlError;
using sql::TableSchema;

// The search order decides which breach is named: generated columns first, then for each index its
// key expressions before its predicate. An out-parameter still empty after find_volatile_call
// means the expression passes.
std::optional<std::string> volatile_note_of(const TableSchema& t) {
  for (const sql::ColumnDef& c : t.columns) {
    if (!c.generated_expr) continue;
    std::optional<std::string> found;
    sql::find_volatile_call(*c.generated_expr, found);
    if (found)
      return fmt::format("generated column \"{}.{}\" calls volatile function {}()", t.name, c.name, *found);
  }
  for (const sql::IndexSchema& ix : t.indexes) {
    for (const sql::IndexKeyPart& p : ix.key_parts) {
      if (!p.expr) continue;
      std::optional<std::string> found;
      sql::find_volatile_call(*p.expr, found);
      if (found)
        return fmt::format("expression key of index \"{}\" on table \"{}\" calls volatile function {}()", ix.name,
                           t.name, *found);
    }
    if (ix.predicate) {
      std::optional<std::string> found;
      sql::find_volatile_call(*ix.predicate, found);
      if (found)
        return fmt::format("predicate of partial index \"{}\" on table \"{}\" calls volatile function {}()",
                           ix.name, t.name, *found);
    }
  }
  return std::nullopt;
}

// A key without a collated column needs no index at all, so only collated keys are searched for
// one.
bool primary_key_backed(const TableSchema& t) {
  if (!primary_key_is_collated(t)) return true;
  for (const sql::IndexSchema& ix : t.indexes)
    if (index_backs_columns(t, ix)) return true;
  return false;
}

// A missing parent, an unresolvable column and a missing index on either side all come out as
// false, because the note records only the table and not the cause.
bool foreign_key_backed(const Catalog& catalog, const TableSchema& t, const sql::ForeignKeySchema& fk) {
  const TableSchema* parent = fk_parent_table(catalog, t, fk);
  if (parent == nullptr) return false;
  auto key = resolve_fk_column_positions(*parent, fk);
  if (!key.ok()) return false;
  if (!check_fk_backing_index(*parent, *key).ok()) return false;
  return has_fk_child_index(t, fk, *key);
}

}  // namespace

void validate_table_schema(Catalog& catalog) {
  // The loop fills a note only while it is empty, so without this reset a note from an earlier run
  // would outlive the breach it reports.
  catalog.volatile_expression_note.reset();
  catalog.primary_key_index_note.reset();
  catalog.constraint_index_note.reset();
  for (const auto& [key, t] : catalog.tables) {
    if (!catalog.volatile_expression_note) catalog.volatile_expression_note = volatile_note_of(t);
    if (!catalog.primary_key_index_note && !primary_key_backed(t)) catalog.primary_key_index_note = t.name;
    // Once a table is noted, the foreign keys of later tables are not examined.
    if (!catalog.constraint_index_note) {
      for (const sql::ForeignKeySchema& fk : t.foreign_keys) {
        if (!foreign_key_backed(catalog, t, fk)) {
          catalog.constraint_index_note = t.name;
          break;
        }
      }
    }
  }
}

bool index_backs_columns(const TableSchema& t, const sql::IndexSchema& ix) {
  // The coverage test must precede the loop, which indexes key_parts by primary-key place and
  // relies on there being one part for each key column.
  if (!primary_key_is_collated(t) || !ix.unique || !index_covers_exactly(ix, t.primary_key)) return false;
  for (std::size_t i = 0; i < t.primary_key.size(); ++i) {
    // primary_key holds column positions in key order. With a key of {2, 0}, key part 0 is
    // compared with column 2 and key part 1 with column 0.
    const sql::ColumnDef& c = t.columns[t.primary_key[i]];
    const sql::Collation part = ix.key_parts[i].collation;
    if (c.data_type.tag == sql::ValueTag::Text && part != c.collation) return false;
    // Only IntervalLength matters here: a Binary part under an IntervalLength column gives false
    // against true and is refused, while two collations that are both something else pass.
    if (c.data_type.tag == sql::ValueTag::Interval &&
        (part == sql::Collation::IntervalLength) != (c.collation == sql::Collation::IntervalLength))
      return false;
  }
  return true;
}

Result<FkColumnKey, SqlError> resolve_fk_column_positions(const TableSchema& parent,
                                                          const sql::ForeignKeySchema& fk) {
  FkColumnKey key;
  for (const std::string& name : fk.referred_columns) {
    const sql::ColumnDef* found = find_column(parent.columns, name);
    if (found == nullptr) return Err{SqlError::column_not_found(name)};
    // Positions and collations grow together, so entry i of both describes the i-th referenced
    // column.
    key.positions.push_back(found->position);
    sql::Collation coll = sql::Collation::Binary;
    if (found->data_type.tag == sql::ValueTag::Text) coll = found->collation;
    if (found->data_type.tag == sql::ValueTag::Interval && found->collation == sql::Collation::IntervalLength)
      coll = sql::Collation::IntervalLength;
    key.collations.push_back(coll);
  }
  // Tested after the names, so an unknown column is reported before a wrong count. Two referenced
  // columns against one child column fail here.
  if (key.positions.size() != fk.columns.size())
    return Err{SqlError::foreign_key_violation("foreign key column count mismatch")};
  return key;
}

Result<const sql::IndexSchema*, SqlError> check_fk_backing_index(const TableSchema& t, const FkColumnKey& key) {
  // The comparison is sensitive to order: a reference to {1, 0} does not match a primary key of
  // {0, 1} and goes on to the unique indexes.
  if (key.positions == t.primary_key) {
    // A successful result holding null means the primary key itself is the backing, so callers
    // must test ok() and not the pointer.
    if (!primary_key_is_collated(t)) return static_cast<const sql::IndexSchema*>(nullptr);
    for (const sql::IndexSchema& ix : t.indexes)
      if (index_backs_columns(t, ix)) return &ix;
    return Err{SqlError::foreign_key_violation(fmt::format("no equality index backs the primary key in '{}'", t.name))};
  }
  for (const sql::IndexSchema& ix : t.indexes) {
    if (!ix.unique || !index_covers_exactly(ix, key.positions)) continue;
    bool ok = true;
    // A Binary need accepts whatever collation the part has; any other need must match exactly.
    // The loop stops at the first part that fails.
    for (std::size_t i = 0; i < key.positions.size() && ok; ++i)
      ok = key.collations[i] == sql::Collation::Binary || key.collations[i] == ix.key_parts[i].collation;
    if (ok) return &ix;
  }
  return Err{SqlError::foreign_key_violation(
      fmt::format("no compatible unique index backs the referenced columns in '{}'", t.name))};
}

Result<const sql::IndexSchema*, SqlError> find_fk_target_index(const TableSchema& parent,
                                                               const sql::ForeignKeySchema& fk) {
  const FkColumnKey key = VIDU_TRY(resolve_fk_column_positions(parent, fk));
  return check_fk_backing_index(parent, key);
}

const TableSchema* fk_parent_table(const Catalog& catalog, const TableSchema& child, const sql::ForeignKeySchema& fk) {
  // Tested before the catalog lookup so that a self-reference is judged by the definition passed
  // in, even when the catalog holds another one or none under that name.
  if (fk.foreign_table == child.name) return &child;
  return find_stored_table(catalog, fk.foreign_table);
}

bool is_fk_child_index(const sql::IndexSchema& ix, const sql::ForeignKeySchema& fk, const FkColumnKey& key) {
  // The size test guards the indexing of key.collations below. Uniqueness is not asked for, since
  // many child rows may refer to one parent row.
  if (!index_covers_exactly(ix, fk.columns) || key.collations.size() != fk.columns.size()) return false;
  for (std::size_t i = 0; i < fk.columns.size(); ++i)
    if (key.collations[i] != sql::Collation::Binary && key.collations[i] != ix.key_parts[i].collation) return false;
  return true;
}

bool has_fk_child_index(const TableSchema& t, const sql::ForeignKeySchema& fk, const FkColumnKey& key) {
  for (const sql::IndexSchema& ix : t.indexes)
    if (is_fk_child_index(ix, fk, key)) return true;
  return false;
}

bool body_modifies_data(const sql::SelectBody& body) {
  // Set operations nest, so both operands are searched recursively until one that writes is found.
  if (const auto* c = body.as<sql::CompoundSelect>()) return body_modifies_data(*c->left) || body_modifies_data(*c->right);
  return body.as<sql::InsertStmt>() != nullptr || body.as<sql::UpdateStmt>() != nullptr ||
         body.as<sql::DeleteStmt>() != nullptr;
}

}  // namespace viduvurar::catalog
