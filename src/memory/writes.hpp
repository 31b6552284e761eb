// The pieces every atom-writing path shares: validation and embedding
// outside any transaction, the pending record of atom keys a write has
// allocated, the row inserts (plain and sealed), provenance edges, the
// live-atom check of source ids, and the post-commit notice to an encrypted
// region's sealed cache.
//
// Key life of a sealed write: a fresh random key per atom, written Live to
// the atom key store (and synced) before its row is inserted; listed in
// PendingAtomKeys until COMMIT; every path that does not commit tombstones
// the listed slots (twice at most; a slot left Live anyway belongs to no row
// and is swept by the next engine open).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "memory/atoms.hpp"
#include "memory/attached_region.hpp"
#include "memory/error.hpp"
#include "memory/frame.hpp"
#include "memory/sealed_cache.hpp"
#include "sql/json/document.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::memory {

// What prepare_atom hands to the insert.
struct PreparedAtom {
  std::vector<float> embedding;
  std::string payload_text;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> expires_at;
  bool immutable = false;
};

// The atom keys a write allocated and has not committed. Released armed
// with entries, it tombstones them once through the operation guard and
// ignores the outcome.
class PendingAtomKeys {
 public:
  PendingAtomKeys(OperationGuard* guard, std::size_t capacity) : guard_(guard) { entries_.reserve(capacity); }
  PendingAtomKeys(const PendingAtomKeys&) = delete;
  PendingAtomKeys& operator=(const PendingAtomKeys&) = delete;
  ~PendingAtomKeys();

  // Records an allocated key; only inside a sealed span (the operation lock held).
  void track(std::int64_t atom_id, std::uint32_t slot, std::uint64_t generation);
  bool empty() const noexcept { return entries_.empty(); }
  void disarm() noexcept { armed_ = false; }
  // What release does, now: a still armed record with entries tombstones
  // them once more (outcome ignored); then it is disarmed. Writers call it
  // before they give up the operation lock.
  void settle() noexcept;
  // Tombstones the listed keys in one batch.
  Result<void, storage::StorageError> tombstone();

 private:
  OperationGuard* guard_;
  std::vector<storage::AtomBatchItem> entries_;
  bool armed_ = true;
};

// The write's result joined with its pending keys: success disarms; a
// failure tombstones them and returns the failure, or "{}; additionally
// failed to tombstone pending atom keys: {}".
template <class T>
Result<T, MemError> finish_pending_atom_keys(Result<T, MemError> result, PendingAtomKeys& pending) {
  if (result.ok() || pending.empty()) {
    pending.disarm();
    return result;
  }
  auto tombstoned = pending.tombstone();
  if (tombstoned.ok()) {
    pending.disarm();
    return result;
  }
  return Err{MemError::msg("{}; additionally failed to tombstone pending atom keys: {}", result.error().message(),
                           tombstoned.error().message())};
}

// The hold of one atom write, released in this order: its pending keys
// (settled), the memory write lock, the operation lock of a sealed write.
class WriteSpan {
 public:
  // `sealed`: take the memory-operation lock (the sealed span); `write_lock`:
  // take the memory write lock after it.
  WriteSpan(const std::shared_ptr<storage::Database>& db, bool sealed, bool write_lock, std::size_t capacity) {
    if (sealed) span_.emplace(db);
    if (write_lock) write_lock_.emplace(*db);
    pending_.emplace(span_ ? &*span_ : nullptr, capacity);
  }
  WriteSpan(const WriteSpan&) = delete;
  WriteSpan& operator=(const WriteSpan&) = delete;

  PendingAtomKeys& pending() { return *pending_; }
  // The operation guard of a sealed write, else null.
  OperationGuard* guard() { return span_ ? &*span_ : nullptr; }
  // The write's outcome after its transaction: a failure rolls back and
  // tombstones the keys it allocated (finish_pending_atom_keys).
  template <class T>
  Result<T, MemError> finish(Result<T, MemError> written, Connection& c) {
    if (!written.ok()) rollback_quietly(c);
    return finish_pending_atom_keys(std::move(written), *pending_);
  }
  // Gives everything up now, in the release order.
  void abandon() noexcept {
    pending_->settle();
    write_lock_.reset();
    if (span_) span_->release();
  }

 private:
  std::optional<OperationGuard> span_;
  std::optional<MemoryWriteGuard> write_lock_;
  std::optional<PendingAtomKeys> pending_;
};

