// Eviction: the victims a policy selects in one region, forgotten through the
// erasure path (an encrypted region's keys destroyed before its rows go), a
// count returned. Runs under the operation lock and the write lock from
// before the region is validated to the end.
#include "memory/eviction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "memory/engine.hpp"
#include "memory/erasure.hpp"
#include "memory/recall_state.hpp"
#include "memory/sealed_atom.hpp"
#include "memory/writes.hpp"

namespace viduvurar::memory {

namespace {

// Eviction runs in two steps: the policy is turned into a list of atom ids, then those ids are
// erased in one call. Most policies become a single SQL query, while LRU ranks rows in memory and
// a predicate on an encrypted region opens payloads one page at a time. Selection reads only and
// checks the cancel token as it goes, so cancelling during it leaves the region as it was. The
// erase and the emptying of the region's sealed cache follow, in that order, under the locks the
// selection ran under.
constexpr std::int64_t kSealedScanPage = 4096;

// The defaulted comparison goes member by member in declaration order, so the order of these
// fields is the eviction order: oldest access first, then the lower count, then the lower id. For
// example {100, 5, 9} sorts before {100, 7, 2}, and both sort before {200, 0, 1}. Reordering the
// members changes which atoms are evicted.
struct LruCandidate {
  std::int64_t accessed_at = 0;
  std::uint32_t access_count = 0;
  std::int64_t id = 0;
  auto operator<=>(const LruCandidate&) const = default;
};

// Runs a query whose first column must be the atom id. A value that is not an integer fails the
// whole selection instead of being skipped.
Result<std::vector<std::int64_t>, MemError> query_victim_ids(Connection& c, const std::string& sql,
                                                             std::span<const sql::Value> params,
                                                             const CancelTokenRef& token) {
  const QueryResult rows = VIDU_TRY(query(c, sql, params));
  std::vector<std::int64_t> ids;
  ids.reserve(rows.rows.size());
  for (const std::vector<sql::Value>& row : rows.rows) {
    VIDU_TRY(check_cancel(token));
    ids.push_back(VIDU_TRY(expect_integer(row.at(0))));
  }
  return ids;
}

// Counts the mutable atoms first and loads them only if some must go, so a keep fraction of 1
// costs one COUNT query. The count and the load use the same filter, which keeps immutable atoms
// out of both the total and the ranking.
Result<std::vector<std::int64_t>, MemError> lru_victims(Connection& c, const AttachedRegion& handle, float keep,
                                                        const RegionAccesses& accesses, const CancelTokenRef& token) {
  const sql::Value region[] = {sql::Value::integer(handle.region_id)};
  const QueryResult count = VIDU_TRY(query(
      c, fmt::format("SELECT COUNT(*) FROM {} WHERE region_id = $1 AND immutable = 0", handle.table()), region));
  std::int64_t n = 0;
  if (!count.rows.empty() && !count.rows[0].empty()) n = std::max<std::int64_t>(VIDU_TRY(expect_integer(count.rows[0][0])), 0);
  VIDU_TRY(check_cancel(token));
  const std::int64_t drop = lru_drop_count(n, keep);
  if (drop <= 0) return std::vector<std::int64_t>{};
  const QueryResult rows = VIDU_TRY(query(
      c, fmt::format("SELECT id, accessed_at, access_count FROM {} WHERE region_id = $1 AND immutable = 0",
                     handle.table()),
      region));
  std::vector<LruCandidate> candidates;
  candidates.reserve(rows.rows.size());
  for (const std::vector<sql::Value>& row : rows.rows) {
    VIDU_TRY(check_cancel(token));
    LruCandidate candidate;
    candidate.id = VIDU_TRY(expect_integer(row.at(0)));
    candidate.accessed_at = VIDU_TRY(expect_timestamp(row.at(1)));
    const std::int64_t stored = std::max<std::int64_t>(VIDU_TRY(expect_integer(row.at(2))), 0);
    candidate.access_count = static_cast<std::uint32_t>(static_cast<std::uint64_t>(stored));
    // Recorded accesses are merged into the stored columns before ranking: the later time wins and
    // the counts add up. A stored (100, 2) with a recorded (150, 3) ranks as (150, 5). Without
    // this, an atom recalled recently could be evicted on its older stored time.
    if (auto seen = accesses.find(candidate.id); seen != accesses.end()) {
      candidate.accessed_at = std::max(candidate.accessed_at, seen->second.accessed_at);
      candidate.access_count += seen->second.access_count;  // wraps at 32 bits
    }
    candidates.push_back(candidate);
  }
  VIDU_TRY(check_cancel(token));
  std::sort(candidates.begin(), candidates.end());
  VIDU_TRY(check_cancel(token));
  // The drop count comes from a separate query, so it is capped by the rows really loaded to keep
  // the index below in range.
  const std::size_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(drop), candidates.size());
  std::vector<std::int64_t> victims;
  victims.reserve(take);
  for (std::size_t i = 0; i < take; ++i) victims.push_back(candidates[i].id);
  return victims;
}

// predicate_match on an encrypted region: the payloads opened page by page.
Result<std::vector<std::int64_t>, MemError> sealed_predicate_victims(storage::Database& db, Connection& c,
                                                                     const AttachedRegion& handle,
                                                                     const sql::JsonValue& predicate,
                                                                     const CancelTokenRef& token) {
  VIDU_TRY(check_cancel(token));
  std::vector<std::int64_t> victims;
  // Paging goes by id instead of OFFSET: each query asks for ids above the last one seen. Starting
  // at the lowest 64-bit value lets negative ids through as well.
  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    const sql::Value params[] = {sql::Value::integer(handle.region_id), sql::Value::integer(cursor)};
    const QueryResult rows = VIDU_TRY(query(
        c,
        fmt::format("SELECT id, sealed, key_slot, key_gen FROM {} WHERE region_id = $1 AND immutable = 0 AND id > $2 "
                    "ORDER BY id LIMIT {}",
                    handle.table(), kSealedScanPage),
        params));
    // The 2 and 3 are the positions of key_slot and key_gen in the SELECT above and must move with
    // it. The result is read in step with the rows, keys[i] belonging to rows[i].
    const std::vector<KeyEntry> keys = VIDU_TRY(load_atom_keys(db, rows.rows, 2, 3));
    for (std::size_t i = 0; i < rows.rows.size(); ++i) {
      const std::vector<sql::Value>& row = rows.rows[i];
      VIDU_TRY(check_cancel(token));
      const std::int64_t id = VIDU_TRY(expect_integer(row.at(0)));
      // The cursor moves before the key check. If it moved only for opened atoms, a full page of
      // unusable keys would be fetched again forever.
      cursor = id;
      // An atom without a usable key cannot be opened, so it cannot be tested and is not selected.
      if (!keys[i].usable) continue;
      const std::span<const std::uint8_t> blob = VIDU_TRY(expect_blob(row.at(1)));
      const OpenedAtom opened = VIDU_TRY(
          open_sealed_atom(*handle.content_key->atom_wrap_key, keys[i].wrapped, static_cast<std::uint64_t>(id), blob));
      if (json_contains(opened.payload, predicate)) victims.push_back(id);
    }
    // A short page is the last one. 5000 atoms take two queries (4096 and 904 rows); exactly 4096
    // take a second query that returns no rows.
    if (rows.rows.size() < static_cast<std::size_t>(kSealedScanPage)) break;
  }
  VIDU_TRY(check_cancel(token));
  return victims;
}

