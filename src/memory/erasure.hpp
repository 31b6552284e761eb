// Erasure: what forgetting atoms does and returns, and the building blocks
// every path that deletes atoms shares (forget, forget with dependents,
// keyed replacement, region drop, the model-free forget, the open-time
// recovery, eviction).
//
// Order on an encrypted region: the region's persisted sealed segment is
// discarded, the atoms' keys are destroyed in one key-store batch (each slot
// Live -> Tombstone at generation + 1, synced and read back), then the rows
// go in one write transaction that ignores cancellation:
//   1 DELETE FROM memory_idempotency WHERE atom_id IN (SELECT id FROM {t} WHERE region_id = $1 AND id IN ({ids}))
//   2 DELETE FROM memory_similarity_policies WHERE src_id IN (...)          (optional)
//   3 DELETE FROM memory_similarity_edges WHERE src_id IN (...) OR dst_id IN (...)  (optional)
//   4 DELETE FROM memory_edges WHERE src_id IN (...) OR dst_id IN (...)
//   5 DELETE FROM {t} WHERE region_id = $1 AND id IN ({ids})
// A failure between keys and rows leaves rows whose keys are gone: reads
// skip them, verify says key_erased, and the next engine open deletes them.
//
// A persisted sealed segment of region R: the named table
// "__annseg_r{R}__{table}" (chunk count at key 0, chunks at keys 1..n) and
// three memory_meta rows "annseg_slot:R", "annseg_gen:R", "annseg_id:R"
// naming the atom key slot, generation and owner (segment id) of its key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "memory/error.hpp"
#include "memory/frame.hpp"
#include "memory/sealed_atom.hpp"
#include "storage/db/database.hpp"

namespace viduvurar::memory {

inline constexpr std::string_view kScopeCaveat =
    "Cryptographic erasure destroys the per-atom AES-256 key (AES-KW / RFC 3394 wrapped); the sealed ciphertext "
    "becomes computationally unrecoverable (NIST SP 800-88 cryptographic erase). This is logical-copy destruction, "
    "not physical-media destruction: storage wear-leveling may retain stale physical copies, and any external "
    "backup, replica, or escrowed key is out of scope. Plaintext regions are logically deleted only, not "
    "cryptographically erased.";

// One destroyed atom key.
struct SlotErasure {
  std::uint32_t slot = 0;
  std::int64_t atom_id = 0;
  std::uint64_t old_gen = 0;
  std::uint64_t new_gen = 0;
  bool operator==(const SlotErasure&) const = default;
};

// What a forget returns.
struct ErasureReceipt {
  std::vector<SlotErasure> slots_erased;
  std::vector<std::int64_t> immutable_skipped;
  std::string algorithm;
  std::string scope_caveat;
  std::uint64_t rows_deleted = 0;
  std::uint64_t erased_count = 0;
  std::uint32_t wrapped_key_size = 0;
  bool cryptographic_erasure = false;
  bool fsync = false;
  bool readback_confirmed = false;

  // The receipt of a region (its encryption fields) for what was done.
  static ErasureReceipt of(bool encrypted, std::uint64_t rows_deleted, std::vector<SlotErasure> erased,
                           std::vector<std::int64_t> immutable_skipped);
};

// The key rows (id, key_slot, key_gen) of the region's atoms among the ids,
// one primary-key lookup per id in ascending id order, in one snapshot.
Result<std::vector<AtomKeyRef>, MemError> read_atom_key_rows(Connection& c, std::int64_t region_id,
                                                             std::string_view table, std::string_view id_list);
// One key-store batch; one erasure per slot this call turned into a Tombstone.
Result<std::vector<SlotErasure>, MemError> destroy_atom_keys(OperationGuard& guard, std::span<const AtomKeyRef> keys);
// The erasure statements, in order.
std::vector<std::string> build_erasure_deletes(std::string_view table, std::string_view id_list, bool policies,
                                               bool similarity_edges);
// The erasure deletes as one uncancellable write transaction of their own;
// the atom rows deleted. The region's atoms among the ids are looked up by
// id first; the rows pointing at them and the atom rows go by statements
// whose IN lists bind those ids (128 at a time), each probing
// its key or index, so no other row of the region is read. (An id-list text
// this store did not write runs the statements above as they stand.)
Result<std::uint64_t, MemError> run_delete_batch(Connection& c, std::int64_t region_id, std::string_view table,
                                                 std::string_view id_list, bool policies, bool similarity_edges);
// The same deletes inside the caller's transaction.
Result<std::uint64_t, MemError> execute_in_transaction(Connection& c, std::int64_t region_id, std::string_view table,
                                                       std::string_view id_list, bool policies, bool similarity_edges);
// BEGIN, the statements with both similarity statements, COMMIT.
Result<std::uint64_t, MemError> delete_plaintext_atoms(Connection& c, std::int64_t region_id, std::string_view table,
                                                       std::string_view id_list);

// The sealed erasure of the atoms of `id_list`: their key rows read, atoms
// held by a callback refused (AtomInUse), the token tested (the last point
// where cancellation is honoured), the persisted segment discarded, the keys
// destroyed, the rows deleted in one uncancellable batch.
Result<std::pair<std::uint64_t, std::vector<SlotErasure>>, MemError> erase_sealed_atoms(
    storage::Database& db, Connection& c, std::int64_t region_id, std::string_view table, std::string_view id_list,
    OperationGuard& guard, const CancelTokenRef& token, bool policies, bool similarity_edges);

// The immutable filter of a forget: the ids left once the region's immutable
// atoms among them are removed (order and repeats kept), and those atoms,
// ascending. Each id is looked up on its own, in one snapshot.
struct ImmutableSplit {
  std::vector<std::int64_t> remaining;
  std::vector<std::int64_t> skipped;
};
Result<ImmutableSplit, MemError> split_immutable(Connection& c, std::int64_t region_id, std::string_view table,
                                                 std::span<const std::int64_t> ids, const CancelTokenRef& token);

// ---- persisted sealed segments ----------------------------------------------
struct AnnsegRecord {
  std::uint32_t slot = 0;
  std::uint64_t generation = 0;
  std::int64_t segment_id = 0;
};
// "__annseg_r{}__{}".
std::string annseg_name(std::int64_t region_id, std::string_view table);
// The region and table of a canonical segment name, else none.
std::optional<std::pair<std::int64_t, std::string>> parse_annseg_name(std::string_view name);
// The region's segment record, none unless all three rows hold integers.
Result<std::optional<AnnsegRecord>, MemError> read_annseg_meta(Connection& c, std::int64_t region_id);
// Drops the named table in a write transaction of its own (a missing table is done).
Result<void, MemError> delete_annseg_segment(storage::Database& db, std::string_view name);
// Deletes the record's three rows as one batch.
Result<void, MemError> delete_annseg_meta(Connection& c, std::int64_t region_id);
// Whether a sealed shape table holds a row with this id.
Result<bool, MemError> sealed_id_has_row(Connection& c, std::int64_t id);
// Retires the region's persisted segment: its key tombstoned (unless an atom
// row owns the slot), its table dropped, its record deleted. Nothing without
// a complete record.
Result<void, MemError> discard_sealed_ann_segment(storage::Database& db, Connection& c, std::int64_t region_id,
                                                  std::string_view table, OperationGuard& guard);
enum class AnnsegObject : std::uint8_t { Absent, Incomplete, Complete };
// Whether the named segment table exists with its count and every chunk.
Result<AnnsegObject, MemError> probe_annseg_object(storage::Database& db, std::string_view name);

}  // namespace viduvurar::memory
