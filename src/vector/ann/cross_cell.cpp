/*
 * Links each point to a few points in other cells, chosen to be near it and to differ from one
 * another in their attribute combinations. The attribute subsets are enumerated first, then each
 * cell gets a short list of target cells ranked by medoid distance. For each point, candidates
 * from those targets are found by SQ8 distance, reranked by exact distance and picked greedily.
 * Cells and points are processed in parallel with one output slot per item, and arcs enter the
 * builder only afterwards, in point order, so the thread count does not affect them.
 */
#include "vector/ann/cross_cell.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <queue>
#include <string>
#include <unordered_set>

#include "vector/ann/alloc.hpp"
#include "vector/ann/parallel.hpp"
#include "vector/ann/rng.hpp"

namespace viduvurar::zoziz {
namespace {

// Mixed with the build seed, the cell number and the slice number when target cells are sampled; a
// different value samples other cells and so changes the graph.
constexpr std::uint64_t kCrossCellStreamTag = 0x43524F5353545241ull;

ZozizError covering_error(std::uint64_t t, std::uint64_t w) {
  return ZozizError::invalid_input(fmt::format(
      "covering strength t={} over {} attributes requires more than {} subsets; lower t or reduce the attribute schema",
      t, w, kMaxCoveringSubsets));
}

using Scored = std::pair<std::uint32_t, std::uint32_t>;  // (order key, id)

// Read-only inputs of the per-point selection. It holds references, so the subsets and targets
// local to build_cross_cell_edges must outlive the parallel loop. medoids is indexed by cell and
// holds ids valid across the whole store, not positions inside a cell; point_cell is indexed by
// point.
struct Shared {
  const PointStore& points;
  const AttributePartition& partition;
  std::span<const std::uint32_t> medoids;
  std::span<const std::uint32_t> point_cell;
  const Sq8Quantizer& sq8;
  const CsrGraph& snapshot;
  const BuildParams& params;
  const std::vector<std::vector<std::uint64_t>>& subsets;
  const CrossCellTargets& targets;
  std::uint64_t d_budget, quota, beam;
};

// The projection key of point q for subset s: the subset's number and q's
// codes on its attributes.
std::string projection_key(const PointStore& points, std::size_t s, const std::vector<std::uint64_t>& subset,
                           std::uint32_t q) {
  // The fields have fixed sizes, so equal keys mean the same subset and the same codes. Leading
  // with the subset number keeps equal codes under different subsets apart: points with codes 3
  // and 7 on attributes 0 and 2 share a key for subset {0, 2} only.
  std::string key(reinterpret_cast<const char*>(&s), sizeof s);
  for (std::uint64_t a : subset) {
    const std::uint32_t code = points.attribute(q, a);
    key.append(reinterpret_cast<const char*>(&a), sizeof a);
    key.append(reinterpret_cast<const char*>(&code), sizeof code);
  }
  return key;
}

// Returns at most m_greedy neighbours for p, in the order picked. Targets exclude p's own cell and
// do not repeat, so neither p nor a duplicate becomes a candidate.
Result<std::vector<std::uint32_t>, ZozizError> select_cross_cell_edges(const Shared& in, std::uint32_t p) {
  const std::uint64_t k = in.targets.per_cell;
  const std::uint32_t c = in.point_cell[p];
  std::uint64_t capacity = 0;
  // Each of the k targets adds at most quota ids, so this capacity covers every push_back below,
  // and a size too large to allocate is reported as an error.
  if (__builtin_mul_overflow(k, in.quota, &capacity))
    return Err{ZozizError::overflow(fmt::format("cross-cell candidate capacity overflowed for point {}", p))};
  std::vector<std::uint32_t> candidates;
  if (auto r = try_reserve(candidates, capacity); !r.ok())
    return Err{ZozizError::overflow(fmt::format("cannot allocate {} cross-cell candidates for point {}: {}", capacity,
                                                p, alloc_failure_text(r.error())))};
  auto key_of = [&](std::uint32_t x) { return order_key(in.sq8.code_distance(p, x)); };
  for (std::uint64_t i = 0; i < k; ++i) {
    const std::uint32_t t = in.targets.targets[c * k + i];
    const std::vector<std::uint32_t>& pts = in.partition.cell(t).points;
    const std::size_t m = pts.size();
    std::vector<Scored> ranked;
    // Cells of up to twice the beam are scored in full; larger ones get a best-first search over
    // the local graph. With beam 32, a cell of 64 points is scanned and one of 65 is searched. The
    // search never checks the cell of u, so it relies on snapshot rows staying inside one cell.
    if (m > 2 * in.beam) {
      std::unordered_set<std::uint32_t> visited;
      std::priority_queue<Scored, std::vector<Scored>, std::greater<>> queue;
      std::priority_queue<Scored> best;
      const std::uint32_t start = in.medoids[t];
      visited.insert(start);
      queue.emplace(key_of(start), start);
      best.emplace(key_of(start), start);
      while (!queue.empty()) {
        const Scored taken = queue.top();
        queue.pop();
        // The top of best is its farthest entry. Once best is full and the nearest waiting point
        // is farther than that, the search stops; an equal key is still expanded.
        if (best.size() >= in.beam && taken.first > best.top().first) break;
        for (std::uint32_t u : in.snapshot.row(taken.second)) {
          if (!visited.insert(u).second) continue;
          const Scored e(key_of(u), u);
          queue.push(e);
          best.push(e);
          if (best.size() > in.beam) best.pop();
        }
      }
      while (!best.empty()) {
        ranked.push_back(best.top());
        best.pop();
      }
    } else {
      if (auto r = try_reserve(ranked, m); !r.ok())
        return Err{ZozizError::overflow(fmt::format("cannot allocate {} SQ8 cross-cell scores for point {}: {}", m, p,
                                                    alloc_failure_text(r.error())))};
      for (std::uint32_t x : pts) ranked.emplace_back(key_of(x), x);
    }
    // The search empties best from farthest to nearest, so both branches need this sort, which
    // orders by distance and then by id.
    std::sort(ranked.begin(), ranked.end());
    for (std::size_t j = 0; j < ranked.size() && j < in.quota; ++j) candidates.push_back(ranked[j].second);
  }
  if (candidates.empty()) return candidates;
  std::vector<std::pair<std::uint32_t, float>> pool;
  if (auto r = try_reserve(pool, candidates.size()); !r.ok())
    return Err{ZozizError::overflow(fmt::format("cannot allocate {} exact cross-cell rerank scores for point {}: {}",
                                                candidates.size(), p, alloc_failure_text(r.error())))};
  for (std::uint32_t q : candidates)
    pool.emplace_back(q, distance(in.params.metric, in.points.vector(p), in.points.vector(q)));
  std::stable_sort(pool.begin(), pool.end(),
                   [](const auto& a, const auto& b) { return order_key(a.second) < order_key(b.second); });
  // Rounding quota up can overshoot the budget: 100 over 8 targets gives 13 each, up to 104
  // candidates. The pool is sorted by exact distance, so the cut drops the farthest.
  if (pool.size() > in.d_budget) pool.resize(in.d_budget);
  const std::size_t goal = std::min<std::uint64_t>(in.params.m_greedy, pool.size());
  std::vector<std::uint32_t> result;
  std::vector<bool> picked(pool.size(), false);
  std::unordered_set<std::string> covered;
  const float alpha = in.params.alpha;
  // Each round rescores the unpicked candidates, because a pick covers projections and lowers the
  // gain of others that share them. p's own attributes are not counted as covered.
  while (result.size() < goal) {
    float best_score = -std::numeric_limits<float>::infinity();
    std::size_t best = pool.size();
    for (std::size_t e = 0; e < pool.size(); ++e) {
      if (picked[e]) continue;
      std::uint64_t gain = 0;
      for (std::size_t s = 0; s < in.subsets.size(); ++s)
        if (!covered.contains(projection_key(in.points, s, in.subsets[s], pool[e].first))) ++gain;
      const float dist = pool[e].second;
      float score = static_cast<float>(gain);
      // The 0.001 keeps distance decisive when no candidate adds coverage. With alpha 0.5, gain 2
      // at distance 4 scores 2.001 / 2 = 1.0005, and gain 1 at distance 0.25 scores 1.001 / 0.5 =
      // 2.002 and wins.
      if (alpha != 0.0f && dist != 0.0f) score = (static_cast<float>(gain) + 0.001f) / std::pow(dist, alpha);
      // The strict comparison leaves ties with the earlier, nearer entry. A NaN score never passes
      // it, so best can stay at pool.size().
      if (score > best_score) {
        best_score = score;
        best = e;
      }
    }
    if (best == pool.size()) break;
    picked[best] = true;
    result.push_back(pool[best].first);
    for (std::size_t s = 0; s < in.subsets.size(); ++s)
      covered.insert(projection_key(in.points, s, in.subsets[s], pool[best].first));
  }
  return result;
}

}  // namespace

// Computes w choose t and requires t <= w, since w - t is unsigned. After step j the value is (w -
// r + j) choose j, so each division is exact: w = 5, t = 3 gives r = 2, then 4, then 4 * 5 / 2 =
// 10. These values never shrink, so the limit can be tested at each step.
Result<std::uint64_t, ZozizError> covering_subset_count(std::uint64_t t, std::uint64_t w) {
  const std::uint64_t r = std::min(t, w - t);
  unsigned __int128 value = 1;
  for (std::uint64_t j = 1; j <= r; ++j) {
    value = value * (w - r + j) / j;
    if (value > kMaxCoveringSubsets) return Err{covering_error(t, w)};
  }
  return static_cast<std::uint64_t>(value);
}

Result<std::vector<std::vector<std::uint64_t>>, ZozizError> covering_subsets(std::uint64_t w, std::uint64_t t,
                                                                             std::uint64_t count) {
  std::vector<std::vector<std::uint64_t>> out;
  if (auto r = try_reserve(out, count); !r.ok())
    return Err{ZozizError::overflow(
        fmt::format("cannot allocate {} covering subsets: {}", count, alloc_failure_text(r.error())))};
  // Strength 0 yields one empty subset, whose projection is the same for all points: the first
  // pick covers it and later picks go by distance.
  if (t == 0) {
    out.emplace_back();
    return out;
  }
  std::vector<std::uint64_t> cur(t);
  for (std::uint64_t i = 0; i < t; ++i) cur[i] = i;
  for (;;) {
    out.push_back(cur);
    // Finds the last position that can still grow; position i - 1 tops out at w - t + i - 1. For w
    // = 4, t = 2, {0, 3} has its last entry at the top, so the first is raised and the rest
    // restart just after it, giving {1, 2}.
    std::uint64_t i = t;
    while (i > 0 && cur[i - 1] >= w - t + (i - 1)) --i;
    if (i == 0) break;
    ++cur[i - 1];
    for (std::uint64_t j = i; j < t; ++j) cur[j] = cur[j - 1] + 1;
  }
  return out;
}

// Fills a flat table with the k nearest cells for each cell, nearest first, at offset c * k. Needs
// at least two cells, because cells - 1 bounds k.
Result<CrossCellTargets, ZozizError> cross_cell_targets(std::span<const std::uint32_t> medoids, std::uint64_t cells,
                                                        const Sq8Quantizer& sq8, const BuildParams& params,
                                                        std::uint64_t d_budget) {
  std::uint64_t k = std::min({std::max<std::uint64_t>(params.m_greedy, 4), cells - 1, d_budget});
  k = std::max<std::uint64_t>(k, 1);
  const bool all_cells = params.cross_cell_exact_ranking_limit >= 1 && cells <= params.cross_cell_exact_ranking_limit;
  // Both choices give s >= k, which the partial sort below needs, and s <= cells - 1, which keeps
  // every sampling slice non-empty.
  const std::uint64_t s = all_cells ? cells - 1 : std::min(std::max(d_budget, 4 * k), cells - 1);
  CrossCellTargets out;
  out.per_cell = k;
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(cells, k, &total))
    return Err{ZozizError::overflow("cross-cell target table length overflowed usize")};
  if (auto r = try_resize(out.targets, total); !r.ok())
    return Err{ZozizError::overflow(fmt::format("cannot allocate {} cross-cell target identifiers: {}", total,
                                                alloc_failure_text(r.error())))};
  // Workers only raise this flag; they all request the same size s, so one message after the loop
  // fits whichever failed.
  std::atomic<bool> scratch_failed{false};
  auto done = parallel_items(cells, [&](std::size_t c) -> Result<void, ZozizError> {
    std::vector<Scored> scratch;
    if (!try_reserve(scratch, s).ok()) {
      scratch_failed.store(true);
      return {};
    }
    auto add = [&](std::uint64_t v) {
      scratch.emplace_back(order_key(sq8.code_distance(medoids[c], medoids[v])), static_cast<std::uint32_t>(v));
    };
    if (all_cells) {
      for (std::uint64_t v = 0; v < cells; ++v)
        if (v != c) add(v);
    } else {
      // Splits the other cells into s slices and draws one from each, so draws never repeat. With
      // 11 cells and s = 4 the slices are [0, 2), [2, 5), [5, 7) and [7, 10).
      for (std::uint64_t j = 0; j < s; ++j) {
        const std::uint64_t lo =
            static_cast<std::uint64_t>(static_cast<unsigned __int128>(j) * (cells - 1) / s);
        const std::uint64_t hi =
            static_cast<std::uint64_t>(static_cast<unsigned __int128>(j + 1) * (cells - 1) / s);
        std::uint64_t state = (j ^ ((static_cast<std::uint64_t>(c) << 32) ^ kCrossCellStreamTag)) + params.seed;
        const std::uint64_t h = splitmix64_next(state);
        std::uint64_t v = lo + h % (hi - lo);
        // Drawn numbers run over cells - 1 values; shifting those from c upwards skips c itself.
        if (v >= c) ++v;
        add(v);
      }
    }
    std::partial_sort(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(k), scratch.end());
    for (std::uint64_t i = 0; i < k; ++i) out.targets[c * k + i] = scratch[i].second;
    return {};
  });
  if (!done.ok()) return Err{std::move(done).error()};
  if (scratch_failed.load())
    return Err{ZozizError::overflow(fmt::format("cannot allocate a {}-cell cross-ranking scratch buffer", s))};
  return out;
}

