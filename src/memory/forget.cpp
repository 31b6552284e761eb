// Forget: plain forget with its immutable filter, the erasure core, and
// forget with dependents.
#include <algorithm>
#include <optional>
#include <set>

#include "memory/engine.hpp"
#include "memory/erasure.hpp"
#include "memory/writes.hpp"
#include "storage/buffer/pool.hpp"
#include "storage/txn/manager.hpp"

namespace viduvurar::memory {

namespace {

// Branch pages a forget's page-cache hold keeps beside one leaf per id.
constexpr std::size_t kHeldBranchPages = 64;
// The most pages a hold keeps (32 MiB of 8 KiB pages), however many ids a
// call lists: past it the deletes load what the cache let go, as without
// a hold.
constexpr std::size_t kMaxHeldPages = 4096;

// Moves the cached entry out instead of destroying it here, so the caller can hand it to the guard
// and have it destroyed after the locks are gone. Null when the handle has no cache, which defer()
// ignores.
std::unique_ptr<SealedAnnEntry> empty_cache(const AttachedRegion& handle) {
  return handle.sealed_ann_cache ? handle.sealed_ann_cache->take() : nullptr;
}

}  // namespace

// Works in two locked phases: the filter splits off immutable ids, then force_delete_atoms deletes
// the rest under a guard of its own. The operation lock is free between them, so the second phase
// has to validate the region again.
Result<ErasureReceipt, MemError> MemoryEngine::forget(std::string_view region, std::span<const std::int64_t> ids,
                                                      bool force) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  const std::string name = lower_name(region);
  const AttachedRegion handle = VIDU_TRY(attached_region(name));
  std::vector<std::int64_t> remaining(ids.begin(), ids.end());
  std::vector<std::int64_t> skipped;
  // The filter reads the rows' leaves and the deletes rewrite the same
  // leaves: the page cache keeps what the filter loaded (one leaf an id at
  // most, and the branches above) until the deletes have read it again.
  std::optional<storage::BufferPool::EvictionHold> filter_pages;
  if (!force && !ids.empty()) {
    // Ten ids ask for 74 pages; 5000 ids would ask for 5064 and get 4096.
    filter_pages.emplace(database_->txn_manager().pool(), std::min(ids.size() + kHeldBranchPages, kMaxHeldPages));
  }
  {
    OperationGuard guard(database_);
    ReadConnection c;
    // The lambda turns each early return into one result, so the connection and the guard are
    // released below in a fixed order whether or not the filter failed.
    auto filtered = [&]() -> Result<void, MemError> {
      c = VIDU_TRY(read_connection());
      VIDU_TRY(validate_region(*c, handle, name, false));
      // With force the region is still validated, but remaining keeps the full id list and skipped
      // stays empty.
      if (force) return {};
      ImmutableSplit split = VIDU_TRY(split_immutable(*c, handle.region_id, handle.table(), ids, token));
      remaining = std::move(split.remaining);
      skipped = std::move(split.skipped);
      return {};
    }();
    if (!filtered.ok()) detach_if_vanished(name, handle.region_id, filtered.error(), guard);
    c.reset();
    guard.release();
    VIDU_TRY(std::move(filtered));
  }
  VIDU_TRY(check_cancel(token));
  // Reached for an empty id list or when the filter held back every id. Returning here also keeps
  // an empty IN list out of the delete statements.
  if (remaining.empty()) return ErasureReceipt::of(handle.encrypted(), 0, {}, std::move(skipped));
  auto erased = force_delete_atoms(name, handle, remaining, token);
  filter_pages.reset();
  if (!erased.ok()) {
    // The region can vanish after the filter phase let go of the lock. The stale handle is then
    // detached, and the caller still gets the original error.
    if (erased.error().is(MemError::Kind::RegionNotFound)) (void)detach_region(name, true, handle.region_id);
    return Err{std::move(erased).error()};
  }
  return ErasureReceipt::of(handle.encrypted(), erased->first, std::move(erased->second), std::move(skipped));
}

