// The recall pipeline and the engine's recall entries (see recall.hpp).
#include "memory/recall.hpp"

#include <unordered_set>

#include "memory/engine.hpp"
#include "memory/fusion.hpp"
#include "memory/keywords.hpp"
#include "memory/plaintext.hpp"
#include "memory/read_frame.hpp"
#include "memory/read_limits.hpp"
#include "memory/recall_stages.hpp"
#include "memory/sealed_read.hpp"
#include "memory/writes.hpp"

namespace viduvurar::memory {

// Charges made for earlier hits stay spent when a later one is refused. The wipe covers the whole
// list, including hits already charged, so no contents outlive the failed call.
Result<std::vector<AtomHit>, MemError> convert_hits(std::vector<AtomHit> hits) {
  for (const AtomHit& hit : hits) {
    auto charged = charge_atom(BudgetStack::Result, hit.kind.size(), hit.text.size(), hit.payload);
    if (!charged.ok()) {
      for (AtomHit& h : hits) h.wipe_contents();
      return Err{std::move(charged).error()};
    }
  }
  return hits;
}

// Builds and runs the candidate statement inside the read frame. Its caller uses it for plaintext
// regions only, so the frame has already given up the memory-operation lock when the statement
// runs, and a registered use of the region covers the read.
Result<RecallCandidates, MemError> plain_recall_candidates(MemoryEngine& engine, std::string_view name,
                                                           const AttachedRegion& handle, const RecallQuery& query,
                                                           std::span<const float> vector, std::uint64_t pool,
                                                           bool nearest, const CancelTokenRef& token,
                                                           CandidateContents contents) {
  return read_in_frame(engine, name, handle, [&](Connection& c) -> Result<RecallCandidates, MemError> {
    CandidateStatement statement =
        plain_candidate_statement(handle.table(), handle.metric, handle.region_id, query, vector, pool, now_micros());
    // A k-row pool is the k nearest: the vector index measures every row of
    // the region (on a table with a graph, its search's breadth would
    // follow the row limit).
    statement.plan_options.exact_ann = nearest;
    return run_candidate_statement(c, statement, token, contents);
  });
}

// Checks that the candidates are still live and registers a use of each, under one hold of the
// memory-operation lock. The returned guard keeps those uses until the caller drops it, which lets
// the reranker run without the lock.
Result<storage::AtomUseGuard, MemError> pin_rerank_atoms(MemoryEngine& engine, std::string_view name,
                                                        const AttachedRegion& handle,
                                                        std::span<const RecallCandidate> candidates) {
  std::vector<std::int64_t> ids;
  ids.reserve(candidates.size());
  for (const RecallCandidate& c : candidates) ids.push_back(c.id);
  ids = sorted_unique_ids(ids);
  for (std::int64_t id : ids) {
    // Use keys are unsigned, so a negative id must be stopped before the conversion below: -1
    // would turn into the largest 64-bit key.
    if (id < 0) return Err{MemError::msg("atom id {} cannot name an atom key", id)};
  }
  OperationGuard guard(engine.database());
  ConnectionPtr c;
  auto pinned = [&]() -> Result<storage::AtomUseGuard, MemError> {
    c = VIDU_TRY(open_connection(engine.database()));
    VIDU_TRY(engine.validate_region(*c, handle, name, false));
    for (std::size_t at = 0; at < ids.size(); at += 256) {
      // The last batch takes what is left: 600 ids are checked as 256, 256 and 88.
      const std::size_t n = std::min<std::size_t>(256, ids.size() - at);
      VIDU_TRY(require_live_atoms(*engine.database(), *c, handle, name, std::span(ids).subspan(at, n)));
    }
    std::vector<std::uint64_t> uses(ids.begin(), ids.end());
    return engine.database()->acquire_atom_uses(std::move(uses));
  }();
  // Needs the guard still held, so it comes before the release below; the connection is also ended
  // before the lock is given up.
  if (!pinned.ok()) engine.detach_if_vanished(name, handle.region_id, pinned.error(), guard);
  c.reset();
  guard.release();
  return pinned;
}

// Shared body of recall and recall_mmr. It returns hits not yet charged to the result budget; both
// callers pass them through convert_hits. Each stage hands its list to the next by move, and a
// failure at any point returns the error without a partial list.
Result<std::vector<AtomHit>, MemError> MemoryEngine::run_recall(std::string_view region, RecallQuery query,
                                                                bool rerank, bool record_access,
                                                                std::optional<MmrRequest> mmr,
                                                                const CancelTokenRef& token, RecallPool gather) {
  const std::string name = lower_name(region);
  const AttachedRegion handle = VIDU_TRY(attached_region(name));
  if (query.k == 0) return std::vector<AtomHit>{};
  // Here query.k is the number of fused candidates and mmr->k the number selected from them, so
  // both sizes are checked before any embedding or search work is spent.
  if (mmr) VIDU_TRY(check_mmr_limits(handle.metric, handle.dim, query.k, mmr->k));
  // Held until the function returns, so the region stays registered as in use across stages that
  // hold no lock, such as the embedder call.
  const storage::RegionUseGuard use = VIDU_TRY(preflight_region(name, handle, token));
  VIDU_TRY(validate_fusion_weights(query.weights));
  RerankSettings reranker;
  if (rerank) {
    // Taken once, so a concurrent set_reranker cannot swap the reranker or its constant between
    // this check and the rerank stage.
    reranker = recall_->reranker_snapshot();
    if (reranker.reranker) VIDU_TRY(check_rrf_constant(reranker.strategy, reranker.rrf_k));
  }

  // The query vector.
  std::vector<float> vector;
  if (query.embedding) {
    vector = *query.embedding;
  } else {
    if (!query.text) return Err{MemError::message("recall requires either text or embedding")};
    VIDU_TRY(check_cancel(token));
    const std::string texts[] = {*query.text};
    auto embedded = handle.embedder->embed_queries_with_cancel(texts, token);
    // Tested before the embedder's own result, so a cancelled request reports the cancellation
    // even when the embedder failed as well.
    VIDU_TRY(check_cancel(token));
    if (!embedded.ok()) return Err{embed_failure(std::move(embedded).error())};
    vector = VIDU_TRY(first_vector(std::move(embedded).value()));
  }
  // Covers both sources: a vector supplied by the caller and one the embedder produced.
  VIDU_TRY(check_embedding(name, handle.dim, vector, "query"));

  // Semantic candidates, then keyword scores.
  const bool nearest = gather == RecallPool::Nearest && !handle.encrypted() && distance_ordered(query);
  // With k = 10 a nearest pool holds 10 rows, while the general pool holds max(40, 4096) = 4096;
  // at k = 2000 the general pool grows to 8000.
  const std::uint64_t pool = nearest ? clamp_count(query.k) : recall_pool_size(query.k);
  // The reranker compares candidates with the query text, so a request carrying only an embedding
  // is ranked by fusion even when a reranker is set.
  const bool reranking = reranker.reranker && query.text;
  RecallCandidates candidates;
  // A plaintext pool ranked by fusion keeps its rows' texts and payloads as
  // stored: only the k hits decode theirs.
  const CandidateContents contents =
      handle.encrypted() || reranking ? CandidateContents::Decoded : CandidateContents::Stored;
  // Fetches and keyword-scores a pool as one step, because the fallback below may need it a second
  // time: freshly read rows carry no scores from the first pass.
  const auto plain_pool = [&](CandidateContents taken) -> Result<RecallCandidates, MemError> {
    RecallCandidates pool_rows =
        VIDU_TRY(plain_recall_candidates(*this, name, handle, query, vector, pool, nearest, token, taken));
    VIDU_TRY(check_cancel(token));
    VIDU_TRY(bm25_scores(pool_rows, query_terms(query.text), token));
    return pool_rows;
  };
  if (handle.encrypted()) {
    candidates = VIDU_TRY(with_live_sealed_read(*this, name, handle, [&](Connection& c, OperationGuard& guard) {
      return ann_candidates(*this, handle, query, vector, c, guard, pool, token);
    }));
  } else {
    candidates = VIDU_TRY(plain_pool(contents));
  }
  VIDU_TRY(check_cancel(token));
  // Fixed once, so a second fusion after a re-read ranks against the same time as the first.
  const std::int64_t anchor = query.as_of ? *query.as_of : now_micros();

  // Ranking and the cut to k.
  std::vector<AtomHit> hits;
  if (!reranking) {
    if (contents == CandidateContents::Stored) {
      // The candidates are moved in and cannot be reused after a failure, which is another reason
      // the fallback must fetch a new pool.
      auto fused = fuse_stored_candidates(std::move(candidates), query.weights, anchor, query.k);
      if (fused.ok()) {
        hits = std::move(fused).value();
      } else {
        // A kept row whose stored cells do not decode: the pool is read
        // again decoded whole, so the failure is the one that reading gives
        // (the first refused row of the pool, its route's error).
        candidates = VIDU_TRY(plain_pool(CandidateContents::Decoded));
        VIDU_TRY(check_cancel(token));
        hits = fuse_candidates(std::move(candidates), query.weights, anchor, query.k);
      }
    } else {
      hits = fuse_candidates(std::move(candidates), query.weights, anchor, query.k);
    }
  } else {
    VIDU_TRY(check_cancel(token));
    // Declared outside the branch so that the pin spans the rerank call; it stays empty for a
    // plaintext region.
    std::optional<storage::AtomUseGuard> pin;
    if (handle.encrypted()) pin.emplace(VIDU_TRY(pin_rerank_atoms(*this, name, handle, candidates)));
    VIDU_TRY(check_cancel(token));
    auto reranked = rerank_candidates(*reranker.reranker, std::move(candidates), query.weights, anchor, *query.text,
                                      query.k, reranker.strategy, reranker.rrf_k, token);
    // Dropped as soon as the reranker returns, before its error is looked at, so the atoms are not
    // held through the later stages.
    pin.reset();
    if (!reranked.ok()) return Err{embed_failure(std::move(reranked).error())};
    hits = std::move(reranked).value();
    VIDU_TRY(check_cancel(token));
  }
  VIDU_TRY(check_cancel(token));

  // Selects from hits already cut to query.k, using the same query vector as the search, and
  // leaves at most mmr->k of them.
  if (mmr) hits = VIDU_TRY(mmr_select(*this, name, handle, std::move(hits), mmr->lambda, vector, mmr->k, token));

  if (query.graph_expand) {
    std::vector<std::int64_t> seeds;
    seeds.reserve(hits.size());
    // Holds the ids of the ranked hits before anything is appended, so an expanded atom that is
    // already a hit is not listed twice. The result can therefore be longer than k: 10 hits and 3
    // new neighbours give 13.
    std::unordered_set<std::int64_t> ranked;
    for (const AtomHit& h : hits) {
      seeds.push_back(h.id);
      ranked.insert(h.id);
    }
    ExpansionRequest request;
    request.kinds = query.kinds;
    // The request borrows the filter and expansion settings from query, which must stay alive and
    // unchanged until hydration returns.
    request.payload_filter = query.payload_filter ? &*query.payload_filter : nullptr;
    request.expand = &*query.graph_expand;
    request.seeds = seeds;
    std::vector<AtomHit> expanded =
        VIDU_TRY(handle.encrypted() ? hydrate_expanded_sealed(*this, name, handle, request, token)
                                    : hydrate_expanded_plain(*this, name, handle, request, token));
    VIDU_TRY(check_cancel(token));
    for (AtomHit& hit : expanded) {
      if (!ranked.contains(hit.id)) hits.push_back(std::move(hit));
    }
  }

  VIDU_TRY(check_cancel(token));
  // Runs after expansion, so appended atoms count as accessed too. A failure here fails the whole
  // recall.
  if (record_access) VIDU_TRY(recall_->record_accesses(handle.region_id, hits, now_micros(), token));
  return hits;
}

// Charging comes after run_recall has recorded the accesses, so a refused charge returns no hits
// but leaves those accesses recorded.
Result<std::vector<AtomHit>, MemError> MemoryEngine::recall(std::string_view region, RecallQuery query) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  std::vector<AtomHit> hits = VIDU_TRY(run_recall(region, std::move(query), true, true, std::nullopt, token));
  return convert_hits(std::move(hits));
}

