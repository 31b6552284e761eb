#include "sql/exec/ddl/alter_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sql/catalog/catalog_records.hpp"
#include "sql/catalog/constraint_indexes.hpp"
#include "sql/catalog/create_table.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/table_definition.hpp"
#include "sql/encoding/decode.hpp"
#include "sql/exec/write/ddl_common.hpp"
#include "sql/exec/ddl/fk_recheck.hpp"
#include "sql/exec/ddl/rename_refs.hpp"
#include "sql/exec/triggers/triggers.hpp"
#include "sql/exec/write/mutation_task.hpp"
#include "sql/exec/shared_routines.hpp"
#include "sql/translate/classify.hpp"
#include "sql/txn_state.hpp"
#include "sql/tree/volatility.hpp"
#include "sql/tree/walk.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::exec {

namespace {

using sql::SqlError;
using sql::TableSchema;
using Kind = sql::AlterTableOp::Kind;

bool looks_up_table(Kind k) {
  return k == Kind::AddColumn || k == Kind::DropColumn || k == Kind::RenameColumn || k == Kind::RenameTable;
}

std::uint64_t entry_count_or_zero(storage::WriteTxn& txn, std::string_view table) {
  auto n = txn.table_entry_count(table);
  return n.ok() ? *n : 0;
}

// The first volatile call of an expression (nested queries not entered).
std::optional<std::string> first_volatile_call(const sql::Expr& e) {
  std::optional<std::string> found;
  sql::walk_expr(
      e,
      [&](const sql::Expr& node) {
        if (found) return;
        if (const auto* f = node.as<sql::ex::Function>())
          if (sql::is_volatile_call(f->name, f->args)) found = sql::ascii_lower(f->name);
      },
      false);
  return found;
}

Result<void, SqlError> store_and_put(storage::WriteTxn& txn, catalog::Catalog& c, TableSchema t) {
  VIDU_TRY(catalog::store_table_schema(txn, t));
  catalog::catalog_put_table(c, std::move(t));
  return {};
}

Result<void, SqlError> add_column(storage::WriteTxn& txn, catalog::Catalog& c, const TableSchema& current,
                                  const sql::AlterTableOp& op) {
  const sql::ColumnSpec& spec = **op.column;
  const std::string name = sql::ascii_lower(spec.name);
  if (catalog::find_column(current.columns, name) != nullptr) {
    if (op.if_not_exists) return {};
    return Err{SqlError::duplicate_column(spec.name)};
  }
  if (spec.is_primary_key) return Err{SqlError::unsupported("cannot add PRIMARY KEY column via ALTER TABLE")};
  if (current.columns.size() > 65534) return Err{SqlError::invalid_value("schema exceeds 65535 logical columns")};
  if (current.dropped_positions.size() + current.non_key_columns.size() >= 32767)
    return Err{SqlError::invalid_value(fmt::format("encoded row exceeds {} physical columns", 32767))};
  const bool generated = spec.generated_kind.has_value();
  if (!spec.nullable && !spec.default_expr && !generated) {
    if (entry_count_or_zero(txn, current.name) != 0)
      return Err{SqlError::unsupported("cannot add NOT NULL column without DEFAULT to non-empty table")};
  } else if (generated && *spec.generated_kind == sql::GeneratedKind::Stored) {
    if (entry_count_or_zero(txn, current.name) != 0)
      return Err{SqlError::unsupported(
          "cannot add STORED generated column to non-empty table; use VIRTUAL or recreate the table")};
  }
  // Rows that predate the column read its DEFAULT at every decode: a volatile
  // DEFAULT would show them a new value at every read.
  if (spec.default_expr) {
    if (std::optional<std::string> fn = first_volatile_call(*spec.default_expr))
      if (entry_count_or_zero(txn, current.name) != 0)
        return Err{SqlError::unsupported(fmt::format(
            "cannot add a column whose DEFAULT calls non-deterministic function '{}' to non-empty table", *fn))};
  }
  if (spec.check_expr && sql::contains_subquery(*spec.check_expr))
    return Err{SqlError::unsupported("subquery in CHECK constraint")};
  TableSchema t = current;
  t.columns.push_back(catalog::column_from_spec(spec, t.columns.size()));
  VIDU_TRY(catalog::check_generated_column_refs(t.columns));
  // Only the new column's expressions: an older column is not judged again here.
  VIDU_TRY(catalog::check_column_exprs(t.columns, t.columns.back(), t.strict, txn.cancel()));
  VIDU_TRY(check_constant_default(t.columns.back(), t.strict));
  if (op.foreign_key) {
    sql::ForeignKeySchema fk;
    fk.columns = {static_cast<std::uint16_t>(t.columns.size() - 1)};
    fk.foreign_table = sql::ascii_lower(op.foreign_key->foreign_table);
    // A TEMP table's key names the TEMP tables it references by their internal names.
    if (catalog::is_temp_table(c, t.name))
      if (const std::string* target = catalog::temp_table_target(c, fk.foreign_table)) fk.foreign_table = *target;
    for (const std::string& r : op.foreign_key->referred_columns) fk.referred_columns.push_back(sql::ascii_lower(r));
    fk.name = op.foreign_key->name;
    fk.on_delete = static_cast<std::uint8_t>(op.foreign_key->on_delete);
    fk.on_update = static_cast<std::uint8_t>(op.foreign_key->on_update);
    fk.deferrable = op.foreign_key->deferrable;
    fk.initially_deferred = op.foreign_key->initially_deferred;
    t.foreign_keys.push_back(std::move(fk));
  }
  t = catalog::rebuild_table_schema(std::move(t));
  VIDU_TRY(drop_persisted_ann_segment(txn, t.name));
  if (op.foreign_key) {
    VIDU_TRY(catalog::validate_foreign_key_targets(c, t, t.foreign_keys));
    t = VIDU_TRY(catalog::ensure_fk_indexes(txn, c, std::move(t)));
    // The existing rows read the column's DEFAULT (or its generated value):
    // each must find its referenced row under the added key. Without either
    // they read NULL, which every key accepts.
    const sql::ForeignKeySchema* added = &t.foreign_keys.back();
    if (spec.default_expr || generated)
      VIDU_TRY(recheck_foreign_keys_of(txn, c, t, std::span<const sql::ForeignKeySchema* const>(&added, 1)));
  }
  // The existing rows read the column's DEFAULT (or its generated value), which
  // must pass its NOT NULL and CHECK as a written row would.
  if ((spec.default_expr || generated) && (!spec.nullable || spec.check_expr))
    VIDU_TRY(for_each_stored_row(txn, t, [&](const plan::Row& row, const eval::ColumnScope& scope) {
      return check_constraints(t, scope, row, txn.cancel().get());
    }));
  return store_and_put(txn, c, std::move(t));
}

// Whether an index computes its keys or its predicate from the column at
// index `at` of the table's columns: a key expression or a partial-index
// predicate that names it.
bool index_reads_column(const sql::IndexSchema& ix, const TableSchema& t, std::size_t at) {
  std::vector<bool> marked(t.columns.size(), false);
  for (const sql::IndexKeyPart& part : ix.key_parts)
    if (part.expr) sql::collect_column_refs(*part.expr, t.columns, marked);
  if (ix.predicate) sql::collect_column_refs(*ix.predicate, t.columns, marked);
  return marked[at];
}

Result<void, SqlError> drop_column(storage::WriteTxn& txn, catalog::Catalog& c, const TableSchema& t,
                                   const sql::AlterTableOp& op) {
  const sql::ColumnDef* col = catalog::find_column(t.columns, op.name);
  if (col == nullptr) {
    if (op.if_exists) return {};
    return Err{SqlError::column_not_found(op.name)};
  }
  const std::uint16_t pos = col->position;
  const std::string& name = col->name;
  if (std::find(t.primary_key.begin(), t.primary_key.end(), pos) != t.primary_key.end())
    return Err{SqlError::unsupported("cannot drop primary key column")};
  // An index whose key expression or predicate reads the column is refused
  // too: the dropped column would leave every later write unable to compute it.
  for (const sql::IndexSchema& ix : t.indexes) {
    bool uses = index_reads_column(ix, t, static_cast<std::size_t>(col - t.columns.data()));
    for (const sql::IndexKeyPart& part : ix.key_parts)
      uses = uses || (part.column && !part.expr && *part.column == pos);
    if (uses)
      return Err{SqlError::unsupported(
          fmt::format("column '{}' is indexed by '{}'; drop the index first", name, ix.name))};
  }
  for (const sql::ForeignKeySchema& fk : t.foreign_keys)
    if (std::find(fk.columns.begin(), fk.columns.end(), pos) != fk.columns.end())
      return Err{SqlError::unsupported(fmt::format("column '{}' is part of a foreign key", name))};
  for (const ReferencingKey& ref : referencing_foreign_keys(c, t.name)) {
    if (catalog::fold_name(ref.child_table) == catalog::fold_name(t.name)) continue;
    if (std::find(ref.key.referred_columns.begin(), ref.key.referred_columns.end(), name) !=
        ref.key.referred_columns.end())
      return Err{SqlError::unsupported(
          fmt::format("column '{}' is referenced by a foreign key in '{}'", name, ref.child_table))};
  }
  for (const sql::CheckConstraint& ck : t.checks)
    if (sql::ascii_lower(ck.sql).find(name) != std::string::npos)
      return Err{SqlError::unsupported(fmt::format("column '{}' is used in CHECK constraint '{}'", name,
                                                   ck.name ? *ck.name : std::string("<unnamed>")))};
  for (const sql::ColumnDef& other : t.columns) {
    if (other.position == pos) continue;
    std::vector<std::string> names;
    if (other.generated_expr) catalog::collect_referenced_column_names(*other.generated_expr, names);
    if (std::find(names.begin(), names.end(), name) != names.end())
      return Err{SqlError::unsupported(
          fmt::format("column '{}' is referenced by generated column '{}'", name, other.name))};
    // Another column's CHECK that reads the column would be left naming a
    // column the table no longer has, and fail every later write of a row.
    names.clear();
    if (other.check_expr) catalog::collect_referenced_column_names(*other.check_expr, names);
    if (std::find(names.begin(), names.end(), name) != names.end())
      return Err{SqlError::unsupported(fmt::format("column '{}' is used in CHECK constraint '{}'", name,
                                                   other.check_name ? *other.check_name : other.name))};
  }
  return store_and_put(txn, c, catalog::without_column(t, pos));
}

// Rewrites one stored text (and its parsed expression) when it mentions the
// column.
Result<void, SqlError> rename_in(std::optional<std::string>& text, std::optional<sql::Expr>& expr,
                                 std::string_view old_name, std::string_view new_name) {
  if (!text) return {};
  std::optional<RenamedExpr> renamed = VIDU_TRY(rename_column_in_expr(*text, old_name, new_name));
  if (!renamed) return {};
  text = std::move(renamed->sql);
  expr = std::move(renamed->expr);
  return {};
}

void rename_referred(std::vector<std::string>& referred, std::string_view old_name, std::string_view new_name) {
  for (std::string& r : referred)
    if (r == old_name) r = std::string(new_name);
}

// The table's triggers follow a renamed column: the WHEN condition in all its
// references, the body in its NEW./OLD. references only (a bare name there
// belongs to the table its statement reads), UPDATE OF lists by name. Each
// changed definition is stored again in the same transaction.
Result<void, SqlError> rename_in_triggers(storage::WriteTxn& txn, catalog::Catalog& c, const std::string& table,
                                          std::string_view old_name, std::string_view new_name) {
  auto it = c.triggers.find(table);
  if (it == c.triggers.end()) return {};
  std::vector<catalog::TriggerDefinition> renamed = it->second;
  std::vector<bool> def_changed;
  for (catalog::TriggerDefinition& def : renamed) {
    bool changed = false;
    if (def.when_sql) {
      std::optional<RenamedExpr> when = VIDU_TRY(rename_column_in_expr(*def.when_sql, old_name, new_name));
      if (when) {
        def.when_sql = std::move(when->sql);
        changed = true;
      }
    }
    if (std::optional<std::string> body = VIDU_TRY(rename_row_refs_in_body(def.body_sql, old_name, new_name))) {
      def.body_sql = std::move(*body);
      changed = true;
    }
    // The transition tables of a statement trigger carry the table's
    // columns, and which bare or qualified name of its body reads them is
    // not known here: such a body naming the column refuses the rename.
    if (def.referencing && VIDU_TRY(text_names_column(def.body_sql, old_name)))
      return Err{SqlError::unsupported(fmt::format("column '{}' is used by trigger '{}'", old_name, def.name))};
    for (sql::TriggerEvent& event : def.events)
      for (std::string& column : event.columns)
        if (sql::ascii_lower(column) == old_name) {
          column = std::string(new_name);
          changed = true;
        }
    def_changed.push_back(changed);
  }
  // Stored only once every trigger is known to allow the rename.
  bool any = false;
  for (std::size_t i = 0; i < renamed.size(); ++i) {
    if (!def_changed[i]) continue;
    VIDU_TRY(catalog::store_trigger_record(txn, renamed[i]));
    any = true;
  }
  if (any) {
    it->second = std::move(renamed);
    ++c.generation;
  }
  return {};
}

// Deferred foreign-key checks queued before a rename: the entries that were
// there stay in their order, followed by renamed copies of those that name
// the renamed column (or table), so the commit-time check finds them.
template <class Rename>
void rename_pending_checks(storage::WriteTxn& txn, Rename&& rename) {
  sql::SqlTxnState* state = sql::find_txn_state(txn);
  if (state == nullptr) return;
  std::vector<sql::PendingFkCheck>& queue = state->fk_checks;
  const std::size_t n = queue.size();
  for (std::size_t i = 0; i < n; ++i) {
    sql::PendingFkCheck copy = queue[i];
    if (rename(copy)) queue.push_back(std::move(copy));
  }
}

Result<void, SqlError> rename_column(storage::WriteTxn& txn, catalog::Catalog& c, const TableSchema& current,
                                     const sql::AlterTableOp& op) {
  const std::string old_name = sql::ascii_lower(op.old_name);
  const std::string new_name = sql::ascii_lower(op.new_name);
  const sql::ColumnDef* col = catalog::find_column(current.columns, old_name);
  if (col == nullptr) return Err{SqlError::column_not_found(op.old_name)};
  if (catalog::find_column(current.columns, new_name) != nullptr)
    return Err{SqlError::duplicate_column(op.new_name)};
  TableSchema t = current;
  t.columns[col->position].name = new_name;
  for (sql::ColumnDef& cd : t.columns) VIDU_TRY(rename_in(cd.check_sql, cd.check_expr, old_name, new_name));
  for (sql::CheckConstraint& ck : t.checks) {
    std::optional<std::string> text = ck.sql;
    std::optional<sql::Expr> expr = ck.expr;
    VIDU_TRY(rename_in(text, expr, old_name, new_name));
    ck.sql = std::move(*text);
    ck.expr = std::move(*expr);
  }
  for (sql::ColumnDef& cd : t.columns) VIDU_TRY(rename_in(cd.generated_sql, cd.generated_expr, old_name, new_name));
  // Index key expressions and partial-index predicates follow the column: left
  // on the old name, every later write would fail to compute them.
  for (sql::IndexSchema& ix : t.indexes) {
    for (sql::IndexKeyPart& part : ix.key_parts) {
      if (!part.expr) continue;
      std::optional<std::string> text = part.sql;
      VIDU_TRY(rename_in(text, part.expr, old_name, new_name));
      part.sql = std::move(*text);
    }
    VIDU_TRY(rename_in(ix.predicate_sql, ix.predicate, old_name, new_name));
  }
  const std::string self = catalog::fold_name(t.name);
  VIDU_TRY(rename_in_triggers(txn, c, self, old_name, new_name));
  for (sql::ForeignKeySchema& fk : t.foreign_keys)
    if (fk.foreign_table == self) rename_referred(fk.referred_columns, old_name, new_name);
  std::vector<std::string> children;
  for (const ReferencingKey& ref : referencing_foreign_keys(c, t.name)) {
    const std::string child = catalog::fold_name(ref.child_table);
    if (child != self && std::find(children.begin(), children.end(), child) == children.end())
      children.push_back(child);
  }
  for (const std::string& child : children) {
    TableSchema other = c.tables.find(child)->second;
    for (sql::ForeignKeySchema& fk : other.foreign_keys)
      if (fk.foreign_table == self) rename_referred(fk.referred_columns, old_name, new_name);
    VIDU_TRY(store_and_put(txn, c, std::move(other)));
  }
  VIDU_TRY(store_and_put(txn, c, std::move(t)));
  rename_pending_checks(txn, [&](sql::PendingFkCheck& check) {
    bool changed = false;
    auto rename_in_list = [&](std::vector<std::string>& names) {
      for (std::string& n : names)
        if (n == old_name) {
          n = new_name;
          changed = true;
        }
    };
    if (catalog::fold_name(check.child_table) == self) rename_in_list(check.child_columns);
    if (catalog::fold_name(check.parent_table) == self) rename_in_list(check.parent_columns);
    return changed;
  });
  return {};
}

Result<void, SqlError> rename_table(storage::WriteTxn& txn, catalog::Catalog& c, const TableSchema& current,
                                    const sql::AlterTableOp& op) {
  const std::string new_name = sql::ascii_lower(op.new_name);
  if (new_name == catalog::kSchemaTree) return Err{SqlError::unsupported("cannot rename to internal table name")};
  // A TEMP table is renamed to the internal name of its new user name, which
  // the connection formed after checking that name.
  if (!catalog::is_temp_table(c, current.name)) VIDU_TRY(catalog::check_reserved_table_name(op.new_name));
  TableSchema t = current;
  const std::string old_name = catalog::fold_name(t.name);
  if (catalog::relation_name_in_use(c, new_name) || catalog::find_view(c, new_name) != nullptr)
    return Err{SqlError::table_already_exists(op.new_name)};
  VIDU_TRY(txn.rename_table(old_name, new_name));
  for (const sql::IndexSchema& ix : t.indexes)
    VIDU_TRY(txn.rename_table(catalog::index_tree_name(old_name, ix.name), catalog::index_tree_name(new_name, ix.name)));
  std::vector<std::string> children;
  for (const ReferencingKey& ref : referencing_foreign_keys(c, old_name)) {
    const std::string child = catalog::fold_name(ref.child_table);
    if (child != old_name && std::find(children.begin(), children.end(), child) == children.end())
      children.push_back(child);
  }
  for (const std::string& child : children) {
    TableSchema other = c.tables.find(child)->second;
    for (sql::ForeignKeySchema& fk : other.foreign_keys)
      if (fk.foreign_table == old_name) fk.foreign_table = new_name;
    VIDU_TRY(store_and_put(txn, c, std::move(other)));
  }
  VIDU_TRY(catalog::delete_schema_record(txn, old_name));
  t.name = new_name;
  for (sql::ForeignKeySchema& fk : t.foreign_keys)
    if (fk.foreign_table == old_name) fk.foreign_table = new_name;
  VIDU_TRY(catalog::store_table_schema(txn, t));
  catalog::catalog_remove_table(c, old_name);
  catalog::catalog_put_table(c, std::move(t));
  rename_pending_checks(txn, [&](sql::PendingFkCheck& check) {
    bool changed = false;
    for (std::string* name : {&check.child_table, &check.parent_table})
      if (*name == old_name) {
        *name = new_name;
        changed = true;
      }
    return changed;
  });
  return {};
}

Result<void, SqlError> set_trigger_enabled(storage::WriteTxn& txn, catalog::Catalog& c, std::string_view name,
                                           bool enabled) {
  auto found = catalog::find_trigger_by_name(c, name);
  if (!found) return Err{SqlError::unsupported(fmt::format("trigger '{}' not found", name))};
  catalog::TriggerDefinition def = *found->second;
  def.enabled = enabled;
  VIDU_TRY(catalog::store_trigger_record(txn, def));
  for (auto& [table, list] : c.triggers) {
    for (catalog::TriggerDefinition& t : list) {
      if (catalog::names_equal(t.name, name)) {
        t.enabled = enabled;
        ++c.generation;
        return {};
      }
    }
  }
  return {};
}

Result<void, SqlError> set_all_triggers_enabled(storage::WriteTxn& txn, catalog::Catalog& c, std::string_view table,
                                                bool enabled) {
  auto it = c.triggers.find(catalog::fold_name(table));
  if (it == c.triggers.end() || it->second.empty()) return {};
  for (const catalog::TriggerDefinition& t : it->second) {
    catalog::TriggerDefinition def = t;
    def.enabled = enabled;
    VIDU_TRY(catalog::store_trigger_record(txn, def));
  }
  for (catalog::TriggerDefinition& t : it->second) t.enabled = enabled;
  ++c.generation;
  return {};
}

}  // namespace

