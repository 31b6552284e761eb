// Keyed remember if absent: an atom stored once per idempotency key. A
// read-only probe answers exact replays before anything is embedded; the
// lookup inside the write transaction decides.
#include "memory/engine.hpp"
#include "memory/idempotency.hpp"
#include "memory/schema.hpp"
#include "memory/writes.hpp"

namespace viduvurar::memory {

namespace {

// A probe of one or more bindings in a read-only transaction: per entry the
// replayed id, or none when the key is not bound; a conflict fails.
Result<std::vector<std::optional<std::int64_t>>, MemError> probe_bindings(
    MemoryEngine& engine, Connection& c, const AttachedRegion& handle, std::string_view name,
    std::span<const KeyedDigests> digests, const CancelTokenRef& token) {
  // Outside the lambda on purpose: if BEGIN fails there is no transaction to roll back.
  VIDU_TRY(execute(c, "BEGIN READ ONLY"));
  // VIDU_TRY returns from the lambda, not the function, so failures in it, including a conflict or
  // a cancel, reach the one rollback below.
  Result<std::vector<std::optional<std::int64_t>>, MemError> probed =
      [&]() -> Result<std::vector<std::optional<std::int64_t>>, MemError> {
    VIDU_TRY(check_cancel(token));
    // Checked inside the transaction, so the region row and the bindings are read from the same
    // snapshot.
    VIDU_TRY(engine.validate_region(c, handle, name, false));
    std::vector<std::optional<std::int64_t>> out;
    for (const KeyedDigests& d : digests) {
      VIDU_TRY(check_cancel(token));
      const std::optional<Binding> bound =
          VIDU_TRY(lookup_idempotency_binding(*engine.database(), c, handle, d.kind, d.key_mac, false));
      if (!bound) {
        out.emplace_back();
        continue;
      }
      // Same key but a different request. One such entry fails the whole probe, even if others are
      // replays.
      if (bound->request_mac != d.request_mac) return Err{MemError::idempotency_conflict(bound->atom_id)};
      out.emplace_back(bound->atom_id);
    }
    VIDU_TRY(check_cancel(token));
    VIDU_TRY(commit(c));
    return out;
  }();
  if (!probed.ok()) rollback_quietly(c);
  return probed;
}

// The bound id of an entry inside the write transaction (a stale row is
// deleted), or none when it must be inserted; a conflict fails.
Result<std::optional<std::int64_t>, MemError> decide_binding(storage::Database& db, Connection& c,
                                                             const AttachedRegion& handle, const KeyedDigests& d) {
  // Unlike the probe, this runs in the write transaction and may delete, so the insert that
  // follows finds no stale row for the key.
  const std::optional<Binding> bound = VIDU_TRY(lookup_idempotency_binding(db, c, handle, d.kind, d.key_mac, true));
  if (!bound) return std::optional<std::int64_t>{};
  if (bound->request_mac != d.request_mac) return Err{MemError::idempotency_conflict(bound->atom_id)};
  return std::optional<std::int64_t>(bound->atom_id);
}

}  // namespace

// Works in three stages: a read-only probe that can answer a replay, preparation of the atom with
// no transaction open, then a write transaction that looks the key up again. The second lookup is
// needed because another caller may bind the key while this one prepares.
Result<RememberOutcome, MemError> MemoryEngine::remember_if_absent_keyed(
    std::string_view region, NewAtom atom, std::span<const std::int64_t> provenance,
    const std::optional<sql::JsonValue>& evidence_ref, std::string_view key) {
  if (key.empty()) return Err{MemError::message("empty idempotency key")};
  const std::string name = lower_name(region);
  const AttachedRegion handle = VIDU_TRY(attached_region(name));
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  // Held until the function returns, so the region use covers the probe, the preparation and the
  // write.
  const storage::RegionUseGuard use = VIDU_TRY(preflight_region(name, handle, token));
  VIDU_TRY(validate_atom_scores(atom.importance, atom.confidence));
  if (atom.embedding) VIDU_TRY(check_embedding(name, handle.dim, *atom.embedding, "passage"));
  // The request digest depends on the order of the list; after sorting, {3, 1, 3} and {1, 3} count
  // as the same request.
  const std::vector<std::int64_t> sorted = sorted_unique_ids(provenance);
  KeyedDigests digests;
  digests.kind = atom.kind;
  digests.key_mac = idempotency_key_mac(digest_key(handle), atom.kind, key);
  {
    std::string payload = render_payload(atom.payload);
    digests.request_mac =
        idempotency_request_mac(digest_key(handle), digests.key_mac, atom, payload, sorted, evidence_ref);
    wipe(payload);
  }
  ConnectionPtr c = VIDU_TRY(open_connection(database_));
  {
    // An encrypted region's probe runs under an operation guard that ends with this block, before
    // the atom is prepared.
    std::optional<OperationGuard> probe_span;
    if (handle.encrypted()) probe_span.emplace(database_);
    const std::vector<std::optional<std::int64_t>> probed =
        VIDU_TRY(probe_bindings(*this, *c, handle, name, {&digests, 1}, token));
    if (probed.front()) return RememberOutcome{*probed.front(), false};
  }

  const PreparedAtom prepared = VIDU_TRY(prepare_atom(handle, name, atom, token));
  WriteSpan span(database_, handle.encrypted(), true, 1);
  PendingAtomKeys& pending = span.pending();
  // Captured before the transaction begins and handed to note_atom_insert once the insert has been
  // committed.
  const InsertWriteBase base = insert_write_base(*database_, handle);
  VIDU_TRY(begin(*c));
  Result<RememberOutcome, MemError> written = [&]() -> Result<RememberOutcome, MemError> {
    VIDU_TRY(check_cancel(token));
    // The earlier checks saw an older state; the region may have been dropped or re-embedded
    // during preparation.
    VIDU_TRY(validate_region(*c, handle, name, false));
    if (const std::optional<std::int64_t> bound = VIDU_TRY(decide_binding(*database_, *c, handle, digests))) {
      VIDU_TRY(check_cancel(token));
      VIDU_TRY(commit_or_rollback(*c));
      return RememberOutcome{*bound, false};
    }
    // Comes after the replay check, so a replay still succeeds when its source atoms have since
    // gone; a new atom needs them live.
    VIDU_TRY(require_live_atoms(*database_, *c, handle, name, sorted));
    const std::int64_t id = VIDU_TRY(next_id(*c, "next_atom_id", 1));
    // The binding, the atom row and its provenance edges share one transaction, so a key is not
    // left bound to an atom that was never stored.
    VIDU_TRY(insert_idempotency_binding(*c, handle.region_id, digests.kind, digests.key_mac, digests.request_mac, id));
    VIDU_TRY(insert_atom_row(*c, *database_, handle, id, atom, prepared, pending));
    VIDU_TRY(insert_provenance_edges(*c, id, sorted, evidence_ref));
    VIDU_TRY(check_cancel(token));
    VIDU_TRY(commit_or_rollback(*c));
    return RememberOutcome{id, true};
  }();
  // Takes the result and the connection and returns the result that counts; what follows must use
  // this value, not the lambda's.
  written = span.finish(std::move(written), *c);
  if (written.ok()) {
    // Done for a replay too, since the returned id exists either way; the insert is noted just for
    // a new atom.
    handle.raise_max_atom_id(written->id);
    if (written->inserted) note_atom_insert(*database_, handle, base);
    return written;
  }
  span.abandon();
  // The region_id test inside detach_region spares a newer region attached under this name.
  if (written.error().is(MemError::Kind::RegionNotFound)) (void)detach_region(name, true, handle.region_id);
  return written;
}

// Follows the single form, with one probe and one write transaction for the whole batch, so a
// conflict in one entry stores none of them. Outcomes come back in input order.
Result<std::vector<RememberOutcome>, MemError> MemoryEngine::remember_if_absent_keyed_batch(
    std::string_view region, std::vector<std::pair<NewAtom, std::string>> entries) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  // Tested before the region is looked up, so an empty batch succeeds even for an unknown name.
  if (entries.empty()) return std::vector<RememberOutcome>{};
  const std::string name = lower_name(region);
  const AttachedRegion handle = VIDU_TRY(attached_region(name));
  std::vector<NewAtom> atoms;
  std::vector<std::string> keys;
  atoms.reserve(entries.size());
  keys.reserve(entries.size());
  // The entries are split into parallel lists; index i in atoms, keys, digests and embeddings
  // means the same entry from here on.
  for (auto& [atom, key] : entries) {
    atoms.push_back(std::move(atom));
    keys.push_back(std::move(key));
  }
  VIDU_TRY(check_batch_keys(keys));
  const storage::RegionUseGuard use = VIDU_TRY(preflight_region(name, handle, token));
  for (const NewAtom& atom : atoms) {
    VIDU_TRY(validate_atom_scores(atom.importance, atom.confidence));
    if (atom.embedding) VIDU_TRY(check_embedding(name, handle.dim, *atom.embedding, "passage"));
  }
  const std::vector<KeyedDigests> digests = batch_idempotency_digests(digest_key(handle), atoms, keys);
  ConnectionPtr c = VIDU_TRY(open_connection(database_));
  {
    std::optional<OperationGuard> probe_span;
    if (handle.encrypted()) probe_span.emplace(database_);
    const std::vector<std::optional<std::int64_t>> probed =
        VIDU_TRY(probe_bindings(*this, *c, handle, name, digests, token));
    // The shortcut needs all entries bound. With two of three bound, the batch goes on and
    // prepares all three, and the write transaction sorts out which one is new.
    if (std::all_of(probed.begin(), probed.end(), [](const auto& p) { return p.has_value(); })) {
      std::vector<RememberOutcome> replays;
      for (const auto& p : probed) replays.push_back({*p, false});
      return replays;
    }
  }

