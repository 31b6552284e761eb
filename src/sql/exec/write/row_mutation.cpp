/*
 * Applies a prepared UPDATE or DELETE row by row, together with its index maintenance, triggers
 * and foreign-key actions. An explicit stack of work items takes the place of recursion: a task
 * writes one row, the tables referencing that row are handled next, each cascade running as a task
 * of its own, and only then does the row finish with its AFTER triggers and RETURNING. Index
 * entries of deleted rows may wait in a shared queue, which has to be flushed before code that
 * relies on exact index trees. NO ACTION references are only collected during the run; the caller
 * passes them to enforce_foreign_keys_for_change afterwards.
 */
#include "sql/exec/write/row_mutation.hpp"

#include <memory>
#include <variant>

#include "sql/catalog/constraint_indexes.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/catalog/sql_commit.hpp"
#include "sql/encoding/key.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/triggers/triggers.hpp"
#include "sql/exec/index/index_entries.hpp"
#include "sql/exec/write/foreign_keys.hpp"
#include "sql/exec/write/index_deletion_queue.hpp"
#include "sql/exec/write/record_cells.hpp"
#include "sql/plan/decode_plans.hpp"

namespace viduvurar::exec {

namespace {

// The largest encoded primary key, in bytes, that an UPDATE may produce: 2048 passes, 2049 is
// refused before the row or its index entries are touched.
constexpr std::size_t kMaxKey = 2048;

using TaskPtr = std::unique_ptr<MutationTask>;

struct BatchItem {
  TaskPtr task;
};
// A row already written, waiting for the foreign-key work stacked above it. It owns the task
// meanwhile, so the task cannot start another row before this one is finished.
struct RowInFlight {
  TaskPtr task;
  KeyedChange change;
  // The values a DELETE chose the row with, when a cascade of an earlier row
  // of the statement changed it before the DELETE reached it: RETURNING
  // lists these, as the statement found the row.
  std::optional<Row> chosen;
};
// A written row whose referencing tables are still to be visited. next indexes the list from
// fk_child_tables, which is built again on every visit, so that list must keep its order during a
// run.
struct ParentChange {
  sql::ByteBuffer key;
  Row old_values;
  std::optional<Row> new_values;
  std::shared_ptr<const sql::TableSchema> parent;
  std::size_t next = 0;
};
using WorkItem = std::variant<BatchItem, RowInFlight, ParentChange>;

// Both SET modes count as an update, so a cascade that assigns columns in a child row looks for
// that table's UPDATE triggers.
sql::TriggerEvent::Kind event_of(const MutationTask& t) {
  return t.mode == MutationSpec::Mode::Delete ? sql::TriggerEvent::Kind::Delete : sql::TriggerEvent::Kind::Update;
}

catalog::TriggerEventRequest request_of(const MutationTask& t) {
  return catalog::TriggerEventRequest{event_of(t), t.assigned_columns};
}

Row key_values_of(const sql::TableSchema& table, std::span<const sql::Value> row) {
  Row out;
  out.reserve(table.primary_key.size());
  for (std::uint16_t p : table.primary_key) out.push_back(row[p]);
  return out;
}

sql::ByteBuffer encode_key(const Row& key_values) {
  sql::ByteBuffer key;
  for (const sql::Value& v : key_values) sql::encode_key_value(v, key);
  return key;
}

// One of the row's own foreign keys, through the INSERT side's check (a
// deferred key is queued for the commit).
Result<void, sql::SqlError> check_own_foreign_key(storage::WriteTxn& txn, const catalog::Catalog& catalog,
                                                  const sql::TableSchema& table, const sql::ForeignKeySchema& fk,
                                                  std::span<const sql::Value> row) {
  const insert::FkProbe probe = insert::prepare_foreign_key(catalog, table, fk);
  sql::ByteBuffer key;
  return insert::check_row_foreign_key(txn, probe, row, key, txn.cancel());
}

bool names_any(const std::vector<std::string>& assigned, std::string_view column) {
  for (const std::string& a : assigned)
    if (catalog::names_equal(a, column)) return true;
  return false;
}

// Holds the state of one statement: the work stack, the deletion queue shared by all its tasks,
// and the result. Ownership of a task passes between BatchItem and RowInFlight through the stack,
// so at any moment a task has one holder.
class Engine {
 public:
  Engine(storage::WriteTxn& txn, catalog::Catalog& catalog, std::vector<DeferredFkCheck>& deferred,
         const SetRowBinder* binder)
      : txn_(txn), catalog_(catalog), deferred_(deferred), binder_(binder) {}

