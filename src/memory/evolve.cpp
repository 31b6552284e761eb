// Evolve: one atom's similar_to web rewoven from its nearest neighbours, its
// similarity policy stored and its importance rewritten.
//
// Phases, each with locks of its own:
//   read    the operation lock, a connection, the handle validated; the
//           atom's vector and access statistics read (an encrypted region
//           gives the lock up after validating and opens the atom under a
//           region use instead)
//   search  run_recall with the atom's vector (every kind, semantic weight
//           only, no reranker, no accesses recorded), no lock held; only
//           the hits' ids and distances are read, so a plaintext region's
//           pool is the k nearest (recall_query.hpp, "Nearest pools")
//   write   the write lock (after the operation lock on an encrypted
//           region, which also raises sealed_epoch and retires the persisted
//           sealed segment), then one transaction:
//           reweave, policy upsert, score update; any failure rolls it back
//           whole. A committed evolve empties the region's sealed cache.
// The whole call holds the region use of its preflight.
#include <fmt/format.h>

#include <limits>

#include "memory/engine.hpp"
#include "memory/erasure.hpp"
#include "memory/recall.hpp"
#include "memory/similarity.hpp"

namespace viduvurar::memory {

namespace {

Result<ReweaveCounts, MemError> commit_evolve(MemoryEngine& engine, Connection& c, std::string_view name,
                                              const AttachedRegion& handle, std::int64_t atom_id,
                                              std::span<const SimilarityCandidate> candidates,
                                              std::uint64_t neighbors, float max_distance, float importance,
                                              const CancelTokenRef& token) {
  VIDU_TRY(begin(c));
  auto written = [&]() -> Result<ReweaveCounts, MemError> {
    const ReweaveCounts counts =
        VIDU_TRY(reweave_similar_edges(engine, c, name, handle, atom_id, candidates, token, false));
    const std::string kinds = render_policy_kinds({});
    if (neighbors > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Err{MemError::message("similarity neighbor count is out of range")};
    }
    const sql::Value policy[] = {sql::Value::integer(handle.region_id), sql::Value::integer(atom_id),
                                 sql::Value::integer(static_cast<std::int64_t>(neighbors)),
                                 sql::Value::real(static_cast<double>(max_distance)), sql::Value::text(kinds)};
    VIDU_TRY(execute(c,
                     "INSERT INTO memory_similarity_policies (region_id, src_id, neighbors, max_distance, kinds) "
                     "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (src_id) DO UPDATE SET region_id = $1, "
                     "neighbors = $3, max_distance = $4, kinds = $5",
                     policy));
    const sql::Value score[] = {sql::Value::real(static_cast<double>(importance)), sql::Value::integer(atom_id),
                                sql::Value::integer(handle.region_id)};
    VIDU_TRY(execute(c, fmt::format("UPDATE {} SET score = $1 WHERE id = $2 AND region_id = $3", handle.table()),
                     score));
    VIDU_TRY(check_cancel(token));
    return counts;
  }();
  if (!written.ok()) {
    rollback_quietly(c);
    return written;
  }
  VIDU_TRY(commit_or_rollback(c));
  return written;
}

}  // namespace

Result<EvolveOutcome, MemError> MemoryEngine::evolve(std::string_view region, std::int64_t atom_id,
                                                     std::uint64_t neighbors, float max_distance) {
  if (!valid_distance_ceiling(max_distance)) {
    return Err{MemError::message("similarity distance ceiling must be finite and non-negative")};
  }
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  const std::string name = lower_name(region);
  const AttachedRegion handle = VIDU_TRY(attached_region(name));
  const storage::RegionUseGuard use = VIDU_TRY(preflight_region(name, handle, token));

  // Read phase.
  AtomVectorStats stats;
  {
    OperationGuard guard(database_);
    ConnectionPtr c;
    auto read = [&]() -> Result<AtomVectorStats, MemError> {
      c = VIDU_TRY(open_connection(database_));
      VIDU_TRY(validate_region(*c, handle, name, false));
      if (!handle.encrypted()) return read_atom_vector(*database_, *c, name, handle, atom_id);
      guard.release();
      const storage::RegionUseGuard opening = database_->acquire_region_use(static_cast<std::uint64_t>(handle.region_id));
      return read_atom_vector(*database_, *c, name, handle, atom_id);
    }();
    c.reset();
    if (!read.ok()) {
      detach_if_vanished(name, handle.region_id, read.error(), guard);
      return Err{std::move(read).error()};
    }
    stats = std::move(read).value();
  }

  // Neighbour search.
  RecallQuery query(neighbors == std::numeric_limits<std::uint64_t>::max() ? neighbors : neighbors + 1);
  query.embedding = stats.vector;
  query.weights = FusionWeights{1.0f, 0.0f, 0.0f, 0.0f};
  secure_zero(stats.vector.data(), stats.vector.size() * sizeof(float));
  auto hits = run_recall(name, std::move(query), false, false, std::nullopt, token, RecallPool::Nearest);
  if (!hits.ok()) return Err{std::move(hits).error()};
  const SimilarityPolicy policy{atom_id, neighbors, max_distance, {}};
  const std::vector<SimilarityCandidate> candidates = take_similarity_candidates(std::move(hits).value(), policy);
  const float importance = evolved_importance(stats.access_count, stats.created_at, now_micros());

  // Write phase.
  std::optional<OperationGuard> guard;
  if (handle.encrypted()) guard.emplace(database_);
  std::shared_ptr<DetachedRegion> detached;
  std::unique_ptr<SealedAnnEntry> emptied;
  auto outcome = [&]() -> Result<ReweaveCounts, MemError> {
    MemoryWriteGuard write(*database_);
    ConnectionPtr c = VIDU_TRY(open_connection(database_));
    VIDU_TRY(check_cancel(token));
    if (handle.encrypted()) {
      database_->sealed_epoch().fetch_add(1, std::memory_order_acq_rel);
      VIDU_TRY(discard_sealed_ann_segment(*database_, *c, handle.region_id, handle.table(), *guard));
    }
    auto counts = commit_evolve(*this, *c, name, handle, atom_id, candidates, neighbors, max_distance, importance,
                                token);
    if (counts.ok()) emptied = handle.sealed_ann_cache->take();
    return counts;
  }();
  if (!outcome.ok() && outcome.error().is(MemError::Kind::RegionNotFound)) {
    detached = detach_region(name, true, handle.region_id);
  }
  if (guard) guard->release();
  emptied.reset();
  detached.reset();
  if (!outcome.ok()) return Err{std::move(outcome).error()};
  return EvolveOutcome{outcome->rewoven, importance};
}

}  // namespace viduvurar::memory
