/*
 * Turns a point store into a finished index: checks, grouping into cells, renumbering cell by
 * cell, then norms, codes and graph, all over the new ids. Local arcs enter the one GraphBuilder
 * first, because the cross-cell step reads a snapshot of them; the random overlay and the medoid
 * chain follow, and freezing merges everything. A failing step ends the build with its error, and
 * the half-filled index is dropped.
 */
#include "vector/ann/index.hpp"

#include <fmt/format.h>
#include <malloc.h>

#include "common/panic.hpp"
#include "vector/ann/construct.hpp"
#include "vector/ann/cross_cell.hpp"

namespace viduvurar::zoziz {
namespace {

// True when some attribute holds two different codes, which is exactly when the partition will
// have at least two cells. Fewer than two points, or no attributes, give false.
bool codes_vary(const PointStore& s) {
  if (s.len() < 2) return false;
  for (const auto& col : s.columns())
    for (std::uint32_t c : col)
      if (c != col[0]) return true;
  return false;
}

// Appends each cell's arcs one way, as listed. Lists are consumed in cell order on one thread, and
// each is freed as soon as it is copied, so lists and builder rows are not both held in full.
Result<void, ZozizError> collect_local_graphs(const PointStore& store, const CosineNorms& norms,
                                              const AttributePartition& partition, const BuildParams& params,
                                              GraphBuilder& builder, const CancelToken* cancel) {
  std::vector<std::vector<Arc>> lists = VIDU_TRY(build_local_edges(store, norms, partition, params, cancel));
  VIDU_ASSERT(lists.size() == partition.cell_count(), "one local arc list per cell");
  for (std::vector<Arc>& list : lists) {
    for (const Arc& a : list) VIDU_TRY(builder.add_arc(a.first, a.second));
    std::vector<Arc>().swap(list);
  }
  return {};
}

// A null token means the build cannot be cancelled.
Result<void, ZozizError> check_cancelled(const CancelToken* cancel) {
  if (cancel != nullptr && cancel->is_cancelled()) return Err{ZozizError::cancelled()};
  return {};
}

Result<ZozizIndex, ZozizError> build_index(PointStore input, const BuildParams& params, const CancelToken* cancel) {
  // Read before the buffers are taken out of `input` below.
  const std::size_t n = input.len(), d = input.dimension(), k = input.attribute_count();
  const bool vary = codes_vary(input);
  if (n == 0) return Err{ZozizError::invalid_input("cannot build index from empty point store")};
  VIDU_TRY(params.validate());
  const bool large = params.large_index_threshold == 0 || n > params.large_index_threshold;
  // Only the error matters here; the count is dropped. A covering that cannot be counted fails
  // before any vector is moved or normalised. `vary` stands in for "two or more cells", since the
  // partition does not exist yet.
  if (params.m_greedy != 0 && params.metric != DistanceMetric::Inner && vary && large &&
      params.sigma_high > params.sigma_low)
    VIDU_TRY(covering_subset_count(std::min<std::uint64_t>(params.covering_strength, k), k));

  WipedVec<float> data = input.take_data();
  AttributeColumns columns = input.take_columns();
  if (params.metric == DistanceMetric::Cosine) normalize_rows(data, d);
  // The partition over the input order (a store view of the same buffers).
  PointStore view = VIDU_TRY(PointStore::create(std::move(data), d, std::move(columns)));
  AttributePartition partition = AttributePartition::build(view);

  ZozizIndex out;
  out.original_ids.reserve(n);
  // Position in this concatenation is the internal id. Codes 5, 9, 3 give cells 3:[2], 5:[0],
  // 9:[1], so original_ids = [2, 0, 1] and inverse = [1, 2, 0].
  for (const PartitionCell& c : partition.cells())
    out.original_ids.insert(out.original_ids.end(), c.points.begin(), c.points.end());
  std::vector<std::uint32_t> inverse(n);
  for (std::size_t i = 0; i < n; ++i) inverse[out.original_ids[i]] = static_cast<std::uint32_t>(i);
  {
    WipedVec<float> renumbered(n * d, 0.0f);
    const std::span<const float> src = view.data();
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t from = static_cast<std::size_t>(out.original_ids[i]) * d;
      std::copy(src.begin() + static_cast<std::ptrdiff_t>(from), src.begin() + static_cast<std::ptrdiff_t>(from + d),
                renumbered.begin() + static_cast<std::ptrdiff_t>(i * d));
    }
    AttributeColumns cols(k, std::vector<std::uint32_t>(n));
    for (std::size_t a = 0; a < k; ++a) {
      const std::span<const std::uint32_t> col = view.column(a);
      for (std::size_t i = 0; i < n; ++i) cols[a][i] = col[out.original_ids[i]];
    }
    // Until here the cells hold input positions, which the copies above relied on; from here on
    // they hold internal ids.
    partition.renumber(inverse);
    std::vector<std::uint32_t>().swap(inverse);
    view = PointStore();  // the input vectors are wiped here
    out.store = VIDU_TRY(PointStore::create(std::move(renumbered), d, std::move(cols)));
  }
  out.norms = VIDU_TRY(CosineNorms::create(out.store, params.metric));
  const bool only_scan = scan_only(params, n);
  // A graph build always gets trained codes, which the cross-cell step is handed; a scan-only
  // index trains them just for binary reranking.
  if (params.metric != DistanceMetric::Inner && (params.binary_rerank_factor != 0 || !only_scan))
    out.sq8 = Sq8Quantizer::train(out.store);
  else
    out.sq8 = VIDU_TRY(Sq8Quantizer::empty(d));
  if (params.metric != DistanceMetric::Inner && params.binary_rerank_factor != 0)
    out.binary = VIDU_TRY(BinaryCodes::build(out.store.data(), d));
  else
    out.binary = VIDU_TRY(BinaryCodes::signs_only(d));
  const std::size_t cells = partition.cell_count();
  out.point_cell.resize(n);
  for (std::size_t c = 0; c < cells; ++c)
    for (std::uint32_t p : partition.cell(c).points) out.point_cell[p] = static_cast<std::uint32_t>(c);
  GraphBuilder builder = VIDU_TRY(GraphBuilder::create(n));
  out.medoids.resize(cells);
  if (only_scan) {
    // No cell is empty, so front() exists; it is the cell's lowest id.
    for (std::size_t c = 0; c < cells; ++c) out.medoids[c] = partition.cell(c).points.front();
  } else {
    VIDU_TRY(check_cancelled(cancel));
    VIDU_TRY(collect_local_graphs(out.store, out.norms, partition, params, builder, cancel));
    for (std::size_t c = 0; c < cells; ++c)
      out.medoids[c] = centroid_medoid(out.store, params.metric, partition.cell(c).points);
  }
  const bool global = !only_scan && global_graph_enabled(params, n, cells);
  if (global) {
    VIDU_TRY(check_cancelled(cancel));
    {
      // A separate copy, so edges appended to the builder do not change the graph being read. The
      // scope frees it before the remaining edges are added.
      const CsrGraph snapshot = VIDU_TRY(builder.snapshot());
      VIDU_TRY(build_cross_cell_edges(out.store, partition, out.medoids, out.point_cell, out.sq8, snapshot, params,
                                      builder));
    }
    VIDU_TRY(check_cancelled(cancel));
    add_random_overlay(n, params.m_random, params.seed, builder);
    VIDU_TRY(chain_medoids(out.medoids, builder));
  }
  if (only_scan) {
    // n + 1 zero offsets make n empty rows, so row(i) stays valid for every point.
    out.graph = VIDU_TRY(CsrGraph::create(std::vector<std::uint32_t>(n + 1, 0), {}, n));
  } else {
    out.graph = VIDU_TRY(std::move(builder).into_csr());
  }
  if (global && n > 1) {
    // Every id, so the centroid is that of the whole store rather than of one cell.
    std::vector<std::uint32_t> all(n);
    for (std::size_t i = 0; i < n; ++i) all[i] = static_cast<std::uint32_t>(i);
    out.global_medoid = centroid_medoid(out.store, params.metric, all);
  }
  out.partition = std::move(partition);
  out.params = params;
  return out;
}

}  // namespace

Result<ZozizIndex, ZozizError> ZozizIndex::build(PointStore input, const BuildParams& params,
                                                 const CancelToken* cancel) {
  // Taken before the move empties `input`. The trim below also runs after a failed build.
  const std::size_t vector_bytes = input.data().size_bytes();
  auto built = build_index(std::move(input), params, cancel);
  // The build's scratch (graph rows, candidate lists, per-thread buffers) is
  // freed by now, but the C allocator keeps it mapped for reuse that never
  // comes once the index's buffers are huge mappings of their own
  // (alloc.hpp). Give those pages back, so a large index costs the memory of
  // its buffers alone; small builds leave the allocator as it is.
  if (vector_bytes >= (std::size_t{2} << 20)) malloc_trim(0);
  return built;
}

}  // namespace viduvurar::zoziz