  // The last item pushed runs first, so a cascade and everything below it completes before the row
  // that caused it. Long cascade chains grow the work vector and not the call stack. Cancellation
  // is tested once per item.
  Result<MutationResult, sql::SqlError> run(MutationTask task) {
    work_.push_back(BatchItem{std::make_unique<MutationTask>(std::move(task))});
    while (!work_.empty()) {
      if (is_cancelled(txn_.cancel())) return Err{sql::SqlError::interrupted()};
      WorkItem item = std::move(work_.back());
      work_.pop_back();
      if (auto* b = std::get_if<BatchItem>(&item)) VIDU_TRY(batch(std::move(b->task)));
      else if (auto* r = std::get_if<RowInFlight>(&item)) VIDU_TRY(row_in_flight(std::move(*r)));
      else VIDU_TRY(parent_change(std::move(std::get<ParentChange>(item))));
    }
    // Entries still queued are removed before the result is returned, so that the deferred NO
    // ACTION checks do not meet entries of deleted rows.
    VIDU_TRY(queued_.flush(txn_));
    if (!result_) return Err{sql::SqlError::unsupported("row mutation did not complete")};
    return std::move(*result_);
  }

 private:
  const CancelToken* cancel() const { return txn_.cancel().get(); }

  // A DELETE's rows leave their index entries to the queue unless triggers
  // run per row of the table (they would flush it at every row).
  static bool queues_index_entries(const MutationTask& t) noexcept {
    return t.mode == MutationSpec::Mode::Delete && !t.has_row_triggers && !t.has_transition_triggers;
  }
  // Before something reads or writes index trees of any table: a trigger,
  // a row update and its checks.
  Result<void, sql::SqlError> flush_queue() {
    if (queued_.empty()) return {};
    return queued_.flush(txn_);
  }
  // A probe of a child's foreign-key index may meet entries of child rows
  // deleted earlier in the run whose removal is still queued. Where the
  // probe's hits are rows to change, such a hit finds no row and is passed
  // over, as if its entry were gone; a NO ACTION reference is checked after
  // the run, on flushed trees. RESTRICT refuses on any hit, and the
  // clearing of the child table counts entries: before those the child's
  // entries are flushed.
  Result<void, sql::SqlError> flush_for_restrict_children_of(std::string_view table, bool update) {
    if (queued_.empty()) return {};
    for (const FkChild& ch : fk_child_tables(catalog_, table))
      if (fk_action_for(*ch.fk, update) == FkAction::Restrict && queued_.holds(ch.table)) return queued_.flush(txn_);
    return {};
  }

