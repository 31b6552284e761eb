/*
 * Keeps the record of changed tables under folded names and spends it at commit. The note
 * functions fill the two sets, the snapshot functions copy them out and put them back, and the
 * commit reads them in place before clearing them.
 */
#include "sql/catalog/sql_commit.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "sql/catalog/names.hpp"
#include "sql/catalog/pending_inverted.hpp"
#include "sql/catalog/state_registry.hpp"

namespace viduvurar::catalog {

void note_table_written(Catalog& c, std::string_view table) {
  std::string storage;
  const std::string_view name = fold_name_into(table, storage);
  if (c.written_tables.find(name) != c.written_tables.end()) return;
  if (auto it = c.appended_tables.find(name); it != c.appended_tables.end()) c.appended_tables.erase(it);
  c.written_tables.emplace(name);
}

void note_table_appended(Catalog& c, std::string_view table, bool full_write, bool integer_key, bool has_min_key,
                         std::int64_t min_key, bool plain_write) {
  if (full_write) {
    note_table_written(c, table);
    return;
  }
  // Without a single INTEGER key there is no smallest key to keep, so a plain write is recorded as
  // a full one.
  if (!integer_key) {
    if (plain_write) note_table_written(c, table);
    return;
  }
  if (!has_min_key) return;
  std::string storage;
  const std::string_view name = fold_name_into(table, storage);
  if (c.written_tables.find(name) != c.written_tables.end()) return;
  auto it = c.appended_tables.find(name);
  if (it != c.appended_tables.end()) {
    // Appends with smallest keys 50 and then 20 leave 20.
    it->second = std::min(it->second, min_key);
  } else {
    c.appended_tables.emplace(std::string(name), min_key);
  }
}

void clear_written_tables(Catalog& c) {
  c.written_tables.clear();
  c.appended_tables.clear();
}

WrittenTablesSnapshot snapshot_written_tables(const Catalog& c) {
  // Between transactions both are empty: a copy of an emptied hash table
  // would still allocate its bucket array, at every autocommit statement.
  WrittenTablesSnapshot s;
  if (!c.written_tables.empty()) s.written = c.written_tables;
  if (!c.appended_tables.empty()) s.appended = c.appended_tables;
  return s;
}

// Replaces both sets whole, so names noted since the snapshot are forgotten.
void restore_written_tables(Catalog& c, WrittenTablesSnapshot s) {
  c.written_tables = std::move(s.written);
  c.appended_tables = std::move(s.appended);
}

namespace {

// Marks every recorded table of a commit that did not finish normally.
struct FailedCommitMarks {
  StateRegistry* registry;
  WriteTxnId txn;
  const NameSet* written;
  const NameMap<std::int64_t>* appended;
  bool armed = true;

  // Takes the registry lock itself. Disarming at the end keeps the destructor from marking the
  // same tables again.
  void mark() {
    auto lock = registry->lock();
    for (const std::string& name : *written) ann_mark_failed_commit(*registry, txn, name);
    for (const auto& [name, key] : *appended) ann_mark_failed_commit(*registry, txn, name);
    armed = false;
  }
  ~FailedCommitMarks() {
    if (armed) mark();
  }
};

}  // namespace

Result<std::uint64_t, sql::SqlError> commit_sql_txn(storage::WriteTxn&& txn, Catalog& c) {
  // Queued index entries must reach their trees before the storage commit, or they would not be
  // part of it.
  VIDU_TRY(flush_inverted_entries(txn));
  // The record is read in place and forgotten however the commit ends (the
  // storage commit does not read the catalog).
  struct Forget {
    Catalog& c;
    // Declared before the guard below and so destroyed after it: the guard's pointers still find
    // both sets filled if it has to mark on the way out.
    ~Forget() { clear_written_tables(c); }
  } forget{c};
  if ((c.written_tables.empty() && c.appended_tables.empty()) || !c.state_registry) {
    auto committed = txn.commit();
    if (!committed.ok()) return Err{sql::SqlError(std::move(committed).error())};
    return *committed;
  }
  const NameSet& written = c.written_tables;
  const NameMap<std::int64_t>& appended = c.appended_tables;
  StateRegistry& registry = *c.state_registry;
  const WriteTxnId id{txn.txn_id()};
  {
    auto lock = registry.lock();
    for (const std::string& name : written) ann_add_pending(registry, name, id);
    for (const auto& [name, key] : appended) ann_add_pending(registry, name, id);
  }
  FailedCommitMarks guard{&registry, id, &written, &appended};
  auto committed = txn.commit();
  if (!committed.ok()) {
    guard.mark();
    return Err{sql::SqlError(std::move(committed).error())};
  }
  // From here the commit stands, so leaving this function must no longer mark the tables as
  // failed.
  guard.armed = false;
  const CommitCounter r{*committed};
  auto lock = registry.lock();
  for (const std::string& name : written) {
    // Drops a failed-commit mark only when it came from a lower transaction id. The bump that
    // follows also removes the table's cached ANN entries.
    ann_clear_failed_commit_before(registry, name, id);
    ann_bump_dml_gen(registry, name, r);
    ann_remove_pending(registry, name, id);
  }
  for (const auto& [name, min_key] : appended) {
    // The order of the two calls matters: when an older failed mark was cleared, the append is not
    // recorded and the generation is bumped instead. Otherwise the append joins the history, and
    // the bump follows only if some cached state cannot absorb it. A state built before this
    // commit and covering keys up to 100 can absorb an append starting at 101, but not one
    // starting at 100.
    if (ann_clear_failed_commit_before(registry, name, id) || !ann_record_append(registry, name, r, min_key))
      ann_bump_dml_gen(registry, name, r);
    ann_remove_pending(registry, name, id);
  }
  return *committed;
}

}  // namespace viduvurar::catalog