// Adds the selected arcs from each point to its neighbours; no reverse arcs are added here. Fewer
// than two cells or a zero m_greedy leaves the builder untouched.
Result<void, ZozizError> build_cross_cell_edges(const PointStore& points, const AttributePartition& partition,
                                                std::span<const std::uint32_t> medoids,
                                                std::span<const std::uint32_t> point_cell, const Sq8Quantizer& sq8,
                                                const CsrGraph& local_snapshot, const BuildParams& params,
                                                GraphBuilder& builder) {
  const std::uint64_t cells = partition.cell_count();
  if (params.m_greedy == 0 || cells < 2) return {};
  const std::uint64_t w = points.attribute_count();
  const std::uint64_t t = std::min(params.covering_strength, w);
  const std::uint64_t count = VIDU_TRY(covering_subset_count(t, w));
  const auto subsets = VIDU_TRY(covering_subsets(w, t, count));
  const std::uint64_t n = points.len();
  const std::uint64_t d_budget = std::min(n, params.beam_width);
  const CrossCellTargets targets = VIDU_TRY(cross_cell_targets(medoids, cells, sq8, params, d_budget));
  const std::uint64_t quota = (d_budget + targets.per_cell - 1) / targets.per_cell;
  // With a budget of 100, quota 13 and m_local 32, the beam is 32, so a search keeps more than it
  // has to deliver.
  const std::uint64_t beam = std::min(d_budget, std::max(quota, params.m_local));
  const Shared in{points, partition, medoids, point_cell, sq8, local_snapshot, params, subsets, targets,
                  d_budget, quota, beam};
  std::vector<std::vector<std::uint32_t>> lists(n);
  VIDU_TRY(parallel_items(n, [&](std::size_t p) -> Result<void, ZozizError> {
    lists[p] = VIDU_TRY(select_cross_cell_edges(in, static_cast<std::uint32_t>(p)));
    return {};
  }, 64));
  for (std::uint64_t p = 0; p < n; ++p) {
    if (lists[p].empty()) continue;
    for (std::uint32_t q : lists[p]) VIDU_TRY(builder.add_arc(p, q));
  }
  return {};
}

}  // namespace viduvurar::zoziz