  // Takes one pending row, writes it and stacks its follow-up work; the task comes back to the
  // stack for the next row through row_in_flight. The order matters: refresh the row, run BEFORE
  // triggers, check constraints and references, and only then write.
  Result<void, sql::SqlError> batch(TaskPtr task) {
    MutationTask& t = *task;
    const sql::TableSchema& table = *t.table;
    if (t.next_pending >= t.pending.size()) return end_batch(std::move(task));
    KeyedChange change = std::move(t.pending[t.next_pending++]);
    std::optional<Row> chosen;

    if (t.needs_full_processing) {
      // The pending values were read before the run began, and an earlier row's cascade or trigger
      // may have changed or removed the row since. Writing from the old copy would undo such a
      // change and look for index entries that no longer match.
      auto stored = VIDU_TRY(txn_.get(table.name, change.key));
      if (!stored) {
        // A row of a DELETE that a cascade of an earlier row removed first:
        // deleted by the statement all the same, so counted and returned with
        // its values as the statement chose it.
        if (t.mode == MutationSpec::Mode::Delete) {
          ++t.removed_by_cascade;
          if (t.returning && t.statement_rows) t.applied.push_back(std::move(change));
        }
        work_.push_back(BatchItem{std::move(task)});
        return {};
      }
      Row current = VIDU_TRY(plan::decode_row_values(table, *t.scope, change.key, *stored, cancel()));
      bool same = current.size() == change.old_values.size();
      for (std::size_t i = 0; same && i < current.size(); ++i)
        same = values_identical(current[i], change.old_values[i]);
      if (!same) {
        if (t.mode == MutationSpec::Mode::Delete && t.returning && t.statement_rows)
          chosen = std::move(change.old_values);
        change.old_values = std::move(current);
        VIDU_TRY(recompute(t, change));
      }
    }

    if (t.has_row_triggers && has_row_trigger(catalog_, table.name, sql::TriggerTiming::Before, request_of(t))) {
      VIDU_TRY(flush_queue());
      // The stored bytes are compared on both sides of the triggers. new_values was computed from
      // the row as it stood before them, so a change made by a trigger would be overwritten
      // without notice.
      auto before = VIDU_TRY(txn_.get(table.name, change.key));
      const Row old_copy = change.old_values;
      std::optional<Row> new_copy = change.new_values;
      VIDU_TRY(fire_triggers(txn_, catalog_, table.name, sql::TriggerTiming::Before, request_of(t), &old_copy,
                             new_copy ? &*new_copy : nullptr, table.columns));
      auto after = VIDU_TRY(txn_.get(table.name, change.key));
      if (!before || !after || *before != *after)
        return Err{sql::SqlError::unsupported("a BEFORE trigger cannot modify or delete the row being processed")};
    }

    const Row old_key_values = key_values_of(table, change.old_values);
    if (change.new_values) {
      VIDU_TRY(flush_queue());
      const Row& nv = *change.new_values;
      VIDU_TRY(check_constraints(table, *t.scope, nv, cancel()));
      bool key_changed = false;
      for (std::uint16_t p : table.primary_key) key_changed |= !values_identical(change.old_values[p], nv[p]);
      for (const sql::ForeignKeySchema& fk : table.foreign_keys) {
        // A foreign key is checked again if the primary key changed, one of its columns changed,
        // or SET names one of its columns, even when the value stays the same. Other keys are
        // skipped, which saves a probe per row.
        bool touch = key_changed;
        for (std::size_t i = 0; !touch && i < fk.columns.size(); ++i) {
          const std::uint16_t c = fk.columns[i];
          touch = !values_identical(change.old_values[c], nv[c]) || names_any(t.assigned_columns, table.columns[c].name);
        }
        if (touch) VIDU_TRY(check_own_foreign_key(txn_, catalog_, table, fk, nv));
      }
    }
    if (t.has_referencing_tables) {
      VIDU_TRY(flush_for_restrict_children_of(table.name, change.new_values.has_value()));
      // Runs before the write, while the old row and its index entries are still in place, so a
      // refused change has not touched this row.
      VIDU_TRY(restrict_precheck(txn_, catalog_, table, change.key, change.old_values,
                                 change.new_values ? &*change.new_values : nullptr));
    }

    if (change.new_values) {
      VIDU_TRY(write_update(t, change, old_key_values));
    } else if (queues_index_entries(t)) {
      VIDU_TRY(queued_.gather(txn_, table, t.index_exprs.get(), change.old_values, old_key_values, txn_.cancel()));
      VIDU_TRY(txn_.delete_key(table.name, change.key));
    } else {
      VIDU_TRY(remove_index_entries(txn_, table, t.index_exprs.get(), change.old_values, old_key_values, txn_.cancel()));
      VIDU_TRY(txn_.delete_key(table.name, change.key));
    }
    // Counts rows written by this task. row_in_flight uses counter - 1 as the position of the row
    // just written.
    ++t.counter;
    const bool referenced = t.has_referencing_tables;
    ParentChange pc;
    if (referenced) pc = ParentChange{change.key, change.old_values, change.new_values, t.table, 0};
    // ParentChange goes on top of RowInFlight, so cascades finish before AFTER triggers and
    // RETURNING see the row.
    work_.push_back(RowInFlight{std::move(task), std::move(change), std::move(chosen)});
    if (referenced) work_.push_back(std::move(pc));
    return {};
  }

