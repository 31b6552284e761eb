/*
 * Turns the Python recall arguments into the engine's query, and runs the diversified recall, its
 * preflight and the ANN index persist against a MemoryEngine. Each function that takes an engine
 * starts by reading the current cancel token from its database. Both MMR paths then share one set
 * of argument checks, answer a zero size without touching the region, and otherwise go to the
 * engine. Failures come back as MemError, VIDU_TRY leaving the function at the first one.
 */
#include "python/memory/recall_calls.hpp"

#include <cmath>
#include <utility>

#include "memory/frame.hpp"
#include "memory/read_frame.hpp"
#include "memory/recall.hpp"
#include "memory/sealed_segment.hpp"
#include "sql/connection/ann_methods.hpp"

namespace viduvurar::python {

using memory::MemError;

// Text, embedding, kinds and payload filter are moved out of `args`, so the caller must not read
// them afterwards.
memory::RecallQuery build_recall_query(RecallArgs&& args) {
  memory::RecallQuery q(args.k);
  q.text = std::move(args.text);
  q.embedding = std::move(args.embedding);
  q.kinds = std::move(args.kinds);
  RecallOptionsRecord& o = args.options;
  q.payload_filter = std::move(o.payload_filter);
  // The default applies only when no weights were given at all; the four values are then taken by
  // position.
  const std::array<float, 4> w = o.weights.value_or(kDefaultFusionWeights);
  q.weights = memory::FusionWeights{w[0], w[1], w[2], w[3]};
  q.as_of = o.as_of_micros;
  if (o.graph_expand) {
    memory::GraphExpand g;
    g.edge_kinds = std::move(o.graph_expand->edge_kinds);
    g.depth = o.graph_expand->depth;
    g.limit = o.graph_expand->budget;
    q.graph_expand = std::move(g);
  }
  q.include_superseded = o.include_superseded;
  return q;
}

namespace {

// The checks both MMR methods run first, in this order.
Result<void, MemError> mmr_argument_checks(const CancelTokenRef& token, std::uint64_t fetch_k, float lambda) {
  VIDU_TRY(memory::check_cancel(token));
  // Both ends count as valid: 0.0 and 1.0 pass, while 1.5, NaN and the infinities fail.
  if (!(std::isfinite(lambda) && lambda >= 0.0f && lambda <= 1.0f)) {
    return Err{MemError::message("MMR lambda must be finite and between 0 and 1")};
  }
  if (fetch_k > memory::kMmrCandidateLimit) {
    return Err{MemError::work_limit_exceeded(memory::kMmrCandidateLimit, "MMR candidate count")};
  }
  return {};
}

}  // namespace

Result<std::vector<memory::AtomHit>, MemError> recall_mmr_checked(memory::MemoryEngine& engine,
                                                                  std::string_view region,
                                                                  memory::RecallQuery query, std::uint64_t k,
                                                                  float lambda) {
  const CancelTokenRef token = memory::current_token(*engine.database());
  VIDU_TRY(mmr_argument_checks(token, query.k, lambda));
  if (query.graph_expand) return Err{MemError::message("MMR recall does not support graph expansion")};
  // Placed after the checks, so k = 0 with lambda 2.0 is still an error, while k = 0 with valid
  // arguments gives an empty list even for an unknown region.
  if (k == 0 || query.k == 0) return std::vector<memory::AtomHit>{};
  return engine.recall_mmr(region, std::move(query), memory::MmrRequest{k, lambda});
}

Result<void, MemError> preflight_mmr_checked(memory::MemoryEngine& engine, std::string_view region,
                                             std::uint64_t k, std::uint64_t fetch_k, float lambda) {
  const CancelTokenRef token = memory::current_token(*engine.database());
  VIDU_TRY(mmr_argument_checks(token, fetch_k, lambda));
  if (k == 0 || fetch_k == 0) return {};
  // The region, its metric and the two size limits.
  VIDU_TRY(engine.preflight_mmr(region, fetch_k, k));
  const std::string name = memory::lower_name(region);
  // The use guard taken from this handle lives in its own block, so the region is released again
  // before the last token check.
  const memory::AttachedRegion handle = VIDU_TRY(engine.attached_region(name));
  { const storage::RegionUseGuard use = VIDU_TRY(engine.preflight_region(name, handle, token)); }
  // A cancellation that arrived during the preflight is reported here instead of success.
  VIDU_TRY(memory::check_cancel(token));
  return {};
}

Result<exec::AnnSegmentManifest, MemError> persist_region_ann_index(memory::MemoryEngine& engine,
                                                                    std::string_view region) {
  const CancelTokenRef token = memory::current_token(*engine.database());
  VIDU_TRY(memory::check_cancel(token));
  const std::string name = memory::lower_name(region);
  const memory::AttachedRegion handle = VIDU_TRY(engine.attached_region(name));
  // Encrypted regions leave here, before the shape table is asked for.
  if (handle.encrypted()) return memory::persist_sealed_ann_index(engine, name, handle, token);
  const std::string table = handle.table();
  return memory::read_in_frame(engine, name, handle,
                               [&](memory::Connection& c) -> Result<exec::AnnSegmentManifest, MemError> {
                                 auto manifest = connection::persist_ann_index(c, table, "embedding");
                                 if (!manifest.ok()) return Err{MemError(std::move(manifest).error())};
                                 return std::move(manifest).value();
                               });
}

}  // namespace viduvurar::python
