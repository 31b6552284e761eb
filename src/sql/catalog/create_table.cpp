/*
 * Turns a CREATE TABLE statement into a stored table and supplies the steps that other DDL reuses.
 * execute_create_table resolves names to column positions, checks the stored expressions, and
 * builds a definition that add_constraint_indexes extends with unique and primary-key indexes.
 * Only then does it write: the trees come first, then the foreign-key indexes, the record and last
 * the catalog entry. The helpers pass the definition along by value, and column positions double
 * as subscripts into its column list, so the two must stay equal.
 */
#include "sql/catalog/create_table.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "common/panic.hpp"
#include "sql/catalog/constraint_indexes.hpp"
#include "sql/catalog/index_build.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/stored_expr_types.hpp"
#include "sql/catalog/table_definition.hpp"
#include "sql/catalog/validation.hpp"
#include "sql/tree/walk.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::catalog {

namespace {

using sql::SqlError;
using sql::TableSchema;

// Compares exactly, without folding, so the candidate has to arrive in the lower-cased form in
// which the names are stored.
bool name_taken_in_catalog(const Catalog& c, std::string_view candidate) {
  for (const auto& [key, t] : c.tables)
    for (const sql::IndexSchema& ix : t.indexes)
      if (ix.name == candidate) return true;
  return false;
}


// The caller folds the name; the columns are expected to carry lower-cased names already, as
// column_from_spec gives them.
std::optional<std::uint16_t> column_position(const std::vector<sql::ColumnDef>& columns, std::string_view folded) {
  for (const sql::ColumnDef& c : columns)
    if (c.name == folded) return c.position;
  return std::nullopt;
}

}  // namespace

sql::ColumnDef column_from_spec(const sql::ColumnSpec& spec, std::size_t position) {
  sql::ColumnDef c;
  c.name = sql::ascii_lower(spec.name);
  c.data_type = spec.data_type;
  // A position above 65535 would wrap around here, which is why check_logical_column_limit runs
  // before the columns are built.
  c.position = static_cast<std::uint16_t>(position);
  c.nullable = spec.nullable;
  c.default_sql = spec.default_sql;
  c.default_expr = spec.default_expr;
  c.check_sql = spec.check_sql;
  c.check_expr = spec.check_expr;
  c.check_name = spec.check_name;
  if (spec.generated_kind)
    c.generated_kind = *spec.generated_kind == sql::GeneratedKind::Stored ? sql::GeneratedColumnKind::Stored
                                                                         : sql::GeneratedColumnKind::Virtual;
  c.generated_sql = spec.generated_sql;
  c.generated_expr = spec.generated_expr;
  c.collation = spec.collation;
  return c;
}

Result<void, SqlError> ensure_schema_tree(storage::WriteTxn& txn) {
  auto created = txn.create_table(kSchemaTree);
  // An existing tree is the usual case after the first table, so that one error kind is swallowed
  // and the others are passed on.
  if (!created.ok() && !created.error().is(storage::StorageError::Kind::TableAlreadyExists))
    return Err{SqlError(std::move(created).error())};
  return {};
}

Result<void, SqlError> check_logical_column_limit(std::size_t count) {
  // A count of 65535 is accepted and gives positions 0 to 65534; 65536 is refused.
  if (count > 65535) return Err{SqlError::invalid_value("schema exceeds 65535 logical columns")};
  return {};
}

// Has to run before ensure_fk_indexes adds its own entries to the definition: that function
// creates their trees itself, and a second creation of the same tree would be an error. The trees
// stay empty here, which suits a table without rows.
Result<void, SqlError> create_index_trees(storage::WriteTxn& txn, const TableSchema& t) {
  for (const sql::IndexSchema& ix : t.indexes) VIDU_TRY(txn.create_table(index_tree_name(t.name, ix.name)));
  return {};
}

// Ordinary tables are built through this function as well. It panics instead of returning an
// error, so user input must have passed the column limits first.
TableSchema build_matview_table_schema(std::string name, std::vector<sql::ColumnDef> columns,
                                       std::vector<std::uint16_t> primary_key,
                                       std::vector<sql::CheckConstraint> checks,
                                       std::vector<sql::ForeignKeySchema> fks) {
  auto made = new_table_schema(std::move(name), std::move(columns), std::move(primary_key), {}, std::move(checks),
                               std::move(fks), {});
  VIDU_ASSERT(made.ok(), "unrepresentable schema column layout");
  return std::move(made).value();
}

