// Region drop: a whole region's atoms (in every shape table that may hold
// them), edges, similarity rows, idempotency rows and region row; on an
// encrypted region its persisted segment, content key and atom keys are
// destroyed first.
#include "memory/engine.hpp"
#include "memory/erasure.hpp"
#include "memory/marked_region.hpp"
#include "memory/schema.hpp"
#include "sql/connection/recovery_batch.hpp"

namespace viduvurar::memory {

// Works in two phases when the region row exists: first it reads the row, the table plan, the
// similarity pairs and, for an encrypted region, the key references and slot record, refusing if
// they do not fit; then it changes things. Plan and pairs feed drop_region_statements, whose list
// runs in one transaction for a plaintext region or as a recovery batch for an encrypted one. Keys
// are destroyed outside any SQL transaction begun here, so a rollback could not restore them, and
// the checks must precede that step.
Result<std::vector<std::pair<std::int64_t, std::int64_t>>, MemError> collect_int_pairs(
    const std::vector<std::vector<sql::Value>>& rows) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    const std::int64_t a = VIDU_TRY(expect_integer(row.at(0)));
    const std::int64_t b = VIDU_TRY(expect_integer(row.at(1)));
    out.emplace_back(a, b);
  }
  return out;
}

// The table list depends on the re-embed mark as well as the row, so both are read on the same
// connection; a failed read ends the drop before any change.
Result<std::vector<std::string>, MemError> MemoryEngine::drop_region_plan(Connection& c, const RegionRow& row) {
  const std::optional<ReembedMark> mark = VIDU_TRY(read_reembed_mark(c, row.id));
  return region_shape_tables(row, mark);
}

// The order matters: rows that are found through a subquery must go before the rows the subquery
// reads. With 2 pairs and 1 table the list has 2 + 2 + 3 + 2 = 9 statements.
std::vector<connection::BatchStatement> drop_region_statements(
    std::int64_t region_id, std::span<const std::string> plan,
    std::span<const std::pair<std::int64_t, std::int64_t>> pairs) {
  std::vector<connection::BatchStatement> out;
  const auto region = [&] { return std::vector<sql::Value>{sql::Value::integer(region_id)}; };
  for (const auto& [src, dst] : pairs) {
    out.push_back({"DELETE FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = 'similar_to'",
                   {sql::Value::integer(src), sql::Value::integer(dst)}});
  }
  // Finds its rows through the policies, so it has to run before the next statement deletes them.
  out.push_back({"DELETE FROM memory_similarity_edges WHERE src_id IN (SELECT src_id FROM memory_similarity_policies "
                 "WHERE region_id = $1)",
                 region()});
  out.push_back({"DELETE FROM memory_similarity_policies WHERE region_id = $1", region()});
  for (const std::string& t : plan) {
    out.push_back({fmt::format("DELETE FROM memory_similarity_edges WHERE src_id IN (SELECT id FROM {0} WHERE "
                               "region_id = $1) OR dst_id IN (SELECT id FROM {0} WHERE region_id = $1)",
                               t),
                   region()});
    out.push_back({fmt::format("DELETE FROM memory_edges WHERE src_id IN (SELECT id FROM {0} WHERE region_id = $1) OR "
                               "dst_id IN (SELECT id FROM {0} WHERE region_id = $1)",
                               t),
                   region()});
    // Both edge deletes above select ids from this table; with the atoms gone first they would
    // match nothing and leave the edges behind.
    out.push_back({fmt::format("DELETE FROM {} WHERE region_id = $1", t), region()});
  }
  out.push_back({"DELETE FROM memory_idempotency WHERE region_id = $1", region()});
  out.push_back({"DELETE FROM memory_regions WHERE id = $1", region()});
  return out;
}