// Deletes the ids without testing immutability, so callers must have filtered them or mean to
// force. Returns the row count with the slot erasures, which stay empty for a plaintext region.
Result<std::pair<std::uint64_t, std::vector<SlotErasure>>, MemError> MemoryEngine::force_delete_atoms(
    std::string_view name, const AttachedRegion& handle, std::span<const std::int64_t> ids,
    const CancelTokenRef& token) {
  OperationGuard guard(database_);
  MemoryWriteGuard write_lock(*database_);
  const std::string id_list = join_ids(ids, ", ");
  ReadConnection c = VIDU_TRY(read_connection());
  VIDU_TRY(validate_region(*c, handle, name, false));
  std::uint64_t rows = 0;
  std::vector<SlotErasure> erased;
  if (handle.encrypted()) {
    std::tie(rows, erased) = VIDU_TRY(
        erase_sealed_atoms(*database_, *c, handle.region_id, handle.table(), id_list, guard, token, true, true));
  } else {
    VIDU_TRY(check_cancel(token));
    rows = VIDU_TRY(delete_plaintext_atoms(*c, handle.region_id, handle.table(), id_list));
  }
  // Runs only once the delete has succeeded. The entry outlives both locks because the guard
  // destroys it after unlocking.
  guard.defer(std::shared_ptr<SealedAnnEntry>(empty_cache(handle)));
  c.reset();
  write_lock.release();
  return std::pair{rows, std::move(erased)};
}

// Walks derived_from edges breadth first from the roots and returns the roots plus all they lead
// to as one id list. Returns nullopt when no root exists. It only reads, so the caller must hold
// the write lock until its delete is done, or the closure could go stale.
Result<std::optional<std::string>, MemError> MemoryEngine::collect_dependent_closure(
    Connection& c, const AttachedRegion& handle, std::string_view name, std::span<const std::int64_t> roots,
    const CancelTokenRef& token, bool force) {
  constexpr std::size_t kLimit = 10000;
  VIDU_TRY(validate_region(c, handle, name, false));
  const std::vector<std::int64_t> sorted = sorted_unique_ids(roots);
  if (sorted.empty()) return std::optional<std::string>{};
  // The query doesn't filter by region, so a root owned by another region is reported as an error
  // rather than passed over. Ids with no row drop out silently.
  QueryResult rows = VIDU_TRY(
      query(c, fmt::format("SELECT id, region_id FROM {} WHERE id IN ({})", handle.table(), join_ids(sorted, ", "))));
  std::vector<std::int64_t> found;
  for (const auto& row : rows.rows) {
    const std::int64_t id = VIDU_TRY(expect_integer(row.at(0)));
    const std::int64_t region_id = VIDU_TRY(expect_integer(row.at(1)));
    if (region_id != handle.region_id) {
      const sql::Value param = sql::Value::integer(region_id);
      QueryResult other = VIDU_TRY(query(c, "SELECT name FROM memory_regions WHERE id = $1", {&param, 1}));
      std::string owner;
      if (other.rows.empty()) {
        owner = fmt::format("region id {}", region_id);
      } else {
        owner = fmt::format("region '{}'", VIDU_TRY(expect_text(other.rows[0].at(0))));
      }
      return Err{MemError::msg("cascade root {} belongs to {}, not '{}'", id, owner, name)};
    }
    found.push_back(id);
  }
  std::sort(found.begin(), found.end());
  VIDU_TRY(check_cancel(token));
  if (found.empty()) return std::optional<std::string>{};
  // The seen set also ends cycles: if 2 derives from 1, 3 from 2 and 1 from 3, root 1 adds 2, then
  // 3, then meets 1 again and stops with 1, 2, 3.
  std::set<std::int64_t> seen(found.begin(), found.end());
  if (seen.size() > kLimit) return Err{MemError::work_limit_exceeded(kLimit, "dependent forget")};
  std::vector<std::int64_t> frontier = found;
  const sql::Value params[] = {sql::Value::integer(handle.region_id), sql::Value::text("derived_from")};
  while (!frontier.empty()) {
    VIDU_TRY(check_cancel(token));
    // Edges point from the derived atom (src) to its source (dst), so matching dst against the
    // frontier finds the next layer of dependents. The join drops dependents whose row is in
    // another region.
    QueryResult edges = VIDU_TRY(query(
        c,
        fmt::format("SELECT e.src_id FROM memory_edges e JOIN {} a ON a.id = e.src_id AND a.region_id = $1 WHERE "
                    "e.kind = $2 AND e.dst_id IN ({})",
                    handle.table(), join_ids(frontier, ", ")),
        params));
    std::vector<std::int64_t> next;
    for (const auto& row : edges.rows) {
      VIDU_TRY(check_cancel(token));
      const std::int64_t src = VIDU_TRY(expect_integer(row.at(0)));
      if (seen.contains(src)) continue;
      // Tested after the duplicate check, so a closure of exactly 10000 atoms passes however many
      // repeated edges follow; the 10001st distinct atom fails the call.
      if (seen.size() >= kLimit) return Err{MemError::work_limit_exceeded(kLimit, "dependent forget")};
      seen.insert(src);
      next.push_back(src);
    }
    frontier = std::move(next);
  }
  VIDU_TRY(check_cancel(token));
  const std::vector<std::int64_t> closure(seen.begin(), seen.end());
  // Unlike forget, which skips immutable ids, one immutable atom anywhere in the closure refuses
  // the whole call before anything is deleted. If 2 and 3 are both immutable, the error names 2,
  // the lowest.
  if (!force) {
    const sql::Value param = sql::Value::integer(handle.region_id);
    QueryResult immutable = VIDU_TRY(query(
        c,
        fmt::format("SELECT id FROM {} WHERE region_id = $1 AND id IN ({}) AND immutable = 1 ORDER BY id",
                    handle.table(), join_ids(closure, ", ")),
        {&param, 1}));
    if (!immutable.rows.empty()) {
      return Err{MemError::atom_not_live_mutable(VIDU_TRY(expect_integer(immutable.rows[0].at(0))), std::string(name))};
    }
  }
  VIDU_TRY(check_cancel(token));
  return std::optional<std::string>(format_id_list(closure));
}