namespace {

// Calls `fn(qualifier, column)` for every column reference of `e` (the
// qualifier empty for a bare name). Every expression kind is entered (IS
// NULL, BETWEEN, IN, LIKE, COLLATE and the rest), nested queries are not:
// their columns belong to other tables.
template <typename Fn>
void for_each_column_ref(const sql::Expr& e, Fn&& fn) {
  // The views handed to fn point into the expression tree, so a callback that keeps a name has to
  // copy it. The final false keeps the walk out of nested queries.
  sql::walk_expr(
      e,
      [&](const sql::Expr& node) {
        if (const auto* c = node.as<sql::ex::Column>()) {
          fn(std::string_view{}, std::string_view{c->name});
        } else if (const auto* q = node.as<sql::ex::QualifiedColumn>()) {
          fn(std::string_view{q->table}, std::string_view{q->column});
        }
      },
      false);
}

}  // namespace

// Appends to out without clearing it, drops qualifiers and keeps duplicates: "T.A + a" adds "a"
// twice.
void collect_referenced_column_names(const sql::Expr& e, std::vector<std::string>& out) {
  for_each_column_ref(e, [&](std::string_view, std::string_view column) { out.push_back(sql::ascii_lower(column)); });
}

namespace {

// The indexes in `columns` of the columns `e` names, in the order met; else
// ColumnNotFound with the lower-cased name. A qualified name also matches a
// column named "qualifier.column" (a materialized view's column taken from a
// joined source keeps that name).
Result<std::vector<std::size_t>, SqlError> stored_expr_column_indexes(const std::vector<sql::ColumnDef>& columns,
                                                                     const sql::Expr& e) {
  std::optional<std::string> missing;
  std::vector<std::size_t> found;
  for_each_column_ref(e, [&](std::string_view qualifier, std::string_view column) {
    // The callback cannot stop the walk, so after the first unknown column the remaining
    // references are passed over and the error names that first one.
    if (missing) return;
    const sql::ColumnDef* c = find_column(columns, column);
    // The plain column name is tried first, whatever the qualifier says. For "o.id" a column "id"
    // wins, and only without it is a column named "o.id" looked up.
    if (c == nullptr && !qualifier.empty()) c = find_column(columns, fmt::format("{}.{}", qualifier, column));
    if (c == nullptr) {
      missing = sql::ascii_lower(column);
      return;
    }
    // find_column returns a pointer into the vector, so the distance from its start is the index.
    // A column named twice is listed twice.
    found.push_back(static_cast<std::size_t>(c - columns.data()));
  });
  if (missing) return Err{SqlError::column_not_found(*missing)};
  return found;
}

Result<void, SqlError> check_stored_expr_to(const std::vector<sql::ColumnDef>& columns, const sql::Expr& e,
                                            std::optional<StoredValueTarget> target, const CancelTokenRef& cancel) {
  // Names are resolved before types, so an unknown column ends as ColumnNotFound and the type
  // check receives only indexes that exist.
  const std::vector<std::size_t> read = VIDU_TRY(stored_expr_column_indexes(columns, e));
  return check_stored_expr_types(columns, read, e, target, cancel);
}

}  // namespace

Result<void, SqlError> check_stored_expr_columns(const std::vector<sql::ColumnDef>& columns, const sql::Expr& e) {
  VIDU_TRY(stored_expr_column_indexes(columns, e));
  return {};
}

Result<void, SqlError> check_stored_expr(const std::vector<sql::ColumnDef>& columns, const sql::Expr& e,
                                         const CancelTokenRef& cancel) {
  return check_stored_expr_to(columns, e, std::nullopt, cancel);
}

Result<void, SqlError> check_column_exprs(const std::vector<sql::ColumnDef>& columns, const sql::ColumnDef& col,
                                          bool strict, const CancelTokenRef& cancel) {
  const StoredValueTarget target{col.data_type, strict};
  // A CHECK result is not stored in the column, so it has no target type, unlike the two values
  // below.
  if (col.check_expr) VIDU_TRY(check_stored_expr_to(columns, *col.check_expr, std::nullopt, cancel));
  if (col.generated_expr) VIDU_TRY(check_stored_expr_to(columns, *col.generated_expr, target, cancel));
  // A DEFAULT is evaluated without a row, hence the empty column and index lists; it bypasses the
  // name lookup used for the other two.
  if (col.default_expr) VIDU_TRY(check_stored_expr_types({}, {}, *col.default_expr, target, cancel));
  return {};
}