// Runs a full recall, then fetches the edges whose source and destination are both among the
// returned atoms, expanded ones included.
Result<RecallProfile, MemError> MemoryEngine::profile(std::string_view region, RecallQuery query,
                                                      std::uint64_t edge_limit) {
  RecallProfile out;
  out.atoms = VIDU_TRY(recall(region, std::move(query)));
  std::vector<std::int64_t> ids;
  ids.reserve(out.atoms.size());
  for (const AtomHit& h : out.atoms) ids.push_back(h.id);
  // The limit is raised by one below, and the largest value would wrap to 0.
  if (edge_limit == std::numeric_limits<std::uint64_t>::max()) {
    return Err{MemError::message("profile edge limit out of range")};
  }
  EdgeQuery edges;
  edges.src = ids;
  edges.dst = ids;
  // One extra edge reveals whether more exist: with a limit of 50 it asks for 51, and a 51st is
  // cut off and sets edges_truncated, while exactly 50 leaves it false.
  edges.limit = edge_limit + 1;
  out.edges = VIDU_TRY(fetch_edges(region, edges));
  if (out.edges.size() > edge_limit) {
    out.edges.resize(static_cast<std::size_t>(edge_limit));
    out.edges_truncated = true;
  }
  // Recall has already charged the atoms, so only edges are charged here, after the cut, so the
  // extra one costs nothing.
  for (const MemoryEdge& edge : out.edges) {
    VIDU_TRY(charge_edge(BudgetStack::Result, edge.evidence ? &*edge.evidence : nullptr));
  }
  return out;
}