Result<void, SqlError> execute_alter_table_entry(storage::WriteTxn& txn, catalog::Catalog& c,
                                                 const sql::AlterTableStmt& s) {
  VIDU_TRY(catalog::ensure_schema_tree(txn));
  return execute_alter_table(txn, c, s);
}

Result<void, SqlError> execute_alter_table(storage::WriteTxn& txn, catalog::Catalog& c, const sql::AlterTableStmt& s) {
  const std::string table = catalog::fold_name(s.table);
  if (table == catalog::kSchemaTree) return Err{SqlError::unsupported("cannot alter internal table")};
  const Kind kind = s.op.kind;
  if (looks_up_table(kind)) VIDU_TRY(refuse_matview_target(c, s.table, "ALTER"));
  if (kind == Kind::DropColumn || kind == Kind::RenameColumn || kind == Kind::RenameTable)
    VIDU_TRY(drop_persisted_ann_segment(txn, table));
  const TableSchema* found = nullptr;
  if (kind == Kind::RenameTable) {
    auto it = c.tables.find(table);
    if (it == c.tables.end()) return Err{SqlError::table_not_found(table)};
    found = &it->second;
  } else if (looks_up_table(kind)) {
    // Column changes reach a TEMP table through its user name, as every
    // other statement of the connection does.
    found = catalog::find_table(c, table);
    if (found == nullptr) return Err{SqlError::table_not_found(table)};
  }
  switch (kind) {
    case Kind::AddColumn: return add_column(txn, c, *found, s.op);
    case Kind::DropColumn: return drop_column(txn, c, *found, s.op);
    case Kind::RenameColumn: return rename_column(txn, c, *found, s.op);
    case Kind::RenameTable: return rename_table(txn, c, *found, s.op);
    case Kind::DisableTrigger: return set_trigger_enabled(txn, c, s.op.name, false);
    case Kind::EnableTrigger: return set_trigger_enabled(txn, c, s.op.name, true);
    case Kind::DisableAllTriggers: return set_all_triggers_enabled(txn, c, table, false);
    case Kind::EnableAllTriggers: return set_all_triggers_enabled(txn, c, table, true);
  }
  return {};
}

}  // namespace viduvurar::exec