Result<void, SqlError> check_generated_column_refs(const std::vector<sql::ColumnDef>& columns) {
  // All generated names are gathered before any expression is examined, so forward references are
  // caught too: if a is computed from b and b, declared later, is also generated, the error names
  // a.
  std::vector<std::string> generated;
  for (const sql::ColumnDef& c : columns)
    if (c.generated_kind != sql::GeneratedColumnKind::None) generated.push_back(sql::ascii_lower(c.name));
  for (const sql::ColumnDef& c : columns) {
    if (!c.generated_expr) continue;
    std::vector<std::string> names;
    collect_referenced_column_names(*c.generated_expr, names);
    const std::string self = sql::ascii_lower(c.name);
    for (const std::string& n : names)
      if (n != self && std::find(generated.begin(), generated.end(), n) != generated.end())
        return Err{SqlError::generated_column_reference(c.name)};
  }
  return {};
}

// Only the child columns are resolved here. The parent table and its columns stay names, because
// the parent may be the table being defined, which has no definition yet;
// validate_foreign_key_targets looks them up later.
Result<std::vector<sql::ForeignKeySchema>, SqlError> resolve_foreign_keys(
    const std::vector<sql::ForeignKeyDef>& clauses, const std::vector<sql::ColumnDef>& columns) {
  std::vector<sql::ForeignKeySchema> out;
  for (const sql::ForeignKeyDef& d : clauses) {
    sql::ForeignKeySchema fk;
    for (const std::string& name : d.columns) {
      std::optional<std::uint16_t> p = column_position(columns, sql::ascii_lower(name));
      if (!p) return Err{SqlError::column_not_found(name)};
      fk.columns.push_back(*p);
    }
    fk.name = d.name;
    fk.foreign_table = sql::ascii_lower(d.foreign_table);
    for (const std::string& r : d.referred_columns) fk.referred_columns.push_back(sql::ascii_lower(r));
    fk.on_delete = static_cast<std::uint8_t>(d.on_delete);
    fk.on_update = static_cast<std::uint8_t>(d.on_update);
    fk.deferrable = d.deferrable;
    fk.initially_deferred = d.initially_deferred;
    out.push_back(std::move(fk));
  }
  return out;
}

Result<TableSchema, SqlError> add_constraint_indexes(const Catalog& c, TableSchema t,
                                                     const std::vector<sql::UniqueIndexDef>& unique) {
  for (std::size_t k = 0; k < unique.size(); ++k) {
    const sql::UniqueIndexDef& u = unique[k];
    std::vector<std::uint16_t> positions;
    for (const std::string& name : u.columns) {
      const sql::ColumnDef* found = find_column(t.columns, name);
      if (found == nullptr) return Err{SqlError::column_not_found(name)};
      positions.push_back(found->position);
    }
    // The order of columns matters in this comparison. With PRIMARY KEY (a, b), UNIQUE (a, b) is
    // dropped as redundant, while UNIQUE (b, a) goes on to the next test.
    if (positions == t.primary_key) continue;
    bool exists = false;
    // Also sees indexes added in earlier rounds, so repeating UNIQUE (a) yields one index.
    for (const sql::IndexSchema& ix : t.indexes) exists = exists || (ix.unique && index_covers_exactly(ix, positions));
    if (exists) continue;
    // k counts the skipped clauses as well. If clause 0 repeats the primary key, an unnamed clause
    // 1 still becomes "__uq_t_1".
    const std::string name = u.name ? *u.name : fmt::format("__uq_{}_{}", t.name, k);
    // A clash inside the table is an error, even for a generated name; unlike the primary-key
    // index below, no suffix is tried.
    if (find_index(t, name) != nullptr) return Err{SqlError::index_already_exists(name)};
    std::vector<sql::Collation> collations;
    for (std::uint16_t p : positions) collations.push_back(t.columns[p].collation);
    t.indexes.push_back(index_on_columns(name, positions, collations, true));
  }
  // Without a collated key column the row key itself enforces uniqueness and no extra index is
  // needed.
  if (!primary_key_is_collated(t)) return t;
  for (const sql::IndexSchema& ix : t.indexes)
    if (index_backs_columns(t, ix)) return t;
  const std::string base = "__pk_" + t.name;
  std::string name = base;
  for (std::uint64_t n = 1; find_index(t, name) != nullptr || name_taken_in_catalog(c, name); ++n)
    name = fmt::format("{}_{}", base, n);
  std::vector<sql::Collation> collations;
  for (std::uint16_t p : t.primary_key) collations.push_back(t.columns[p].collation);
  t.indexes.push_back(index_on_columns(name, t.primary_key, collations, true));
  return t;
}