Result<std::vector<std::int64_t>, MemError> select_victims(storage::Database& db, Connection& c,
                                                           const AttachedRegion& handle, const EvictionPolicy& policy,
                                                           const RegionAccesses& accesses,
                                                           const CancelTokenRef& token) {
  // This case is taken before the visit because the SQL branch below needs a payload column to
  // compare, while here the content sits in the sealed blob. The other policies use the same SQL
  // for both kinds of region.
  if (const auto* p = std::get_if<EvictPredicate>(&policy); p && handle.encrypted()) {
    return sealed_predicate_victims(db, c, handle, p->predicate, token);
  }
  const std::int64_t now = now_micros();
  const std::string t = handle.table();
  const sql::Value region = sql::Value::integer(handle.region_id);
  return std::visit(
      [&](const auto& p) -> Result<std::vector<std::int64_t>, MemError> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, EvictStale>) {
          std::int64_t cutoff = 0;
          // The subtraction is checked, so an extreme age gives an error instead of a wrapped
          // cutoff. With now at 10,000,000 and an age of 4,000,000 the cutoff is 6,000,000; an
          // atom created exactly then stays, as the query compares with a strict less-than.
          if (__builtin_sub_overflow(now, p.older_than_micros, &cutoff)) {
            return Err{MemError::message("stale eviction cutoff is out of range")};
          }
          const sql::Value params[] = {region, sql::Value::timestamp(cutoff)};
          return query_victim_ids(
              c,
              fmt::format("SELECT id FROM {} WHERE region_id = $1 AND immutable = 0 AND access_count = 0 AND "
                          "created_at < $2",
                          t),
              params, token);
        } else if constexpr (std::is_same_v<P, EvictExpired>) {
          const sql::Value params[] = {region, sql::Value::timestamp(now)};
          return query_victim_ids(c,
                                  fmt::format("SELECT id FROM {} WHERE region_id = $1 AND immutable = 0 AND expires_at "
                                              "IS NOT NULL AND expires_at <= $2",
                                              t),
                                  params, token);
        } else if constexpr (std::is_same_v<P, EvictLowImportance>) {
          const sql::Value params[] = {region, sql::Value::real(static_cast<double>(p.importance_threshold)),
                                       sql::Value::real(static_cast<double>(p.confidence_threshold))};
          return query_victim_ids(
              c,
              fmt::format("SELECT id FROM {} WHERE region_id = $1 AND immutable = 0 AND score < $2 AND confidence < $3",
                          t),
              params, token);
        } else if constexpr (std::is_same_v<P, EvictPurgeRegion>) {
          const sql::Value params[] = {region};
          return query_victim_ids(c, fmt::format("SELECT id FROM {} WHERE region_id = $1", t), params, token);
        } else if constexpr (std::is_same_v<P, EvictPredicate>) {
          const sql::Value params[] = {region, sql::Value::text(render_payload(p.predicate))};
          return query_victim_ids(
              c,
              fmt::format("SELECT id FROM {} WHERE region_id = $1 AND immutable = 0 AND payload @> CAST($2 AS JSONB)",
                          t),
              params, token);
        } else {
          // The remaining alternative is EvictLru. A new policy type without a branch of its own
          // lands here and fails to compile unless it has a keep_fraction member.
          return lru_victims(c, handle, p.keep_fraction, accesses, token);
        }
      },
      policy);
}

}  // namespace

