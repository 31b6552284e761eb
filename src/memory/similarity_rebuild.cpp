// The similar_to web rebuilt over a region's new vectors after a
// re-embedding: every policy of the region, 256 at a time by src_id, read
// on a connection of its own and rewoven in one transaction per policy
// (earlier policies stay committed when a later one fails). A policy whose
// source is gone is removed with its managed edges and marks. The caller
// holds the operation and write locks for the whole rebuild.
#include <fmt/format.h>

#include <limits>

#include "memory/engine.hpp"
#include "memory/fusion.hpp"
#include "memory/plaintext.hpp"
#include "memory/recall_stages.hpp"
#include "memory/similarity.hpp"
#include "memory/writes.hpp"

namespace viduvurar::memory {

namespace {

// Bounds one page of ids and the IN list built from it, so at most 256 decoded policies are held
// at a time.
constexpr std::size_t kPolicyPage = 256;

// The source's neighbours as recall hits, fused on the semantic signal only.
Result<std::vector<AtomHit>, MemError> policy_neighbours(MemoryEngine& engine, Connection& c,
                                                         const AttachedRegion& handle, const SimilarityPolicy& policy,
                                                         std::span<const float> vector, OperationGuard& guard,
                                                         const CancelTokenRef& token) {
  // One more than the policy asks for, because the source can turn up among its own nearest atoms
  // and take_similarity_candidates drops it: neighbors = 5 fetches 6 and still leaves 5. The
  // largest value is kept as it is, since adding 1 would wrap it to 0.
  const std::uint64_t k =
      policy.neighbors == std::numeric_limits<std::uint64_t>::max() ? policy.neighbors : policy.neighbors + 1;
  RecallQuery query = RecallQuery(k).with_kinds(policy.kinds);
  query.embedding = std::vector<float>(vector.begin(), vector.end());
  query.weights = FusionWeights{1.0f, 0.0f, 0.0f, 0.0f};
  RecallCandidates candidates;
  // The two kinds of region differ only in how candidates are found. Both branches fill the same
  // RecallCandidates, so the fusing and the cut to k below are shared.
  if (handle.encrypted()) {
    candidates = VIDU_TRY(ann_candidates(engine, handle, query, vector, c, guard, k, token));
  } else {
    candidates = VIDU_TRY(query_plaintext_neighbours(handle, query, vector, c, token));
  }
  std::vector<AtomHit> hits = fuse_candidates(std::move(candidates), query.weights, now_micros(), k);
  VIDU_TRY(check_cancel(token));
  return hits;
}

// Removes a gone source's policy with its managed edges; the marks removed.
Result<std::uint64_t, MemError> drop_policy(MemoryEngine& engine, Connection& c, std::string_view name,
                                            const AttachedRegion& handle, std::int64_t src,
                                            const CancelTokenRef& token) {
  VIDU_TRY(check_cancel(token));
  // The region is validated again inside this transaction: the read step that found the source
  // gone used another connection and ended before BEGIN.
  VIDU_TRY(engine.validate_region(c, handle, name, true));
  const sql::Value params[] = {sql::Value::integer(src)};
  // Counted before the deletes, since afterwards no mark is left to count. The figure is the
  // number of marks, not of edges deleted.
  const QueryResult count =
      VIDU_TRY(query(c, "SELECT COUNT(*) FROM memory_similarity_edges WHERE src_id = $1", params));
  std::int64_t marks = 0;
  if (!count.rows.empty() && !count.rows[0].empty()) marks = VIDU_TRY(expect_integer(count.rows[0][0]));
  // The edges must go before the marks, because the subquery tells managed edges by their marks.
  // In the other order it would match nothing, and the edges would stay behind looking like
  // explicit links.
  VIDU_TRY(execute(c,
                   "DELETE FROM memory_edges WHERE src_id = $1 AND kind = 'similar_to' AND dst_id IN "
                   "(SELECT dst_id FROM memory_similarity_edges WHERE src_id = $1)",
                   params));
  VIDU_TRY(execute(c, "DELETE FROM memory_similarity_edges WHERE src_id = $1", params));
  VIDU_TRY(execute(c, "DELETE FROM memory_similarity_policies WHERE src_id = $1", params));
  VIDU_TRY(check_cancel(token));
  // A negative count reads as 0, as the cast would turn -1 into the largest unsigned value.
  return marks < 0 ? 0 : static_cast<std::uint64_t>(marks);
}

// One transaction on the connection: BEGIN, the body, COMMIT; ROLLBACK on
// any failure after BEGIN.
template <class Body>
Result<ReweaveCounts, MemError> in_transaction(Connection& c, Body&& body) {
  // A failed BEGIN returns straight away, as there is nothing to roll back yet.
  VIDU_TRY(begin(c));
  auto done = body();
  // The body's own error is what the caller gets; the rollback reports nothing that could replace
  // it.
  if (!done.ok()) {
    rollback_quietly(c);
    return done;
  }
  VIDU_TRY(commit_or_rollback(c));
  return done;
}

}  // namespace

Result<RecallCandidates, MemError> query_plaintext_neighbours(const AttachedRegion& handle, const RecallQuery& query,
                                                              std::span<const float> vector, Connection& c,
                                                              const CancelTokenRef& token) {
  // The token is looked at once per kind before the statement is built, so a long kinds list does
  // not delay a cancel.
  for (std::size_t i = 0; i < query.kinds.size(); ++i) VIDU_TRY(check_cancel(token));
  return run_candidate_statement(
      c, plain_neighbour_statement(handle.table(), handle.metric, handle.region_id, query, vector, now_micros()),
      token);
}

Result<ReweaveCounts, MemError> MemoryEngine::rebuild_similarity(std::string_view name, const CancelTokenRef& token,
                                                                 OperationGuard& guard) {
  VIDU_TRY(check_cancel(token));
  const AttachedRegion handle = VIDU_TRY(attached_region(name));
  ReweaveCounts total;
  // Pages are keyed by the last src_id seen, not by an offset, because drop_policy deletes rows on
  // the way. If 3 policies of the first page were dropped, an offset of 256 would skip 3 that were
  // never handled.
  std::int64_t cursor = std::numeric_limits<std::int64_t>::min();
  for (;;) {
    VIDU_TRY(check_cancel(token));
    std::vector<std::int64_t> ids;
    {
      ConnectionPtr c = VIDU_TRY(open_connection(database_));
      const sql::Value params[] = {sql::Value::integer(handle.region_id), sql::Value::integer(cursor)};
      const QueryResult rows = VIDU_TRY(query(
          *c,
          fmt::format("SELECT src_id FROM memory_similarity_policies WHERE region_id = $1 AND src_id > $2 "
                      "ORDER BY src_id LIMIT {}",
                      kPolicyPage),
          params));
      for (const std::vector<sql::Value>& row : rows.rows) {
        VIDU_TRY(check_cancel(token));
        ids.push_back(VIDU_TRY(expect_integer(row.at(0))));
      }
    }
    // An empty page is the only successful way out. A region with 300 policies takes three id
    // queries, returning 256, 44 and 0 rows.
    if (ids.empty()) return total;
    cursor = ids.back();

    VIDU_TRY(check_cancel(token));
    // The full rows are fetched by id on a second connection. A policy deleted since the id query
    // is simply not returned, and paging is unaffected because the cursor came from the ids.
    std::vector<SimilarityPolicy> policies;
    {
      ConnectionPtr c = VIDU_TRY(open_connection(database_));
      const sql::Value params[] = {sql::Value::integer(handle.region_id)};
      const QueryResult rows = VIDU_TRY(query(
          *c,
          fmt::format("SELECT src_id, neighbors, max_distance, CAST(kinds AS TEXT) FROM memory_similarity_policies "
                      "WHERE region_id = $1 AND src_id IN ({}) ORDER BY src_id",
                      format_id_list(ids)),
          params));
      for (const std::vector<sql::Value>& row : rows.rows) {
        VIDU_TRY(check_cancel(token));
        policies.push_back(VIDU_TRY(decode_similarity_policy(row)));
      }
    }

    for (const SimilarityPolicy& policy : policies) {
      // Read step.
      bool live = false;
      std::vector<SimilarityCandidate> candidates;
      {
        ConnectionPtr c = VIDU_TRY(open_connection(database_));
        VIDU_TRY(check_cancel(token));
        VIDU_TRY(validate_region(*c, handle, name, true));
        const sql::Value params[] = {sql::Value::integer(policy.src_id), sql::Value::integer(handle.region_id),
                                     sql::Value::timestamp(now_micros())};
        const QueryResult found = VIDU_TRY(query(
            *c,
            fmt::format("SELECT 1 FROM {} WHERE id = $1 AND region_id = $2 AND (expires_at IS NULL OR expires_at > "
                        "$3) LIMIT 1",
                        handle.table()),
            params));
        // A source whose row is still stored but whose expires_at is at or before now counts as
        // gone, and its policy is dropped below rather than rewoven.
        live = !found.rows.empty();
        if (live) {
          AtomVectorStats stats = VIDU_TRY(read_atom_vector(*database_, *c, name, handle, policy.src_id));
          VIDU_TRY(check_cancel(token));
          // The result is held instead of unwrapped with VIDU_TRY, so that the source's vector is
          // zeroed on the failing path too before the error is passed on.
          auto hits = policy_neighbours(*this, *c, handle, policy, stats.vector, guard, token);
          secure_zero(stats.vector.data(), stats.vector.size() * sizeof(float));
          if (!hits.ok()) return Err{std::move(hits).error()};
          candidates = take_similarity_candidates(std::move(hits).value(), policy);
        }
      }
      // Write step.
      ConnectionPtr c = VIDU_TRY(open_connection(database_));
      // The read connection has closed with its scope, and the neighbour search is finished,
      // before this transaction begins. It therefore covers only the writes and their checks.
      auto step = in_transaction(*c, [&]() -> Result<ReweaveCounts, MemError> {
        if (live) return reweave_similar_edges(*this, *c, name, handle, policy.src_id, candidates, token, true);
        const std::uint64_t cleared = VIDU_TRY(drop_policy(*this, *c, name, handle, policy.src_id, token));
        return ReweaveCounts{0, cleared};
      });
      c.reset();
      if (!step.ok()) {
        detach_if_vanished(name, handle.region_id, step.error(), guard);
        return Err{std::move(step).error()};
      }
      // Added only after the policy's transaction has committed. When a later policy fails, the
      // caller gets the error without these totals.
      total.rewoven += step->rewoven;
      total.cleared += step->cleared;
      VIDU_TRY(check_cancel(token));
    }
  }
}

}  // namespace viduvurar::memory
