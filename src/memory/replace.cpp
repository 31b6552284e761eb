// Keyed replacement: an atom stored as the sole occupant of its idempotency
// key; the atom the key named before is deleted with everything on it in the
// same transaction (and, on an encrypted region, its key destroyed right
// after the commit). Replacers of one database wait for each other on the
// memory write lock.
#include <map>

#include "memory/engine.hpp"
#include "memory/erasure.hpp"
#include "memory/idempotency.hpp"
#include "memory/writes.hpp"

namespace viduvurar::memory {

namespace {

// Refuses to supersede an atom an external callback holds; replays pass.
Result<void, MemError> check_replacement_not_in_use(storage::Database& db, Connection& c, std::int64_t region_id,
                                                    std::span<const KeyedDigests> digests) {
  // With no atom held there is nothing to refuse, and the query is skipped.
  const std::vector<std::uint64_t> held = db.atom_uses_snapshot();
  if (held.empty()) return {};
  std::vector<std::int64_t> ids;
  for (std::uint64_t id : held) {
    // Stored ids are signed. A larger value would turn negative in the cast and match no row, so
    // the call fails instead of missing a held atom.
    if (id > static_cast<std::uint64_t>(INT64_MAX)) return Err{MemError::msg("reserved atom id {} is out of range", id)};
    ids.push_back(static_cast<std::int64_t>(id));
  }
  std::map<std::pair<std::string, std::string>, std::string> requests;
  for (const KeyedDigests& d : digests) requests[{d.kind, d.key_mac}] = d.request_mac;
  const sql::Value param = sql::Value::integer(region_id);
  // Starts from the held atoms, not from the batch's keys, so only bindings that could block the
  // call are read.
  QueryResult rows = VIDU_TRY(query(c,
                                    fmt::format("SELECT kind, key_mac, request_mac, atom_id FROM memory_idempotency "
                                                "WHERE region_id = $1 AND atom_id IN ({})",
                                                format_id_list(ids)),
                                    {&param, 1}));
  for (const auto& row : rows.rows) {
    const std::string kind = VIDU_TRY(expect_text(row.at(0)));
    const std::string key_mac = VIDU_TRY(expect_text(row.at(1)));
    auto it = requests.find({kind, key_mac});
    // The atom is held, but its key is not in this batch, so nothing here would replace it.
    if (it == requests.end()) continue;
    const std::string request_mac = VIDU_TRY(expect_text(row.at(2)));
    // The same request under the same key is a replay: the atom stays, and being held does not
    // matter.
    if (request_mac == it->second) continue;
    const std::int64_t atom = VIDU_TRY(expect_integer(row.at(3)));
    if (atom < 0) return Err{MemError::message("reserved atom id is out of range")};
    const std::uint64_t one[] = {static_cast<std::uint64_t>(atom)};
    // The first list was a snapshot; the database is asked again about this one atom, so its
    // present state decides.
    if (auto free = db.check_atoms_not_in_use(one); !free.ok()) return Err{MemError(free.error())};
  }
  return {};
}

}  // namespace

// A batch of one, so single and batched replacement follow the same rules.
Result<RememberOutcome, MemError> MemoryEngine::remember_replacing_keyed(std::string_view region, NewAtom atom,
                                                                         std::string key) {
  std::vector<std::pair<NewAtom, std::string>> one;
  one.emplace_back(std::move(atom), std::move(key));
  std::vector<RememberOutcome> outcomes = VIDU_TRY(remember_replacing_keyed_batch(region, std::move(one)));
  if (outcomes.empty()) return Err{MemError::message("keyed replace returned no outcome")};
  return outcomes.back();
}

// Sorts the entries into replays, which get back the atom they already have, and writes, which
// insert an atom and delete the one their key named before. Outcomes keep the order of the
// entries; the flag in each is true for a write and false for a replay.
Result<std::vector<RememberOutcome>, MemError> MemoryEngine::remember_replacing_keyed_batch(
    std::string_view region, std::vector<std::pair<NewAtom, std::string>> entries) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  if (entries.empty()) return std::vector<RememberOutcome>{};
  const std::string name = lower_name(region);
  const AttachedRegion handle = VIDU_TRY(attached_region(name));
  std::vector<NewAtom> atoms;
  std::vector<std::string> keys;
  for (auto& [atom, key] : entries) {
    atoms.push_back(std::move(atom));
    keys.push_back(std::move(key));
  }
  VIDU_TRY(check_batch_keys(keys));
  const storage::RegionUseGuard use = VIDU_TRY(preflight_region(name, handle, token));
  std::vector<std::vector<float>> vectors = VIDU_TRY(prepare_atom_batch(name, handle, atoms, token));
  // Must come before the atoms are moved into the insert list below. From here on atoms, vectors,
  // digests, bindings and outcomes share one index per entry.
  const std::vector<KeyedDigests> digests = batch_idempotency_digests(digest_key(handle), atoms, keys);
  ConnectionPtr c = VIDU_TRY(open_connection(database_));
  WriteSpan span(database_, handle.encrypted(), true, atoms.size());
  InsertWriteBase base;
  std::vector<RememberOutcome> outcomes(atoms.size());
  std::vector<AtomKeyRef> superseded_keys;
  bool superseded_any = false;