// Takes both locks before the walk and holds them through the delete, so no other holder of the
// write lock can add a dependent in between.
Result<ErasureReceipt, MemError> MemoryEngine::forget_with_dependents(std::string_view region,
                                                                      std::span<const std::int64_t> ids, bool force) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  const std::string name = lower_name(region);
  const AttachedRegion handle = VIDU_TRY(attached_region(name));
  OperationGuard guard(database_);
  MemoryWriteGuard write_lock(*database_);
  // Declared outside the lambda so the connection is closed by the explicit reset below, ahead of
  // both locks.
  ConnectionPtr c;
  Result<ErasureReceipt, MemError> receipt = [&]() -> Result<ErasureReceipt, MemError> {
    c = VIDU_TRY(open_connection(database_));
    std::uint64_t rows = 0;
    std::vector<SlotErasure> erased;
    if (handle.encrypted()) {
      const std::optional<std::string> closure =
          VIDU_TRY(collect_dependent_closure(*c, handle, name, ids, token, force));
      if (closure) {
        std::tie(rows, erased) = VIDU_TRY(
            erase_sealed_atoms(*database_, *c, handle.region_id, handle.table(), *closure, guard, token, true, true));
      }
    } else {
      // The transaction opens before the walk, so the closure is read and deleted in the same one.
      // A failure in either step rolls back.
      VIDU_TRY(begin(*c));
      auto deleted = [&]() -> Result<std::uint64_t, MemError> {
        const std::optional<std::string> closure =
            VIDU_TRY(collect_dependent_closure(*c, handle, name, ids, token, force));
        // No root exists: nothing is deleted, and the empty transaction is still committed below.
        if (!closure) return std::uint64_t{0};
        return execute_in_transaction(*c, handle.region_id, handle.table(), *closure, true, true);
      }();
      if (!deleted.ok()) {
        rollback_quietly(*c);
        return Err{std::move(deleted).error()};
      }
      VIDU_TRY(commit_or_rollback(*c));
      rows = *deleted;
    }
    guard.defer(std::shared_ptr<SealedAnnEntry>(empty_cache(handle)));
    // The skipped list is always empty here, since an immutable atom ends the call with an error
    // instead.
    return ErasureReceipt::of(handle.encrypted(), rows, std::move(erased), {});
  }();
  if (!receipt.ok()) detach_if_vanished(name, handle.region_id, receipt.error(), guard);
  c.reset();
  write_lock.release();
  // Last, because this also runs the deferred destructors, which must find neither lock held.
  guard.release();
  return receipt;
}

}  // namespace viduvurar::memory