  const std::vector<std::vector<float>> embeddings = VIDU_TRY(prepare_atom_batch(name, handle, atoms, token));
  WriteSpan span(database_, handle.encrypted(), true, atoms.size());
  PendingAtomKeys& pending = span.pending();
  const InsertWriteBase base = insert_write_base(*database_, handle);
  VIDU_TRY(begin(*c));
  Result<std::vector<RememberOutcome>, MemError> written = [&]() -> Result<std::vector<RememberOutcome>, MemError> {
    VIDU_TRY(check_cancel(token));
    VIDU_TRY(validate_region(*c, handle, name, false));
    std::vector<std::optional<std::int64_t>> replayed(atoms.size());
    std::vector<NewAtom> fresh;
    std::vector<std::vector<float>> fresh_vectors;
    // Maps a position among the new atoms back to its input position. If entry 1 of three is
    // bound, this holds {0, 2}, and ids[1] belongs to outcome 2.
    std::vector<std::size_t> fresh_index;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      VIDU_TRY(check_cancel(token));
      replayed[i] = VIDU_TRY(decide_binding(*database_, *c, handle, digests[i]));
      if (!replayed[i]) {
        fresh_index.push_back(i);
        // Leaves atoms[i] moved from; later code uses atoms for its size, and the digests were
        // computed beforehand.
        fresh.push_back(std::move(atoms[i]));
        fresh_vectors.push_back(embeddings[i]);
      }
    }
    const std::vector<std::int64_t> ids =
        VIDU_TRY(insert_atom_batch(*database_, *c, handle, fresh, fresh_vectors, pending, token));
    std::vector<RememberOutcome> outcomes(atoms.size());
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      if (replayed[i]) outcomes[i] = {*replayed[i], false};
    }
    for (std::size_t k = 0; k < fresh_index.size(); ++k) {
      VIDU_TRY(check_cancel(token));
      const KeyedDigests& d = digests[fresh_index[k]];
      // Here the bindings follow the atom rows, because insert_atom_batch hands out the ids; the
      // shared transaction still makes both appear together.
      VIDU_TRY(insert_idempotency_binding(*c, handle.region_id, d.kind, d.key_mac, d.request_mac, ids[k]));
      outcomes[fresh_index[k]] = {ids[k], true};
    }
    VIDU_TRY(check_cancel(token));
    VIDU_TRY(commit_or_rollback(*c));
    return outcomes;
  }();
  written = span.finish(std::move(written), *c);
  if (written.ok()) {
    std::optional<std::int64_t> max_inserted;
    for (const RememberOutcome& o : *written) {
      // Replayed ids are left out: outcomes 7 (replayed), 12 and 13 (new) give 13. If all entries
      // turned out to be replays, it stays empty and no insert is noted.
      if (o.inserted) max_inserted = std::max(max_inserted.value_or(o.id), o.id);
    }
    if (max_inserted) {
      handle.raise_max_atom_id(*max_inserted);
      note_atom_insert(*database_, handle, base);
    }
    return written;
  }
  // A failed batch ends like a failed single call: the span is abandoned, and the handle is
  // detached if the region itself was not found.
  span.abandon();
  if (written.error().is(MemError::Kind::RegionNotFound)) (void)detach_region(name, true, handle.region_id);
  return written;
}

}  // namespace viduvurar::memory