  // Computes the new values again from the row as it is now stored. For SET n = n + 1 planned when
  // n was 1, an earlier cascade that set n to 5 makes the result 6, not 2. A DELETE has no new
  // values to refresh.
  Result<void, sql::SqlError> recompute(const MutationTask& t, KeyedChange& change) {
    switch (t.mode) {
      case MutationSpec::Mode::Delete: return {};
      case MutationSpec::Mode::FixedSet:
        change.new_values = VIDU_TRY(apply_assignments(*t.table, *t.scope, t.set_list, change.old_values, t.params, cancel()));
        return {};
      case MutationSpec::Mode::PerRowSet:
        // A list that depends on the row must be bound again by the binder, which is used only for
        // the statement's own rows. Reusing the earlier list would apply subquery results computed
        // for the old values.
        if (binder_ && *binder_ && t.statement_rows) {
          const std::vector<sql::Assignment> list = VIDU_TRY((*binder_)(txn_, change.old_values));
          change.new_values = VIDU_TRY(apply_assignments(*t.table, *t.scope, list, change.old_values, t.params, cancel()));
          return {};
        }
        return Err{sql::SqlError::unsupported(
            "SET subqueries that read the row, for a row a cascade or trigger changed earlier in the same UPDATE")};
    }
    return {};
  }

  // Encodes and measures the new key and record first, so an oversized row fails before any write.
  // Old index entries are then removed, the row is stored, and new entries are added; the flags
  // leave out indexes the change does not affect.
  Result<void, sql::SqlError> write_update(const MutationTask& t, KeyedChange& change, const Row& old_key_values) {
    const sql::TableSchema& table = *t.table;
    const Row& nv = *change.new_values;
    const Row new_key_values = key_values_of(table, nv);
    const sql::ByteBuffer new_key = encode_key(new_key_values);
    if (new_key.size() > kMaxKey) return Err{sql::SqlError::key_too_large(new_key.size(), kMaxKey)};
    sql::ByteBuffer record;
    std::vector<sql::Value> cells;
    encode_stored_record(table, nv, cells, record);
    if (record.size() > kMaxUpdatedRecord) return Err{sql::SqlError::row_too_large(record.size(), kMaxUpdatedRecord)};
    const bool key_changed = new_key != change.key;
    std::vector<IndexUpdateDecision> flags;
    VIDU_ASSERT(t.index_columns != nullptr, "an UPDATE's task knows the columns of its indexes");
    VIDU_TRY(index_update_decisions(table, *t.index_columns, t.index_exprs.get(), change.old_values, nv, key_changed,
                                    txn_.cancel(), flags));
    for (std::size_t i = 0; i < table.indexes.size(); ++i)
      if (flags[i].remove_old)
        VIDU_TRY(delete_index_entries(txn_, table, table.indexes[i], t.index_exprs.get(), change.old_values,
                                      old_key_values, txn_.cancel()));
    // A new key means a new place in the table tree, so the old row has to be deleted; with the
    // same key the insert below replaces it.
    if (key_changed) VIDU_TRY(txn_.delete_key(table.name, change.key));
    const bool fresh = VIDU_TRY(txn_.insert(table.name, new_key, record, true));
    // An unchanged key is expected to be present already. For a changed key, finding one there
    // means that another row holds it.
    if (key_changed && !fresh) return Err{sql::SqlError::duplicate_key()};
    for (std::size_t i = 0; i < table.indexes.size(); ++i)
      if (flags[i].insert_new)
        VIDU_TRY(insert_index_entry(txn_, table, table.indexes[i], t.index_exprs.get(), nv, new_key_values, txn_.cancel()));
    return {};
  }

  Result<void, sql::SqlError> row_in_flight(RowInFlight r) {
    MutationTask& t = *r.task;
    const sql::TableSchema& table = *t.table;
    // A cascade can come back to this table, as with a self-reference, and alter the row after it
    // was written. It is read again under its new key, but only if a trigger, a transition table
    // or RETURNING will look at it. If no row is found there, the values computed earlier are
    // kept.
    if (t.has_referencing_tables && (t.has_row_triggers || t.returning || t.has_transition_triggers) &&
        r.change.new_values) {
      const sql::ByteBuffer key = encode_key(key_values_of(table, *r.change.new_values));
      if (auto stored = VIDU_TRY(txn_.get(table.name, key)))
        r.change.new_values = VIDU_TRY(plan::decode_row_values(table, *t.scope, key, *stored, cancel()));
    }
    if (t.has_transition_triggers) {
      const std::size_t at = t.counter - 1;
      if (at < t.old_transition_rows.size()) t.old_transition_rows[at] = r.change.old_values;
      if (r.change.new_values && at < t.new_transition_rows.size()) t.new_transition_rows[at] = *r.change.new_values;
    }
    if (t.has_row_triggers && has_row_trigger(catalog_, table.name, sql::TriggerTiming::After, request_of(t))) {
      VIDU_TRY(flush_queue());
      const Row old_copy = r.change.old_values;
      std::optional<Row> new_copy = r.change.new_values;
      VIDU_TRY(fire_triggers(txn_, catalog_, table.name, sql::TriggerTiming::After, request_of(t), &old_copy,
                             new_copy ? &*new_copy : nullptr, table.columns));
    }
    if (t.returning && t.statement_rows) {
      // This comes after the triggers, which must see the values actually deleted, while RETURNING
      // lists those the statement chose.
      if (r.chosen) r.change.old_values = std::move(*r.chosen);
      t.applied.push_back(std::move(r.change));
    }
    work_.push_back(BatchItem{std::move(r.task)});
    return {};
  }