namespace {

// A child value finds its parent row by its key bytes, and keys of different
// types never compare equal (every INTEGER key sorts before every REAL one),
// so each child column must have the type of the column it references: a key
// between other types would refuse every non-NULL row.
Result<void, SqlError> check_fk_column_types(const TableSchema& child, const TableSchema& parent,
                                             const sql::ForeignKeySchema& fk) {
  // Matches child and parent columns pair by pair in key order, and reports the first pair whose
  // types differ.
  const FkColumnKey key = VIDU_TRY(resolve_fk_column_positions(parent, fk));
  for (std::size_t i = 0; i < fk.columns.size() && i < key.positions.size(); ++i) {
    const sql::ColumnDef& from = child.columns[fk.columns[i]];
    const sql::ColumnDef& to = parent.columns[key.positions[i]];
    if (from.data_type == to.data_type) continue;
    return Err{SqlError::unsupported(
        fmt::format("FOREIGN KEY column '{}' of type {} cannot reference column '{}' of type {} in '{}'", from.name,
                    sql::fmt_data_type(from.data_type), to.name, sql::fmt_data_type(to.data_type), parent.name))};
  }
  return {};
}

}  // namespace

Result<void, SqlError> validate_foreign_key_targets(const Catalog& c, const TableSchema& t,
                                                    const std::vector<sql::ForeignKeySchema>& fks) {
  for (const sql::ForeignKeySchema& fk : fks) {
    // The new table is passed along because it is not in the catalog yet, and a foreign key may
    // reference its own table.
    const TableSchema* target = fk_parent_table(c, t, fk);
    if (target == nullptr)
      return Err{SqlError::unsupported(fmt::format("FOREIGN KEY references non-existent table '{}'", fk.foreign_table))};
    auto found = find_fk_target_index(*target, fk);
    if (!found.ok()) {
      // A violation is an error of row changes. Here it means that the parent has no suitable key,
      // so the text is kept and the kind becomes Unsupported.
      if (found.error().is(SqlError::Kind::ForeignKeyViolation))
        return Err{SqlError::unsupported(std::string(found.error().text()))};
      return Err{std::move(found).error()};
    }
    VIDU_TRY(check_fk_column_types(t, *target, fk));
  }
  return {};
}

Result<TableSchema, SqlError> ensure_fk_indexes(storage::WriteTxn& txn, const Catalog& c, TableSchema t) {
  // Works in two passes: all indexes are planned and named first, then built. A missing parent or
  // unresolvable key is thereby reported before any tree is created.
  std::vector<sql::IndexSchema> added;
  for (std::size_t k = 0; k < t.foreign_keys.size(); ++k) {
    const sql::ForeignKeySchema& fk = t.foreign_keys[k];
    const TableSchema* target = fk_parent_table(c, t, fk);
    if (target == nullptr) return Err{SqlError::table_not_found(fk.foreign_table)};
    const FkColumnKey key = VIDU_TRY(resolve_fk_column_positions(*target, fk));
    bool covered = has_fk_child_index(t, fk, key);
    for (const sql::IndexSchema& ix : added) covered = covered || is_fk_child_index(ix, fk, key);
    if (covered) continue;
    const std::string base = fmt::format("__fk_{}_{}", t.name, fk.name ? *fk.name : std::to_string(k));
    auto taken = [&](const std::string& cand) {
      const std::string folded = sql::ascii_lower(cand);
      // Names planned in this call are not in the table or the catalog yet, so they have to be
      // searched separately.
      for (const auto* list : {&t.indexes, &added})
        for (const sql::IndexSchema& ix : *list)
          if (ix.name == folded) return true;
      return name_taken_in_catalog(c, folded);
    };
    std::string name = base;
    for (std::uint64_t n = 1; taken(name); ++n) name = fmt::format("{}_{}", base, n);
    added.push_back(index_on_columns(name, fk.columns, key.collations, false));
  }
  for (sql::IndexSchema& ix : added) {
    const IndexBuildInput input = VIDU_TRY(build_index(t, ix, txn.cancel()));
    const std::string tree = index_tree_name(t.name, ix.name);
    VIDU_TRY(txn.create_table(tree));
    VIDU_TRY(populate_index(input, txn, tree));
    // The index joins the definition only once its tree exists and is filled.
    t.indexes.push_back(std::move(ix));
  }
  return t;
}

