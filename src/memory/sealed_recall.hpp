// Sealed recall: ranking windows of an encrypted region's atoms through its
// sealed nearest-neighbour cache, and the status of that cache.
//
// A window is searched in the cached index under the recall's kind filter
// (breadth max(4 window, 128)); atoms newer than the index (ids above its
// max id) are opened and scored exactly. Window order: entries with a
// distance first, by ascending distance (equal ones keep their order), then
// those without (cosine with an all-zero vector) by ascending id.
//
// Obtaining a usable entry (memory-operation lock held by the caller):
// under the slot's read lock an entry fresh for (sealed_epoch, stamp) and
// within the gap bound serves at once; otherwise, under the write lock, a
// persisted segment that passes every check is loaded, else the region is
// rebuilt from a full scan (a refused segment is removed first, with the
// slot lock released). A build that sees the atom table change fails with
// "atom table '{}' changed while its sealed ANN cache was built; retry
// recall" and keeps what the slot held.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "memory/engine.hpp"
#include "memory/recall_query.hpp"
#include "memory/sealed_index.hpp"
#include "memory/sealed_scan.hpp"

namespace viduvurar::memory {

struct RankedId {
  std::int64_t id = 0;
  std::optional<float> distance;
};

struct RankedWindow {
  std::vector<RankedId> entries;
  std::optional<AtomTableStamp> ranked_against;  // absent: the region had no entry (no atoms)
};

// One opened row of load_sealed_rows; plaintext zeroed when released.
struct OpenedSealedRow {
  WipedFloatVector vector;
  std::string kind;
  SecretText text;
  sql::JsonValue payload;
  std::int64_t id = 0;
  AtomKeyRef key;  // the row's key_slot and key_gen
  std::int64_t created_at = 0;
  float importance = 0.0f;
  float confidence = 0.0f;
  bool immutable = false;
  std::optional<std::int64_t> expires_at;
  OpenedSealedRow() = default;
  OpenedSealedRow(OpenedSealedRow&&) noexcept = default;
  OpenedSealedRow& operator=(OpenedSealedRow&&) noexcept = default;
  ~OpenedSealedRow() {
    wipe(kind);
    wipe(text);
    wipe_json(payload);
  }
};

// The region's rows with usable keys, opened, ascending by id (above
// `after` when given); none when the connection does not know the table.
Result<std::vector<OpenedSealedRow>, MemError> load_sealed_rows(Connection& c, storage::Database& db,
                                                                const SecretKey32& atom_wrap_key,
                                                                std::string_view table, std::int64_t region_id,
                                                                std::optional<std::int64_t> after,
                                                                const CancelTokenRef& token);

// At most `window` ranked ids of the entry's index plus the exact tail.
Result<std::vector<RankedId>, MemError> search_sealed_window(const SealedIndexEntry& entry,
                                                             std::span<const float> query,
                                                             std::span<const std::string> kinds,
                                                             std::uint64_t window, Connection& c,
                                                             storage::Database& db, const AttachedRegion& region,
                                                             std::int64_t max_atom_id, const CancelTokenRef& token);

// The stable window order.
int window_rank_order(const RankedId& a, const RankedId& b) noexcept;

// The atom table's stamp in the last commit ("atom table '{}' is missing").
Result<AtomTableStamp, MemError> sealed_table_stamp(storage::Database& db, const AttachedRegion& region,
                                                    const CancelTokenRef& token);

// What a sealed read is served against: the sealed epoch and the handle's
// largest atom id, read before the atom table's stamp (rank_sealed_window's
// order).
struct SealedReadPoint {
  std::uint64_t epoch = 0;
  std::int64_t max_atom_id = 0;
  AtomTableStamp stamp;
};
Result<SealedReadPoint, MemError> sealed_read_point(storage::Database& db, const AttachedRegion& region,
                                                   const CancelTokenRef& token);
// Makes the slot hold an entry usable at `at` (see the header comment:
// kept, loaded from the persisted segment, or rebuilt from a full scan). A
// caller reads the slot afterwards under its read lock and checks what it
// finds: another thread may have replaced it meanwhile.
Result<void, MemError> settle_sealed_entry(MemoryEngine& engine, const AttachedRegion& region, Connection& c,
                                           OperationGuard& guard, const SealedReadPoint& at,
                                           const CancelTokenRef& token);

// Ranks one window (see the header comment).
Result<RankedWindow, MemError> rank_sealed_window(MemoryEngine& engine, const AttachedRegion& region, Connection& c,
                                                  OperationGuard& guard, std::span<const float> query_vector,
                                                  const RecallQuery& query, std::uint64_t window,
                                                  const CancelTokenRef& token);

// The slot's entry as an index entry (null when empty).
const SealedIndexEntry* entry_of(const SealedAnnCache& cache) noexcept;

// What a loaded persisted segment yields, or why it was refused.
struct SegmentLoadOutcome {
  enum class Kind : std::uint8_t { Loaded, Refused, Absent };
  Kind kind = Kind::Absent;
  std::unique_ptr<SealedIndexEntry> entry;
  std::string refusal;
};
// Loads the region's persisted sealed segment for (e0, s2) under the slot's
// write lock, proving it intact, live, current and built under today's
// configuration (sealed_segment.hpp).
Result<SegmentLoadOutcome, MemError> load_sealed_segment(const AttachedRegion& region, Connection& c,
                                                         storage::Database& db, std::uint64_t e0,
                                                         const AtomTableStamp& s2, const CancelTokenRef& token);
// Retires a refused segment (its key tombstoned, table and record removed).
Result<void, MemError> discard_refused_segment(storage::Database& db, Connection& c, const AttachedRegion& region,
                                               OperationGuard& guard);

}  // namespace viduvurar::memory