// "atom importance must be finite", "atom confidence must be finite",
// "atom confidence must be between 0 and 1" (inclusive), in that order.
Result<void, MemError> validate_atom_scores(float importance, float confidence);
// The payload as compact JSON text.
std::string render_payload(const sql::JsonValue& payload);
// The payload as the parameter of a JSONB column: the JSONB bytes the
// column's coercion makes of render_payload's text, encoded straight from the
// document when that gives the same bytes (numbers in JSON's own syntax,
// UTF-8 strings and keys without U+0000, keys in order, no deeper than a
// parse accepts, every number storable), otherwise that text itself, which the coercion
// turns into JSONB or refuses with its own message as before.
sql::Value payload_param(const sql::JsonValue& payload);
// A JSON value bound for a JSONB column (a plaintext region's payload, an
// edge's evidence) must not hold an integer outside the signed 64-bit
// range: the column would keep it as a 64-bit float, changing its value.
// "{what} integer {} is outside the signed 64-bit range and cannot be
// stored exactly", naming the first such number in document order.
Result<void, MemError> check_jsonb_integers(const sql::JsonValue& value, std::string_view what);
// Refuses a text or payload text a sealed atom cannot frame.
Result<void, MemError> check_sealable(std::string_view field, std::uint64_t size);

// Validation, embedding (no lock, no transaction) and conversion of one atom.
Result<PreparedAtom, MemError> prepare_atom(const AttachedRegion& region, std::string_view name, const NewAtom& atom,
                                            const CancelTokenRef& token);
// Validation and one embedder call for every atom without a vector; one
// vector per atom, in input order.
Result<std::vector<std::vector<float>>, MemError> prepare_atom_batch(std::string_view name,
                                                                     const AttachedRegion& region,
                                                                     std::span<const NewAtom> atoms,
                                                                     const CancelTokenRef& token);
// prepare_atom_batch for atoms the caller gives up: a supplied vector is
// moved out of its atom (left empty there) rather than copied.
Result<std::vector<std::vector<float>>, MemError> prepare_owned_atom_batch(std::string_view name,
                                                                           const AttachedRegion& region,
                                                                           std::span<NewAtom> atoms,
                                                                           const CancelTokenRef& token);

// One row, inside the caller's transaction; on an encrypted region the atom
// is sealed under a fresh key recorded in `pending` first.
Result<void, MemError> insert_atom_row(Connection& c, storage::Database& db, const AttachedRegion& region,
                                       std::int64_t atom_id, const NewAtom& atom, const PreparedAtom& prepared,
                                       PendingAtomKeys& pending);
// n consecutive ids from next_atom_id (through `ids` when given) and the
// rows, in input order (one key batch with one sync on an encrypted
// region). The new ids.
Result<std::vector<std::int64_t>, MemError> insert_atom_batch(storage::Database& db, Connection& c,
                                                              const AttachedRegion& region,
                                                              std::span<const NewAtom> atoms,
                                                              std::span<const std::vector<float>> embeddings,
                                                              PendingAtomKeys& pending, const CancelTokenRef& token,
                                                              IdSequenceMemo* ids = nullptr);
// A "derived_from" edge of weight 1.0 from the new atom to each source
// (ascending); a source equal to the atom is a link cycle.
Result<void, MemError> insert_provenance_edges(Connection& c, std::int64_t atom_id,
                                               std::span<const std::int64_t> sources,
                                               const std::optional<sql::JsonValue>& evidence_ref);
// Inserts or updates one typed edge.
Result<void, MemError> upsert_edge(Connection& c, std::int64_t src, std::int64_t dst, EdgeKind kind,
                                   const std::optional<sql::JsonValue>& evidence_ref, float weight);

// Every id must be a live atom of the region ("atom {} is not live in
// region '{}'" for the first that is not).
Result<void, MemError> require_live_atoms(storage::Database& db, Connection& c, const AttachedRegion& region,
                                          std::string_view name, std::span<const std::int64_t> ids);

// The atom table's root page and its transaction in the last commit
// ("atom table '{}' is missing").
Result<AtomTableStamp, MemError> read_atom_table_stamp(storage::Database& db, std::string_view table,
                                                       const CancelTokenRef& token);

// What an inserting write reads just before its BEGIN, for its post-commit
// notice: the commit counter and the atom table's stamp (a plaintext region
// reads them only while its ranked-read slot holds an entry).
struct InsertWriteBase {
  std::uint64_t commits = 0;
  std::optional<AtomTableStamp> stamp;
};
InsertWriteBase insert_write_base(storage::Database& db, const AttachedRegion& region);
// After a committed write into the region that only inserted atoms, this
// commit the only one since `base`: an encrypted region raises sealed_epoch
// and re-stamps its loaded cache entry when it was current for the state
// before this write, otherwise empties it; a plaintext region re-stamps its
// ranked-read entry when it was stamped with the state before this write,
// marking the rows above its watermark to be read (ranked_cache.hpp), and
// otherwise leaves it to go stale.
void note_atom_insert(storage::Database& db, const AttachedRegion& region, const InsertWriteBase& base);

}  // namespace viduvurar::memory