  Result<void, sql::SqlError> end_batch(TaskPtr task) {
    MutationTask& t = *task;
    if (t.has_transition_triggers) {
      VIDU_TRY(flush_queue());
      // Rows that were gone when their turn came do not advance counter. With three pending rows,
      // the second removed by a cascade, the third is written to position 1 and the lists are cut
      // to two, so no row that was passed over reaches the triggers.
      t.old_transition_rows.resize(std::min<std::size_t>(t.old_transition_rows.size(), t.counter));
      t.new_transition_rows.resize(std::min<std::size_t>(t.new_transition_rows.size(), t.counter));
      VIDU_TRY(build_transition_tables(txn_, catalog_, t.table->name, sql::TriggerTiming::After, request_of(t),
                                       t.table->columns, t.old_transition_rows, t.new_transition_rows));
    }
    // Only the statement's own task sets the result; cascaded tasks just end. A DELETE of three
    // rows where a cascade took one reports 2 + 1 = 3.
    if (t.statement_rows) result_ = MutationResult{std::move(t.applied), t.counter + t.removed_by_cascade};
    return {};
  }

  // Handles one referencing table per visit. The item goes back on the stack with next advanced
  // before any cascade is pushed, so the child task runs above it and the following child table is
  // looked at only when that task is done.
  Result<void, sql::SqlError> parent_change(ParentChange item) {
    const std::vector<FkChild> children = fk_child_tables(catalog_, item.parent->name);
    if (item.next >= children.size()) return {};
    const FkChild entry = children[item.next];
    const sql::ForeignKeySchema fk = *entry.fk;
    const std::shared_ptr<const sql::TableSchema> parent = item.parent;
    // What is needed later is copied out here, because item is moved onto the stack below.
    const sql::ByteBuffer parent_key = item.key;
    const Row old_values = item.old_values;
    const std::optional<Row> new_values = item.new_values;
    ++item.next;
    work_.push_back(std::move(item));

    const Row* nv = new_values ? &*new_values : nullptr;
    // An update that leaves the referenced columns alone cannot orphan a child row. Returning here
    // skips just this foreign key, as the item for the next one is already stacked.
    if (!VIDU_TRY(referenced_key_changed(*parent, fk, old_values, nv))) return {};
    const sql::TableSchema* found = catalog::find_stored_table(catalog_, entry.table);
    if (!found) return Err{sql::SqlError::table_not_found(entry.table)};
    const sql::TableSchema child = *found;
    const FkAction action = fk_action_for(fk, nv != nullptr);
    // A shortcut for deletes that need nothing from the child rows themselves. With a single
    // index, no tables referencing the child and no DELETE triggers, the hits alone name both
    // trees' keys, so rows need not be fetched or decoded.
    const bool clears = action == FkAction::Cascade && !nv && child.indexes.size() == 1 &&
                        fk_child_tables(catalog_, child.name).empty() &&
                        !has_before_after_trigger(catalog_, child.name, sql::TriggerEvent::Kind::Delete, std::nullopt);
    if ((action == FkAction::Restrict || clears) && queued_.holds(child.name)) VIDU_TRY(queued_.flush(txn_));
    const catalog::FkColumnKey key = VIDU_TRY(catalog::resolve_fk_column_positions(*parent, fk));
    const sql::IndexSchema* index = VIDU_TRY(fk_backing_index(child, fk, key));
    // The probe uses the old values, since child rows still hold the key the parent had before the
    // change.
    const sql::ByteBuffer probe = VIDU_TRY(referenced_key_bytes(*parent, fk, old_values));
    std::vector<IndexHit> hits;
    VIDU_TRY(enforce_foreign_key(txn_, child, *index, key.collations, probe, hits));
    if (hits.empty()) return {};

    switch (action) {
      case FkAction::NoAction:
        // The reference may yet be repaired by a later row of the statement, for example one that
        // takes over the same key, so it is recorded and not refused here.
        deferred_.push_back(DeferredFkCheck{key, probe, child.name, fk});
        return {};
      case FkAction::Restrict: return Err{referenced_by(parent->name, child.name)};
      default: break;
    }
    if (clears) {
      catalog::note_table_written(catalog_, child.name);
      const std::string tree = catalog::index_tree_name(child.name, index->name);
      // If the table as a whole cannot be cleared, the loop below removes each hit's index entry
      // and row one by one.
      if (VIDU_TRY(try_clear_referencing_table(txn_, child, index->unique, tree, hits))) return {};
      for (const IndexHit& hit : hits) {
        if (is_cancelled(txn_.cancel())) return Err{sql::SqlError::interrupted()};
        VIDU_TRY(txn_.delete_key(tree, hit.entry_key));
        VIDU_TRY(txn_.delete_key(child.name, hit.row_key));
      }
      return {};
    }
    std::vector<KeyedRow> rows = VIDU_TRY(fetch_rows_by_key(txn_, child, hits));
    // Only hits of queued entries: no child row is left to change.
    if (rows.empty()) return {};
    MutationSpec spec;
    // Only a cascaded DELETE removes child rows. Every other action left at this point, including
    // a cascade of a changed key, becomes one SET list shared by all the hit rows.
    if (action == FkAction::Cascade && !nv) {
      spec.mode = MutationSpec::Mode::Delete;
    } else {
      spec.mode = MutationSpec::Mode::FixedSet;
      spec.set_list = VIDU_TRY(cascade_assignments(child, fk, action, *parent, nv));
    }
    MutationTask cascade =
        VIDU_TRY(prepare_mutation_task(txn_, catalog_, child, std::move(spec), false, std::move(rows), false));
    // The child rows run as an ordinary task, so their own constraints, triggers and referencing
    // tables are handled by the same steps, to any depth.
    work_.push_back(BatchItem{std::make_unique<MutationTask>(std::move(cascade))});
    return {};
  }

