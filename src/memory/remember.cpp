// Remember one atom and remember a batch.
#include "memory/engine.hpp"
#include "memory/schema.hpp"
#include "memory/writes.hpp"

namespace viduvurar::memory {

// Everything that can be prepared or refused early happens before begin, which keeps the
// transaction to checks, inserts and the commit. The atom row and its provenance edges commit
// together or not at all.
Result<std::int64_t, MemError> MemoryEngine::remember(std::string_view region, NewAtom atom,
                                                      std::span<const std::int64_t> sources,
                                                      const std::optional<sql::JsonValue>& evidence_ref) {
  const std::string name = lower_name(region);
  const AttachedRegion handle = VIDU_TRY(attached_region(name));
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  CommitStamp validated_at;
  // The stamp filled in here goes to validate_region_for_write inside the transaction, tying the
  // early check to the later one. The use guard is held until the method returns.
  const storage::RegionUseGuard use = VIDU_TRY(preflight_region(name, handle, token, &validated_at));
  const PreparedAtom prepared = VIDU_TRY(prepare_atom(handle, name, atom, token));
  const std::vector<std::int64_t> sorted = sorted_unique_ids(sources);

  // A pooled connection: its catalog is loaded and its statement cache holds
  // this write's statements from the last one; it goes back to the pool only
  // with its transaction ended.
  ReadConnection c = VIDU_TRY(read_connection());
  WriteSpan span(database_, handle.encrypted(), true, 1);
  PendingAtomKeys& pending = span.pending();
  // Taken before begin because note_atom_insert needs the state from before this write to set
  // against the one after it.
  const InsertWriteBase base = insert_write_base(*database_, handle);
  VIDU_TRY(begin(*c));
  Result<std::int64_t, MemError> written = [&]() -> Result<std::int64_t, MemError> {
    VIDU_TRY(check_cancel(token));
    VIDU_TRY(validate_region_for_write(*c, handle, name, validated_at));
    // Sources are checked inside the transaction that writes the edges, and before an id is
    // reserved.
    VIDU_TRY(require_live_atoms(*database_, *c, handle, name, sorted));
    const std::int64_t id = VIDU_TRY(next_id(*c, atom_ids_, 1));
    VIDU_TRY(insert_atom_row(*c, *database_, handle, id, atom, prepared, pending));
    VIDU_TRY(insert_provenance_edges(*c, id, sorted, evidence_ref));
    VIDU_TRY(check_cancel(token));
    VIDU_TRY(commit_or_rollback(*c));
    return id;
  }();
  // The lambda returns on the first error without rolling back itself; its result and the
  // connection both pass through finish, whose answer decides what follows.
  written = span.finish(std::move(written), *c);
  if (written.ok()) {
    // Only after success: confirm turns the staged next id into one that later writes may start
    // from, and the region's highest id must not run ahead of the stored rows.
    atom_ids_.confirm(*database_);
    handle.raise_max_atom_id(*written);
    note_atom_insert(*database_, handle, base);
    return written;
  }
  span.abandon();
  // The registry entry named a region that the write no longer found, so it is dropped instead of
  // failing each later write the same way.
  if (written.error().is(MemError::Kind::RegionNotFound)) (void)detach_region(name, true, handle.region_id);
  return written;
}

Result<std::vector<std::int64_t>, MemError> MemoryEngine::remember_batch(std::string_view region,
                                                                         std::vector<NewAtom> atoms) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  // Returns before the region is looked up, so an empty batch succeeds even for an unknown name.
  // It also guarantees that back() further down has an element.
  if (atoms.empty()) return std::vector<std::int64_t>{};
  const std::string name = lower_name(region);
  const AttachedRegion handle = VIDU_TRY(attached_region(name));
  CommitStamp validated_at;
  const storage::RegionUseGuard use = VIDU_TRY(preflight_region(name, handle, token, &validated_at));
  // The batch is this call's own: its vectors are moved, not copied.
  const std::vector<std::vector<float>> embeddings =
      VIDU_TRY(prepare_owned_atom_batch(name, handle, atoms, token));

  // A pooled connection, as for a single remember: the batch's INSERT is
  // parsed once per connection, not once per batch.
  ReadConnection c = VIDU_TRY(read_connection());
  WriteSpan span(database_, handle.encrypted(), true, atoms.size());
  PendingAtomKeys& pending = span.pending();
  const InsertWriteBase base = insert_write_base(*database_, handle);
  VIDU_TRY(begin(*c));
  Result<std::vector<std::int64_t>, MemError> written = [&]() -> Result<std::vector<std::int64_t>, MemError> {
    VIDU_TRY(check_cancel(token));
    VIDU_TRY(validate_region_for_write(*c, handle, name, validated_at));
    // Passing the id memo lets the batch take its ids without reading the stored counter when the
    // memo is current.
    std::vector<std::int64_t> ids =
        VIDU_TRY(insert_atom_batch(*database_, *c, handle, atoms, embeddings, pending, token, &atom_ids_));
    VIDU_TRY(check_cancel(token));
    VIDU_TRY(commit_or_rollback(*c));
    return ids;
  }();
  written = span.finish(std::move(written), *c);
  if (written.ok()) {
    atom_ids_.confirm(*database_);
    // Relies on the ids coming back in rising order, so that the last is the highest of the batch.
    handle.raise_max_atom_id(written->back());
    note_atom_insert(*database_, handle, base);
    return written;
  }
  span.abandon();
  if (written.error().is(MemError::Kind::RegionNotFound)) (void)detach_region(name, true, handle.region_id);
  return written;
}

}  // namespace viduvurar::memory