Result<void, MemError> MemoryEngine::drop_region(std::string_view region) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  const std::string name = lower_name(region);
  OperationGuard guard(database_);
  MemoryWriteGuard write_lock(*database_);
  ConnectionPtr c;
  const auto notify = [&](std::int64_t region_id) {
    std::vector<storage::ListenerResult> results =
        database_->notify_region_listeners(static_cast<std::uint64_t>(region_id));
    auto borrow = guard.pending().borrow();
    borrow.append(std::move(results));
  };
  Result<void, MemError> dropped = [&]() -> Result<void, MemError> {
    c = VIDU_TRY(open_connection(database_));
    const std::optional<RegionRow> row = VIDU_TRY(find_region_row(*c, name));
    // A missing row counts as success, so dropping twice is harmless to the caller. A handle still
    // registered under the name is detached, and listeners are told its id.
    if (!row) {
      VIDU_TRY(check_cancel(token));
      if (std::shared_ptr<DetachedRegion> detached = detach_region(name, false, 0)) {
        const std::int64_t id = detached->region_id;
        guard.defer(std::move(detached));
        notify(id);
      }
      return {};
    }
    if (database_->region_in_use(static_cast<std::uint64_t>(row->id))) {
      return Err{MemError(storage::StorageError::region_in_use(static_cast<std::uint64_t>(row->id)))};
    }
    const std::vector<std::string> plan = VIDU_TRY(drop_region_plan(*c, *row));
    const sql::Value param = sql::Value::integer(row->id);
    // Read now because the statements remove both joined tables' rows, after which nothing would
    // tell which similar_to edges came from this region's policies.
    QueryResult pair_rows = VIDU_TRY(query(*c,
                                           "SELECT e.src_id, e.dst_id FROM memory_similarity_edges e JOIN "
                                           "memory_similarity_policies p ON p.src_id = e.src_id WHERE p.region_id = $1",
                                           {&param, 1}));
    const auto pairs = VIDU_TRY(collect_int_pairs(pair_rows.rows));
    const std::vector<connection::BatchStatement> statements = drop_region_statements(row->id, plan, pairs);

    std::vector<AtomKeyRef> keys;
    bool forget_region_key = false;
    if (row->encrypted) {
      for (const std::string& t : plan) {
        // A planned table that the schema does not have holds no atoms, so it adds no key
        // references.
        if (!c->table_schema(t)) continue;
        QueryResult rows =
            VIDU_TRY(query(*c, fmt::format("SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1", t), {&param, 1}));
        for (const auto& r : rows.rows) {
          const std::int64_t id = VIDU_TRY(expect_integer(r.at(0)));
          keys.push_back(VIDU_TRY(decode_atom_key_ref(id, r.at(1), r.at(2))));
        }
      }
      if (!row->rsk_slot) {
        return Err{MemError::msg(
            "encrypted region '{}' has no key slot; refusing to delete its rows without destroying a key", name)};
      }
      if (!row->rsk_gen) {
        return Err{MemError::msg("encrypted region '{}' has no key generation; refusing to destroy it", name)};
      }
      auto record = database_->read_region_slot(*row->rsk_slot);
      if (!record.ok()) return Err{MemError(std::move(record).error())};
      // A tombstoned slot does not block the drop; forget_region_key is still called for it. A
      // live slot owned by this region must also match the row's generation. In the remaining
      // cases the flag stays false and the slot is left alone.
      if (record->state == storage::SlotState::Tombstone) {
        forget_region_key = true;
      } else if (record->state == storage::SlotState::Live && record->owner == static_cast<std::uint64_t>(row->id)) {
        if (record->generation != *row->rsk_gen) {
          return Err{MemError::msg("encrypted region '{}' key generation is stale; refusing to destroy rows", name)};
        }
        forget_region_key = true;
      }
      secure_zero(record->wrapped_key.data(), record->wrapped_key.size());
      std::vector<std::uint64_t> atom_ids;
      for (const AtomKeyRef& k : keys) atom_ids.push_back(k.atom_id);
      // One atom in use refuses the whole drop while its keys and rows are still intact.
      if (auto free = database_->check_atoms_not_in_use(atom_ids); !free.ok()) return Err{MemError(free.error())};
    }
    // This function's last look at the token: past it, keys may already be destroyed, so a cancel
    // here must not stop the drop halfway.
    VIDU_TRY(check_cancel(token));

    if (row->encrypted) {
      VIDU_TRY(discard_sealed_ann_segment(*database_, *c, row->id, plan.front(), guard));
      if (forget_region_key) {
        auto forgotten = database_->forget_region_key(guard.pending(), *row->rsk_slot,
                                                      static_cast<std::uint64_t>(row->id), *row->rsk_gen);
        if (!forgotten.ok()) return Err{MemError(std::move(forgotten).error())};
      }
    }
    // Deferred because releasing the handle may release the embedder, which must not happen under
    // the write lock.
    guard.defer(detach_region(name, true, row->id));
    notify(row->id);
    if (row->encrypted) {
      // Runs before the rows are deleted, since the key references came from those rows; an error
      // here leaves the rows in place.
      VIDU_TRY(destroy_atom_keys(guard, keys));
      connection::ExclusiveUse use(*c);
      auto done = connection::execute_recovery_statement(*c, statements);
      if (!done.ok()) return Err{MemError(std::move(done).error())};
      return {};
    }
    VIDU_TRY(begin(*c));
    for (const connection::BatchStatement& s : statements) {
      // The first failing statement rolls back the ones before it, so a plaintext region's rows go
      // together or stay together.
      auto r = execute(*c, s.sql, s.parameters);
      if (!r.ok()) {
        rollback_quietly(*c);
        return Err{std::move(r).error()};
      }
    }
    return commit_or_rollback(*c);
  }();
  // The lambda's returns all arrive here, success or error, so the locks go first, then the
  // connection, and the guard with its deferred handle and pending listener results last.
  write_lock.release();
  c.reset();
  guard.release();
  return dropped;
}

}  // namespace viduvurar::memory