  storage::WriteTxn& txn_;
  catalog::Catalog& catalog_;
  std::vector<DeferredFkCheck>& deferred_;
  const SetRowBinder* binder_;
  std::vector<WorkItem> work_;
  std::optional<MutationResult> result_;
  IndexDeletionQueue queued_;
};

}  // namespace

Result<MutationResult, sql::SqlError> apply_row_mutation(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                         MutationTask task, std::vector<DeferredFkCheck>& deferred,
                                                         const SetRowBinder* binder) {
  Engine engine(txn, catalog, deferred, binder);
  return engine.run(std::move(task));
}

// Must run after apply_row_mutation has returned, as it judges the final state. For each recorded
// key it finds the child rows that still hold it and checks their foreign key as an INSERT would.
// Rows since deleted or pointed elsewhere give no hit, and a parent row that has the key again
// satisfies the check.
Result<void, sql::SqlError> enforce_foreign_keys_for_change(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                            std::vector<DeferredFkCheck> deferred) {
  for (const DeferredFkCheck& d : deferred) {
    const sql::TableSchema* child = catalog::find_stored_table(catalog, d.child);
    if (!child) return Err{sql::SqlError::table_not_found(d.child)};
    const sql::IndexSchema* index = VIDU_TRY(fk_backing_index(*child, d.fk, d.key_columns));
    std::vector<IndexHit> hits;
    VIDU_TRY(enforce_foreign_key(txn, *child, *index, d.key_columns.collations, d.key, hits));
    for (const KeyedRow& r : VIDU_TRY(fetch_rows_by_key(txn, *child, hits)))
      VIDU_TRY(check_own_foreign_key(txn, catalog, *child, d.fk, r.row));
  }
  return {};
}

}  // namespace viduvurar::exec