Result<void, SqlError> execute_create_table(storage::WriteTxn& txn, Catalog& c, const sql::CreateTableStmt& s) {
  if (!s.temporary) VIDU_TRY(check_reserved_table_name(s.name));
  const std::string name = sql::ascii_lower(s.name);
  // Tested before IF NOT EXISTS is considered, so a view of the same name is an error even with
  // that clause.
  if (find_view(c, name) != nullptr) return Err{SqlError::view_already_exists(s.name)};
  if (relation_name_in_use(c, name)) {
    // Succeeds without comparing definitions, and before the rest of the statement is checked.
    if (s.if_not_exists) return {};
    return Err{SqlError::table_already_exists(s.name)};
  }
  if (s.primary_key.empty()) return Err{SqlError::primary_key_required()};
  {
    // Names are folded before the comparison, so "Id" and "ID" in one statement are duplicates.
    NameSet seen;
    for (const sql::ColumnSpec& col : s.columns)
      if (!seen.insert(sql::ascii_lower(col.name)).second) return Err{SqlError::duplicate_column(col.name)};
  }
  VIDU_TRY(check_logical_column_limit(s.columns.size()));
  std::vector<sql::ColumnDef> columns;
  columns.reserve(s.columns.size());
  for (std::size_t i = 0; i < s.columns.size(); ++i) columns.push_back(column_from_spec(s.columns[i], i));
  VIDU_TRY(check_generated_column_refs(columns));
  for (const sql::ColumnDef& col : columns) VIDU_TRY(check_column_exprs(columns, col, s.strict, txn.cancel()));
  for (const sql::TableCheckConstraint& ck : s.check_constraints)
    VIDU_TRY(check_stored_expr(columns, ck.expr, txn.cancel()));
  std::vector<std::uint16_t> pk;
  for (const std::string& key : s.primary_key) {
    std::optional<std::uint16_t> p = column_position(columns, sql::ascii_lower(key));
    if (!p) return Err{SqlError::column_not_found(key)};
    if (std::find(pk.begin(), pk.end(), *p) != pk.end()) return Err{SqlError::duplicate_column(key)};
    pk.push_back(*p);
  }
  // Counts the columns outside the key. With 32770 columns, a key of three leaves 32767 and
  // passes, while a key of two leaves 32768 and is refused. The subtraction cannot wrap, since pk
  // holds distinct positions of existing columns.
  if (columns.size() - pk.size() >= 32768)
    return Err{SqlError::invalid_value(fmt::format("encoded row exceeds {} physical columns", 32767))};
  std::vector<sql::CheckConstraint> checks;
  for (const sql::TableCheckConstraint& ck : s.check_constraints)
    checks.push_back(sql::CheckConstraint{ck.expr, ck.sql, ck.name});
  std::vector<sql::ForeignKeySchema> fks = VIDU_TRY(resolve_foreign_keys(s.foreign_keys, columns));
  // fks is copied, not moved, because the target check below still needs it.
  TableSchema t = build_matview_table_schema(name, std::move(columns), std::move(pk), std::move(checks), fks);
  t.strict = s.strict;
  // Comes before the target check so that a foreign key to a UNIQUE column of the same table finds
  // the index backing it.
  t = VIDU_TRY(add_constraint_indexes(c, std::move(t), s.unique_indices));
  VIDU_TRY(validate_foreign_key_targets(c, t, fks));
  // The first write; the steps above only read the catalog and the statement.
  VIDU_TRY(ensure_schema_tree(txn));
  VIDU_TRY(txn.create_table(name));
  VIDU_TRY(create_index_trees(txn, t));
  t = VIDU_TRY(ensure_fk_indexes(txn, c, std::move(t)));
  VIDU_TRY(store_table_schema(txn, t));
  // Last, because an error return after this point would leave a table in the catalog whose trees
  // the caller then rolls back.
  catalog_put_table(c, std::move(t));
  return {};
}

}  // namespace viduvurar::catalog