// Policies with no numeric parameters (expired, purge, predicate) pass straight through.
Result<void, MemError> validate_eviction_policy(const EvictionPolicy& policy) {
  if (const auto* lru = std::get_if<EvictLru>(&policy)) {
    // The range test is written as a negation so that NaN, for which both comparisons are false,
    // is rejected too.
    if (!(lru->keep_fraction > 0.0f && lru->keep_fraction <= 1.0f)) {
      return Err{MemError::message("LRU keep fraction must be finite and in (0, 1]")};
    }
  } else if (const auto* stale = std::get_if<EvictStale>(&policy)) {
    if (stale->older_than_micros < 1) return Err{MemError::message("stale eviction age must be greater than zero")};
  } else if (const auto* low = std::get_if<EvictLowImportance>(&policy)) {
    // Confidence is bounded to 0 through 1, but importance needs only to be finite, so a threshold
    // above 1 or below 0 is accepted.
    if (!std::isfinite(low->importance_threshold) || !std::isfinite(low->confidence_threshold) ||
        low->confidence_threshold < 0.0f || low->confidence_threshold > 1.0f) {
      return Err{MemError::message(
          "low-importance eviction thresholds must be finite and confidence must be between 0 and 1")};
    }
  }
  return {};
}

// Ten atoms at a keep fraction of 0.75 give 10 * 0.25 = 2.5, so 2 are dropped; three atoms give
// 0.75 and drop none.
std::int64_t lru_drop_count(std::int64_t n, float keep_fraction) noexcept {
  const float product = std::floor(static_cast<float>(n) * (1.0f - keep_fraction));
  if (std::isnan(product)) return 0;
  // Both bounds are 2^63 in magnitude. Converting a float outside the int64 range is undefined
  // behaviour, so such products are caught before the cast.
  if (product >= 9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::max();
  if (product <= -9.2233720368547758e18f) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(product);
}

Result<std::uint64_t, MemError> MemoryEngine::evict(std::string_view region, const EvictionPolicy& policy) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  VIDU_TRY(validate_eviction_policy(policy));
  const std::string name = lower_name(region);
  const AttachedRegion handle = VIDU_TRY(attached_region(name));
  OperationGuard guard(database_);
  // Declared outside the lambda so that the cache entry taken inside it outlives both locks and is
  // destroyed only after they are released.
  std::unique_ptr<SealedAnnEntry> emptied;
  auto evicted = [&]() -> Result<std::uint64_t, MemError> {
    MemoryWriteGuard write(*database_);
    ConnectionPtr c = VIDU_TRY(open_connection(database_));
    // The handle was looked up before the operation lock was taken, so it is checked again here
    // before any row is read.
    VIDU_TRY(validate_region(*c, handle, name, false));
    const RegionAccesses accesses = recall_->region_accesses(handle.region_id);
    const std::vector<std::int64_t> victims =
        VIDU_TRY(select_victims(*database_, *c, handle, policy, accesses, token));
    // With nothing selected the call returns early, without erasing and without emptying the
    // sealed cache.
    if (victims.empty()) {
      VIDU_TRY(check_cancel(token));
      return std::uint64_t{0};
    }
    const std::string id_list = join_ids(victims, ", ");
    if (handle.encrypted()) {
      VIDU_TRY(erase_sealed_atoms(*database_, *c, handle.region_id, handle.table(), id_list, guard, token, true, true));
    } else {
      // This is the last cancel check on the plaintext path. None follows the delete, so a
      // finished eviction is not reported as cancelled.
      VIDU_TRY(check_cancel(token));
      VIDU_TRY(delete_plaintext_atoms(*c, handle.region_id, handle.table(), id_list));
    }
    // Reached only after a successful erase; an earlier error leaves the cache in place.
    emptied = handle.sealed_ann_cache->take();
    // The result is the number of ids selected, not a row count reported by the delete.
    return static_cast<std::uint64_t>(victims.size());
  }();
  // The lambda has returned, so the write lock and the connection are already gone, while the
  // operation guard is still held and passed along.
  if (!evicted.ok()) detach_if_vanished(name, handle.region_id, evicted.error(), guard);
  guard.release();
  emptied.reset();
  return evicted;
}

}  // namespace viduvurar::memory