// Differs from recall only in passing the MMR request: query.k sets how many candidates are fused
// and mmr.k how many are kept.
Result<std::vector<AtomHit>, MemError> MemoryEngine::recall_mmr(std::string_view region, RecallQuery query,
                                                                MmrRequest mmr) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  std::vector<AtomHit> hits = VIDU_TRY(run_recall(region, std::move(query), true, true, mmr, token));
  return convert_hits(std::move(hits));
}

// Runs the MMR admission checks alone, with no embedding or search, so a caller can learn early
// that a request is too large. The candidate cap comes before the region lookup: a fetch_k of 4097
// is refused whatever the region.
Result<void, MemError> MemoryEngine::preflight_mmr(std::string_view region, std::uint64_t fetch_k, std::uint64_t k) {
  const CancelTokenRef token = current_token(*database_);
  VIDU_TRY(check_cancel(token));
  if (fetch_k > kMmrCandidateLimit) {
    return Err{MemError::work_limit_exceeded(kMmrCandidateLimit, "MMR candidate count")};
  }
  const AttachedRegion handle = VIDU_TRY(attached_region(lower_name(region)));
  return check_mmr_limits(handle.metric, handle.dim, fetch_k, k);
}

// Affects recalls that take their snapshot afterwards; one already past that point finishes with
// the settings it copied.
void MemoryEngine::set_reranker(std::shared_ptr<Reranker> reranker, RerankStrategy strategy, float rrf_k) {
  std::shared_ptr<Reranker> previous = recall_->set_reranker(RerankSettings{std::move(reranker), strategy, rrf_k});
  previous.reset();  // released after the slot's lock
}

void MemoryEngine::clear_reranker() {
  std::shared_ptr<Reranker> previous = recall_->clear_reranker();
  // As in set_reranker, the old reranker is let go only after the slot's lock, so its destructor
  // cannot run under it.
  previous.reset();
}

}  // namespace viduvurar::memory