  Result<void, MemError> replaced = [&]() -> Result<void, MemError> {
    VIDU_TRY(check_cancel(token));
    if (handle.encrypted()) {
      // Comes before the discard, so a refused call leaves the sealed segment in place.
      VIDU_TRY(check_replacement_not_in_use(*database_, *c, handle.region_id, digests));
      VIDU_TRY(discard_sealed_ann_segment(*database_, *c, handle.region_id, handle.table(), *span.guard()));
    }
    // Taken after the discard above, so the base already includes what that step changed.
    base = insert_write_base(*database_, handle);
    VIDU_TRY(begin(*c));
    Result<void, MemError> body = [&]() -> Result<void, MemError> {
      VIDU_TRY(check_cancel(token));
      VIDU_TRY(validate_region(*c, handle, name, false));
      // All bindings are read before the first write, so an entry does not see what another one in
      // the batch stores. This works only if the keys within a batch are distinct.
      std::vector<std::optional<Binding>> bindings;
      for (const KeyedDigests& d : digests) {
        VIDU_TRY(check_cancel(token));
        bindings.push_back(VIDU_TRY(lookup_idempotency_binding(*database_, *c, handle, d.kind, d.key_mac, true)));
      }
      std::vector<bool> resolved(atoms.size(), false);
      std::vector<std::size_t> writes;
      for (std::size_t i = 0; i < atoms.size(); ++i) {
        VIDU_TRY(check_cancel(token));
        // Equal digests mean that this key already stands for this very request, so the stored id
        // is returned and nothing is written for the entry.
        if (bindings[i] && bindings[i]->request_mac == digests[i].request_mac) {
          outcomes[i] = {bindings[i]->atom_id, false};
          resolved[i] = true;
        } else {
          writes.push_back(i);
        }
      }
      std::vector<NewAtom> fresh;
      std::vector<std::vector<float>> fresh_vectors;
      // Closes the gaps left by replays. With three entries and the second a replay, writes is {0,
      // 2}, fresh holds atoms 0 and 2, and ids[1] therefore belongs to outcomes[2]; the loop below
      // maps back through writes[k].
      for (std::size_t i : writes) {
        fresh.push_back(std::move(atoms[i]));
        fresh_vectors.push_back(std::move(vectors[i]));
      }
      const std::vector<std::int64_t> ids =
          VIDU_TRY(insert_atom_batch(*database_, *c, handle, fresh, fresh_vectors, span.pending(), token));
      std::vector<std::int64_t> superseded;
      for (std::size_t k = 0; k < writes.size(); ++k) {
        VIDU_TRY(check_cancel(token));
        const std::size_t i = writes[k];
        const KeyedDigests& d = digests[i];
        if (bindings[i]) {
          // The existing row is pointed at the new atom instead of being deleted and inserted. If
          // the key named atom 12 and the new one is 40, the row changes from 12 to 40 and 12
          // joins the superseded list. By the time 12 is deleted, this row no longer refers to it.
          const sql::Value params[] = {sql::Value::integer(handle.region_id), sql::Value::text(d.kind),
                                       sql::Value::text(d.key_mac), sql::Value::text(d.request_mac),
                                       sql::Value::integer(ids[k])};
          VIDU_TRY(execute(*c,
                           "UPDATE memory_idempotency SET request_mac = $4, atom_id = $5 WHERE region_id = $1 AND "
                           "kind = $2 AND key_mac = $3",
                           params));
          superseded.push_back(bindings[i]->atom_id);
        } else {
          VIDU_TRY(insert_idempotency_binding(*c, handle.region_id, d.kind, d.key_mac, d.request_mac, ids[k]));
        }
        outcomes[i] = {ids[k], true};
        resolved[i] = true;
      }
      if (!superseded.empty()) {
        superseded_any = true;
        const std::string list = join_ids(superseded, ", ");
        if (handle.encrypted()) {
          // The key references must be read now: they are stored with the atoms, and the delete
          // below removes those rows.
          superseded_keys = VIDU_TRY(read_atom_key_rows(*c, handle.region_id, handle.table(), list));
        }
        VIDU_TRY(execute_in_transaction(*c, handle.region_id, handle.table(), list, true, true));
      }
      for (bool r : resolved) VIDU_ASSERT(r, "every entry is replayed or written");
      VIDU_TRY(check_cancel(token));
      return commit_or_rollback(*c);
    }();
    return span.finish(std::move(body), *c);
  }();
  // Reached for failures before, during and at the end of the transaction alike, since they all
  // leave through the outer lambda.
  if (!replaced.ok()) {
    span.abandon();
    if (replaced.error().is(MemError::Kind::RegionNotFound)) (void)detach_region(name, true, handle.region_id);
    return Err{std::move(replaced).error()};
  }
  if (handle.encrypted() && !superseded_keys.empty()) {
    // Waits for the commit because a destroyed key cannot be rolled back: had the transaction
    // failed, the old atoms would still be stored and would need their keys.
    VIDU_TRY(destroy_atom_keys(*span.guard(), superseded_keys));
  }
  std::int64_t max_id = 0;
  for (const RememberOutcome& o : outcomes) max_id = std::max(max_id, o.id);
  handle.raise_max_atom_id(max_id);
  // Superseding forgets atoms: the caches are not told of it as an insert.
  const bool inserted_only = handle.encrypted() ? superseded_keys.empty() : !superseded_any;
  // A batch of replays and new keys counts as a plain insert. Once an atom was superseded, the
  // cached entry may still contain it, so the cache is emptied and what it held is passed to the
  // guard.
  if (inserted_only) {
    note_atom_insert(*database_, handle, base);
  } else if (std::unique_ptr<SealedAnnEntry> dropped = handle.sealed_ann_cache->take()) {
    span.guard()->defer(std::shared_ptr<SealedAnnEntry>(std::move(dropped)));
  }
  return outcomes;
}

}  // namespace viduvurar::memory
