// The sealed nearest-neighbour cache: obtaining a usable entry, building one
// from a scan, and the status query.
#include <fmt/format.h>

#include "memory/sealed_recall.hpp"
#include "memory/writes.hpp"
#include "sql/catalog/state_registry.hpp"
#include "sql/exec/ann/ann_cache.hpp"

namespace viduvurar::memory {

namespace {

// The position of `embedding` in a plaintext shape table.
constexpr std::uint64_t kEmbeddingColumn = 3;

// The entry of a full scan, built under the slot's write lock (held by the
// caller); none for a region without rows.
Result<std::unique_ptr<SealedIndexEntry>, MemError> build_sealed_entry(storage::Database& db, Connection& c,
                                                                       const AttachedRegion& region,
                                                                       std::optional<std::string> refusal,
                                                                       const CancelTokenRef& token) {
  // The epoch is read before the scan, so if it advances while rows are being loaded, the entry
  // carries the older value and a later comparison shows it to be out of date.
  const std::uint64_t e1 = db.sealed_epoch().load(std::memory_order_acquire);
  // This stamp is compared with a second one taken after the build; only if both are equal do the
  // scanned rows describe a single state of the table.
  const AtomTableStamp s3 = VIDU_TRY(sealed_table_stamp(db, region, token));
  std::vector<OpenedSealedRow> rows = VIDU_TRY(load_sealed_rows(c, db, *region.content_key->atom_wrap_key,
                                                                region.table(), region.region_id, std::nullopt, token));
  if (rows.empty()) return std::unique_ptr<SealedIndexEntry>{};
  KindDictionary kinds;
  std::unordered_map<std::int64_t, AtomMetadata> metadata;
  std::unordered_set<std::int64_t> zero_ids;
  std::vector<vector::AnnRow> index_rows;
  index_rows.reserve(rows.size());
  const bool cosine = region.metric == Metric::Cosine;
  for (OpenedSealedRow& row : rows) {
    VIDU_TRY(check_cancel(token));
    const std::uint32_t code = kind_code(kinds, row.kind);
    // A zero vector has no direction, so cosine distance is undefined for it; such ids are kept
    // apart for the search. The test must run before the vector is moved into the index row below.
    if (cosine && all_zero(row.vector)) zero_ids.insert(row.id);
    AtomMetadata m;
    m.kind = row.kind;
    m.text = std::move(row.text);
    m.payload = std::move(row.payload);
    // Adds but stops at the largest 64-bit value, so that an enormous estimate cannot wrap round
    // to a small charge.
    const auto add = [](std::uint64_t a, std::uint64_t b) {
      std::uint64_t out = 0;
      return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
    };
    // The charge is computed from m, not from row, whose text and payload have already been moved
    // out. A 4-byte kind, a 10-byte text and a payload estimated at 20 give 34.
    m.read_charge = add(add(m.kind.size(), m.text.size()),
                        estimate_json_size(m.payload, std::numeric_limits<std::uint64_t>::max()));
    m.key = row.key;
    m.expires_at = row.expires_at;
    m.created_at = row.created_at;
    m.importance = row.importance;
    m.confidence = row.confidence;
    m.immutable = row.immutable;
    metadata.insert_or_assign(row.id, std::move(m));
    vector::AnnRow index_row;
    index_row.vector = std::move(row.vector);
    index_row.row_id = static_cast<std::uint64_t>(row.id);
    // The index stores the kind as its dictionary code, so the dictionary has to travel with the
    // entry for the codes to keep their meaning.
    index_row.attributes = {code};
    index_rows.push_back(std::move(index_row));
  }
  auto built = vector::AnnIndex::build(std::move(index_rows), 1, index_metric(region.metric), region.dim);
  if (!built.ok()) return Err{MemError::msg("sealed ANN index build: {}", built.error().display())};
  VIDU_TRY(check_cancel(token));
  const AtomTableStamp s4 = VIDU_TRY(sealed_table_stamp(db, region, token));
  // A commit to the table during the scan or the build ends in an error here, and the caller's
  // slot is left untouched.
  if (!(s4 == s3)) {
    return Err{
        MemError::msg("atom table '{}' changed while its sealed ANN cache was built; retry recall", region.table())};
  }
  SealedAnnSource source;
  source.kind = SealedAnnSource::Kind::Built;
  source.refusal = std::move(refusal);
  auto entry = std::make_unique<SealedIndexEntry>(std::move(built).value(), std::move(source));
  entry->kinds = std::move(kinds);
  entry->metadata = std::move(metadata);
  entry->zero_vector_ids = std::move(zero_ids);
  // The entry gets the values read before the scan, not newer ones, so it never claims to be
  // fresher than its rows.
  entry->epoch = e1;
  entry->stamp = s3;
  return entry;
}

// Searches the slot's entry under its read lock; an empty slot ranks nothing.
Result<RankedWindow, MemError> search_slot(SealedAnnCache& cache, std::span<const float> query_vector,
                                           const RecallQuery& query, std::uint64_t window, Connection& c,
                                           storage::Database& db, const AttachedRegion& region, std::int64_t m,
                                           const CancelTokenRef& token) {
  // The lock is held for the whole search because the entry is owned by the slot; a writer could
  // otherwise replace and destroy it in the middle.
  std::shared_lock lock(cache.mu);
  RankedWindow out;
  const SealedIndexEntry* entry = entry_of(cache);
  if (!entry) return out;
  out.entries = VIDU_TRY(search_sealed_window(*entry, query_vector, query.kinds, window, c, db, region, m, token));
  // The entry may have been replaced since the caller took its read point, so the stamp reported
  // is that of the entry actually searched.
  out.ranked_against = entry->stamp;
  return out;
}

// The SQL ANN cache's status for a plaintext region's embedding column.
std::optional<SealedAnnSource> plain_cache_status(storage::Database& db, const AttachedRegion& region) {
  const std::shared_ptr<catalog::StateRegistry> registry = catalog::state_registry_of(db);
  if (!registry) return std::nullopt;
  const auto status = exec::ann_cache_status(*registry, region.table(), kEmbeddingColumn);
  if (!status) return std::nullopt;
  SealedAnnSource source;
  source.kind = status->origin.loaded ? SealedAnnSource::Kind::Loaded : SealedAnnSource::Kind::Built;
  source.refusal = status->origin.refusal;
  source.segment_b3 = status->origin.segment_b3;
  return source;
}

}  // namespace

// Gives null both for an empty slot and for an entry of another derived type. The pointer is
// borrowed, so the caller must hold the slot's lock for as long as it uses it.
const SealedIndexEntry* entry_of(const SealedAnnCache& cache) noexcept {
  return dynamic_cast<const SealedIndexEntry*>(cache.entry.get());
}

Result<AtomTableStamp, MemError> sealed_table_stamp(storage::Database& db, const AttachedRegion& region,
                                                    const CancelTokenRef& token) {
  return read_atom_table_stamp(db, region.table(), token);
}

// Epoch and highest atom id are loaded before the table stamp, so neither is newer than the commit
// the stamp describes.
Result<SealedReadPoint, MemError> sealed_read_point(storage::Database& db, const AttachedRegion& region,
                                                   const CancelTokenRef& token) {
  SealedReadPoint at;
  at.epoch = db.sealed_epoch().load(std::memory_order_acquire);
  at.max_atom_id = region.max_atom_id->load(std::memory_order_acquire);
  at.stamp = VIDU_TRY(sealed_table_stamp(db, region, token));
  return at;
}

// Fills the slot in order of cost: keep an entry that another thread has made usable in the
// meantime, load the persisted segment, or else scan the table and build. For a region without
// rows the slot ends up empty, which still counts as success.
Result<void, MemError> settle_sealed_entry(MemoryEngine& engine, const AttachedRegion& region, Connection& c,
                                           OperationGuard& guard, const SealedReadPoint& at,
                                           const CancelTokenRef& token) {
  storage::Database& db = *engine.database();
  SealedAnnCache& cache = *region.sealed_ann_cache;
  std::optional<std::string> refusal;
  {
    std::unique_lock lock(cache.mu);
    // The table may have changed while this thread waited for the write lock, so the stamp is read
    // again instead of taking the one in `at`.
    const AtomTableStamp s2 = VIDU_TRY(sealed_table_stamp(db, region, token));
    const SealedIndexEntry* entry = entry_of(cache);
    if (entry && entry->usable(at.epoch, s2, at.max_atom_id)) return {};
    SegmentLoadOutcome outcome = VIDU_TRY(load_sealed_segment(region, c, db, at.epoch, s2, token));
    if (outcome.kind == SegmentLoadOutcome::Kind::Loaded) {
      std::unique_ptr<SealedAnnEntry> old = std::move(cache.entry);
      cache.entry = std::move(outcome.entry);
      // Destroying the old entry zeroes its plaintext, which takes time in proportion to its size;
      // unlocking first keeps searches from waiting for that.
      lock.unlock();
      old.reset();
      return {};
    }
    // The reason is kept beyond this block because it is needed twice: to have the segment
    // discarded, and to be recorded in the source of the entry built in its place.
    if (outcome.kind == SegmentLoadOutcome::Kind::Refused) refusal = std::move(outcome.refusal);
  }
  if (refusal) VIDU_TRY(discard_refused_segment(db, c, region, guard));
  // Declared outside the locked block so that the replaced entry is destroyed only after the lock
  // is released.
  std::unique_ptr<SealedAnnEntry> old;
  {
    std::unique_lock lock(cache.mu);
    // A failed build leaves the slot as it was.
    std::unique_ptr<SealedIndexEntry> built = VIDU_TRY(build_sealed_entry(db, c, region, std::move(refusal), token));
    old = std::move(cache.entry);
    cache.entry = std::move(built);
  }
  return {};
}

Result<RankedWindow, MemError> rank_sealed_window(MemoryEngine& engine, const AttachedRegion& region, Connection& c,
                                                  OperationGuard& guard, std::span<const float> query_vector,
                                                  const RecallQuery& query, std::uint64_t window,
                                                  const CancelTokenRef& token) {
  VIDU_ASSERT(region.encrypted(), "sealed_window_candidates on plaintext region");
  storage::Database& db = *engine.database();
  SealedAnnCache& cache = *region.sealed_ann_cache;
  const SealedReadPoint at = VIDU_TRY(sealed_read_point(db, region, token));
  {
    // The common case needs only the shared lock, so recalls can search a usable entry side by
    // side. The block must end before settle_sealed_entry, which takes the same mutex exclusively
    // and would otherwise wait for this thread's own lock.
    std::shared_lock lock(cache.mu);
    const SealedIndexEntry* entry = entry_of(cache);
    if (entry && entry->usable(at.epoch, at.stamp, at.max_atom_id)) {
      RankedWindow out;
      out.entries = VIDU_TRY(
          search_sealed_window(*entry, query_vector, query.kinds, window, c, db, region, at.max_atom_id, token));
      out.ranked_against = entry->stamp;
      return out;
    }
  }
  VIDU_TRY(settle_sealed_entry(engine, region, c, guard, at, token));
  // The slot was unlocked after settling, so it may have been emptied or refilled by now; the
  // result's stamp tells the caller what was ranked.
  return search_slot(cache, query_vector, query, window, c, db, region, at.max_atom_id, token);
}

Result<std::optional<SealedAnnSource>, MemError> MemoryEngine::ann_cache_status(std::string_view region) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  const std::string name = lower_name(region);
  const AttachedRegion handle = VIDU_TRY(attached_region(name));
  if (!handle.encrypted()) return plain_cache_status(*database_, handle);
  OperationGuard guard(database_);
  ConnectionPtr c;
  // The lambda collects every early return into `status`, so the steps after it run on failure as
  // well as on success.
  auto status = [&]() -> Result<std::optional<SealedAnnSource>, MemError> {
    c = VIDU_TRY(open_connection(database_));
    VIDU_TRY(validate_region(*c, handle, name, false));
    const AtomTableStamp s = VIDU_TRY(sealed_table_stamp(*database_, handle, token));
    std::shared_lock lock(handle.sealed_ann_cache->mu);
    const std::uint64_t epoch = database_->sealed_epoch().load(std::memory_order_acquire);
    const SealedIndexEntry* entry = entry_of(*handle.sealed_ann_cache);
    // A stale entry is reported as none; a status query neither builds an entry nor removes one.
    if (!entry || !entry->fresh(epoch, s)) return std::optional<SealedAnnSource>{};
    return std::optional<SealedAnnSource>(entry->source);
  }();
  // The connection is closed before a vanished region is detached and before the guard is
  // released.
  c.reset();
  if (!status.ok()) detach_if_vanished(name, handle.region_id, status.error(), guard);
  guard.release();
  return status;
}

}  // namespace viduvurar::memory
