#include "vector/ann/construct.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "common/panic.hpp"
#include "vector/ann/parallel.hpp"
#include "vector/ann/rng.hpp"

namespace viduvurar::zoziz {
namespace {

constexpr std::uint64_t kLocalStreamTag = 0x4C4F43414C000000ull;
constexpr std::uint64_t kGamma = 0x9E3779B97F4A7C15ull;

// (distance order key, position) packed so that integer order is the
// search's order: by distance, then by position.
inline std::uint64_t pack(float d, std::uint32_t pos) noexcept {
  return (static_cast<std::uint64_t>(order_key(d)) << 32) | pos;
}
inline std::uint32_t pos_of(std::uint64_t e) noexcept { return static_cast<std::uint32_t>(e); }

// The refinement of one cell. Neighbour lists live in one flat array with
// room for R + 1 entries per position (a reverse edge may overflow a list
// by one before it is pruned), so a search touches one row, not a list
// header and then its buffer.
class CellBuilder {
 public:
  CellBuilder(const StoredDistance& dist, std::uint32_t first, std::uint32_t size, std::size_t r, std::size_t l)
      : dist_(dist), first_(first), s_(size), r_(r), l_(l), stride_(r + 1), adj_(std::size_t{size} * (r + 1)),
        deg_(size, 0), known_(size, 0.0f), scored_at_(size, 0u), expanded_at_(size, 0u), mark_(size, 0) {
    pool_.resize(l_ + 1);
    gathered_.resize(stride_);
    gathered_d_.resize(stride_);
  }

  // Nothing when `cancel` trips first.
  std::optional<std::vector<Arc>> run(ChaCha12& rng, std::uint32_t medoid, float vamana_alpha,
                                      const CancelToken* cancel) {
    medoid_ = medoid;
    random_start(rng);
    for (float alpha : {1.0f, vamana_alpha})
      if (!refine(rng, alpha, cancel)) return std::nullopt;
    std::vector<Arc> arcs;
    for (std::uint32_t i = 0; i < s_; ++i)
      for (std::uint32_t q : row(i)) arcs.emplace_back(first_ + i, first_ + q);
    for (std::uint32_t i = 0; i + 1 < s_; ++i) {
      arcs.emplace_back(first_ + i, first_ + i + 1);
      arcs.emplace_back(first_ + i + 1, first_ + i);
    }
    std::sort(arcs.begin(), arcs.end());
    arcs.erase(std::unique(arcs.begin(), arcs.end()), arcs.end());
    return arcs;
  }

 private:
  float d(std::uint32_t a, std::uint32_t b) const noexcept { return dist_(first_ + a, first_ + b); }
  // d(a, pos[i]) into out[i] for i < count: the same bits, L2 and cosine
  // rows eight at a time so their chains of sums overlap. With `fetch` the
  // rows are not expected in cache: each group of eight is requested while
  // the group before it is computed, so the loads overlap the arithmetic.
  void d_each(std::uint32_t a, const std::uint32_t* pos, std::size_t count, float* out,
              bool fetch = false) const noexcept {
    if (dist_.metric != DistanceMetric::L2 && dist_.metric != DistanceMetric::Cosine) {
      for (std::size_t i = 0; i < count; ++i) out[i] = d(a, pos[i]);
      return;
    }
    constexpr std::size_t kGroup = 8;
    const float* rows[kGroup];
    double norms[kGroup];
    const std::span<const float> va = dist_.points.vector(first_ + a);
    const bool cosine = dist_.metric == DistanceMetric::Cosine;
    if (fetch)
      for (std::size_t i = 0; i < std::min(kGroup, count); ++i) prefetch_point(pos[i]);
    for (std::size_t at = 0; at < count; at += kGroup) {
      const std::size_t n = std::min(kGroup, count - at);
      if (fetch)
        for (std::size_t i = at + kGroup; i < std::min(at + 2 * kGroup, count); ++i) prefetch_point(pos[i]);
      for (std::size_t i = 0; i < n; ++i) rows[i] = dist_.points.vector(first_ + pos[at + i]).data();
      if (!cosine) {
        l2_squared_each(va, rows, n, out + at);
        continue;
      }
      for (std::size_t i = 0; i < n; ++i) norms[i] = dist_.norms[first_ + pos[at + i]];
      distance_cosine_with_norms_each(va, dist_.norms[first_ + a], rows, norms, n, out + at);
    }
  }
  std::span<std::uint32_t> row(std::uint32_t i) noexcept { return {adj_.data() + i * stride_, deg_[i]}; }
  void set_row(std::uint32_t i, const std::vector<std::uint32_t>& list) {
    std::copy(list.begin(), list.end(), adj_.begin() + static_cast<std::ptrdiff_t>(i * stride_));
    deg_[i] = static_cast<std::uint32_t>(list.size());
  }
  void prefetch_point(std::uint32_t pos) const noexcept {
    const std::span<const float> v = dist_.points.vector(first_ + pos);
    const char* at = reinterpret_cast<const char*>(v.data());
    for (std::size_t b = 0; b < v.size() * sizeof(float); b += 64) __builtin_prefetch(at + b);
  }

  void random_start(ChaCha12& rng) {
    for (std::uint32_t i = 0; i < s_; ++i) {
      std::uint32_t* list = adj_.data() + i * stride_;
      std::uint32_t& n = deg_[i];
      while (n < r_) {
        const std::uint32_t c = static_cast<std::uint32_t>(rng.below_u64(s_));
        if (c == i || std::find(list, list + n, c) != list + n) continue;
        list[n++] = c;
      }
    }
  }

  // False when `cancel` trips (it is read every 256 points).
  bool refine(ChaCha12& rng, float alpha, const CancelToken* cancel) {
    std::vector<std::uint32_t> order(s_);
    std::iota(order.begin(), order.end(), 0u);
    rng.shuffle(std::span<std::uint32_t>(order));
    const double factor = static_cast<double>(alpha) * static_cast<double>(alpha);
    std::vector<std::uint32_t> candidates, kept;
    for (std::size_t step = 0; step < order.size(); ++step) {
      if (cancel != nullptr && step % 256 == 0 && cancel->is_cancelled()) return false;
      const std::uint32_t p = order[step];
      greedy(p);
      candidates = visited_;
      for (std::uint32_t v : visited_) mark_[v] = 1;
      for (std::uint32_t q : row(p))
        if (!mark_[q]) candidates.push_back(q);
      prune(p, candidates, factor, kept, true);
      for (std::uint32_t v : visited_) mark_[v] = 0;
      set_row(p, kept);
      chosen_.assign(kept.begin(), kept.end());
      for (std::uint32_t q : chosen_) {
        std::span<std::uint32_t> back = row(q);
        if (std::find(back.begin(), back.end(), p) != back.end()) continue;
        adj_[q * stride_ + deg_[q]] = p;
        ++deg_[q];
        if (deg_[q] > r_) {
          const std::span<std::uint32_t> full = row(q);
          candidates.assign(full.begin(), full.end());
          prune(q, candidates, factor, kept);
          set_row(q, kept);
        }
      }
    }
    return true;
  }

  // The beam search for p from the medoid: repeatedly expands the nearest
  // unexpanded entry of the best-l_ pool until every pool entry is expanded;
  // visited_ receives the expanded positions in expansion order. The pool is
  // an ascending array of packed (distance, position) keys. Each position is
  // scored at most once per search: one that was scored and is not in the
  // pool was turned away or dropped while the pool was full, so its key is
  // above the pool's worst, which only falls, and it would be turned away
  // again.
  void greedy(std::uint32_t p) {
    if (++stamp_ == 0) {  // the stamps wrapped: no position is current
      std::fill(scored_at_.begin(), scored_at_.end(), 0u);
      std::fill(expanded_at_.begin(), expanded_at_.end(), 0u);
      stamp_ = 1;
    }
    const std::uint32_t stamp = stamp_;
    visited_.clear();
    std::uint64_t* const pool = pool_.data();
    std::size_t size = 0;
    const float d0 = d(p, medoid_);
    known_[medoid_] = d0;
    scored_at_[medoid_] = stamp;
    pool[size++] = pack(d0, medoid_);
    std::uint32_t* const gathered = gathered_.data();
    float* const gathered_d = gathered_d_.data();
    std::size_t next = 0;  // every pool entry below `next` is expanded
    while (next < size) {
      std::size_t at = next;  // the entry being expanded
      const std::uint32_t u = pos_of(pool[at]);
      expanded_at_[u] = stamp;
      visited_.push_back(u);
      // Without branches: the outcome of the test is a coin toss.
      std::size_t count = 0;
      for (std::uint32_t q : row(u)) {
        gathered[count] = q;
        count += scored_at_[q] != stamp;
        scored_at_[q] = stamp;
      }
      d_each(p, gathered, count, gathered_d, true);
      std::size_t first_new = size;
      for (std::size_t g = 0; g < count; ++g) {
        const std::uint32_t q = gathered[g];
        const float dq = gathered_d[g];
        known_[q] = dq;
        const std::uint64_t e = pack(dq, q);
        if (size == l_ && e > pool[size - 1]) continue;
        const std::size_t i = lower_bound(pool, size, e);
        std::copy_backward(pool + i, pool + size, pool + size + 1);
        pool[i] = e;
        if (size < l_) ++size;  // else the old worst entry falls off the end
        __builtin_prefetch(adj_.data() + q * stride_);
        if (i <= at) ++at;
        first_new = std::min(first_new, i);
      }
      next = std::min(first_new, at + 1);
      while (next < size && expanded_at_[pos_of(pool[next])] == stamp) ++next;
    }
  }

  // The first index of the ascending keys[0, size) whose key is not below e
  // (size when there is none), without branches on the comparisons.
  static std::size_t lower_bound(const std::uint64_t* keys, std::size_t size, std::uint64_t e) noexcept {
    if (size == 0) return 0;
    const std::uint64_t* base = keys;
    for (std::size_t n = size; n > 1;) {
      const std::size_t half = n / 2;
      base = base[half] < e ? base + half : base;
      n -= half;
    }
    return static_cast<std::size_t>(base - keys) + (*base < e);
  }

  // The alpha pruning rule: `out` receives at most R accepted candidates.
  // With `searched`, the distances from p of the positions the search just
  // scored are the ones it computed (the same kernel, so the same bits).
  void prune(std::uint32_t p, const std::vector<std::uint32_t>& candidates, double factor,
             std::vector<std::uint32_t>& out, bool searched = false) {
    // order_ holds (distance key, index into scored_) so that one unstable
    // sort gives the candidates by distance, ties in candidate order.
    scored_.clear();
    order_.clear();
    ask_.clear();
    asked_at_.clear();
    for (std::uint32_t c : candidates) {
      if (c == p) continue;
      if (searched && scored_at_[c] == stamp_) {
        order_.push_back(static_cast<std::uint64_t>(order_key(known_[c])) << 32 | scored_.size());
        scored_.push_back(c);
        continue;
      }
      ask_.push_back(c);
      asked_at_.push_back(scored_.size());
      order_.push_back(scored_.size());
      scored_.push_back(c);
    }
    ask_d_.resize(ask_.size());
    d_each(p, ask_.data(), ask_.size(), ask_d_.data());
    for (std::size_t i = 0; i < ask_.size(); ++i)
      order_[asked_at_[i]] |= static_cast<std::uint64_t>(order_key(ask_d_[i])) << 32;
    std::sort(order_.begin(), order_.end());
    out.clear();
    std::uint32_t previous = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < order_.size() && out.size() < r_; ++i) {
      const std::uint32_t c = scored_[static_cast<std::uint32_t>(order_[i])];
      if (i > 0 && c == previous) continue;
      previous = c;
      const double dpc = static_cast<double>(from_order_key(static_cast<std::uint32_t>(order_[i] >> 32)));
      if (occluded(c, dpc, factor, out)) continue;
      out.push_back(c);
    }
  }

  // Whether some accepted neighbour u has d(p, c) >= factor * d(u, c). The
  // answer does not depend on the order the neighbours are tried in, and
  // d(c, u) is d(u, c) bit for bit (squared L2 and cosine are symmetric: the
  // same products, summed in the same order). L2 takes the distances to c
  // four neighbours at a time.
  bool occluded(std::uint32_t c, double dpc, double factor, const std::vector<std::uint32_t>& accepted) const noexcept {
    if (dist_.metric == DistanceMetric::Cosine) return occluded_cosine(c, dpc, factor, accepted);
    float du[4];
    for (std::size_t at = 0; at < accepted.size(); at += 4) {
      const std::size_t n = std::min<std::size_t>(4, accepted.size() - at);
      d_each(c, accepted.data() + at, n, du);
      for (std::size_t j = 0; j < n; ++j)
        if (dpc >= factor * static_cast<double>(du[j])) return true;
    }
    return false;
  }

  // Cosine's test, most of whose pairs are far from a tie: a single-precision
  // estimate of each dot, with its error bound, brackets the exact distance
  // (the distance falls as the dot grows, through rounding steps that keep
  // that order), and the double-precision distance is computed only for a
  // pair the bracket leaves undecided. The answer is the exact test's.
  bool occluded_cosine(std::uint32_t c, double dpc, double factor,
                       const std::vector<std::uint32_t>& accepted) const noexcept {
    constexpr std::size_t kGroup = 8;
    const float* rows[kGroup];
    float estimate[kGroup];
    const std::span<const float> vc = dist_.points.vector(first_ + c);
    const double nc = dist_.norms[first_ + c];
    const std::size_t dim = vc.size();
    for (std::size_t at = 0; at < accepted.size(); at += kGroup) {
      const std::size_t n = std::min(kGroup, accepted.size() - at);
      for (std::size_t j = 0; j < n; ++j) rows[j] = dist_.points.vector(first_ + accepted[at + j]).data();
      dot_product_each_estimate(vc, rows, n, estimate);
      for (std::size_t j = 0; j < n; ++j) {
        const double nu = dist_.norms[first_ + accepted[at + j]];
        const double dot = estimate[j];
        if (std::isfinite(dot)) {
          const double e = dot_estimate_error_bound(dim, nc, nu);
          if (dpc >= factor * static_cast<double>(cosine_of_dot(dot - e, nc, nu))) return true;
          if (dpc < factor * static_cast<double>(cosine_of_dot(dot + e, nc, nu))) continue;
        }
        const float du = distance_cosine_with_norms(vc, nc, {rows[j], dim}, nu);
        if (dpc >= factor * static_cast<double>(du)) return true;
      }
    }
    return false;
  }

  const StoredDistance& dist_;
  std::uint32_t first_, s_;
  std::size_t r_, l_, stride_;
  std::uint32_t medoid_ = 0;
  std::vector<std::uint32_t> adj_, deg_;
  std::vector<float> known_;  // d(p, q) of the current search
  // The search that last scored / expanded each position (stamp_ is the
  // current one), so a new search clears nothing.
  std::vector<std::uint32_t> scored_at_, expanded_at_;
  std::uint32_t stamp_ = 0;
  std::vector<std::uint8_t> mark_;
  std::vector<std::uint32_t> visited_, gathered_, ask_, chosen_;
  std::vector<float> gathered_d_, ask_d_;
  std::vector<std::size_t> asked_at_;
  std::vector<std::uint64_t> pool_;
  std::vector<std::uint32_t> scored_;
  std::vector<std::uint64_t> order_;
};

std::vector<Arc> complete_graph(std::span<const std::uint32_t> ids) {
  std::vector<Arc> arcs;
  arcs.reserve(ids.size() * (ids.size() - 1));
  for (std::size_t j = 0; j + 1 < ids.size(); ++j)
    for (std::size_t k = j + 1; k < ids.size(); ++k) {
      arcs.emplace_back(ids[j], ids[k]);
      arcs.emplace_back(ids[k], ids[j]);
    }
  return arcs;
}

}  // namespace

std::vector<float> cell_centroid(const PointStore& points, std::span<const std::uint32_t> ids) {
  const std::size_t d = points.dimension();
  std::vector<double> sum(d, 0.0);
  for (std::uint32_t id : ids) {
    const std::span<const float> v = points.vector(id);
    for (std::size_t j = 0; j < d; ++j) sum[j] = sum[j] + static_cast<double>(v[j]);
  }
  const double inv = 1.0 / static_cast<double>(ids.size());
  std::vector<float> out(d);
  for (std::size_t j = 0; j < d; ++j) out[j] = static_cast<float>(sum[j] * inv);
  return out;
}

std::uint32_t centroid_medoid(const PointStore& points, DistanceMetric metric, std::span<const std::uint32_t> ids) {
  VIDU_ASSERT(!ids.empty(), "a medoid of no points");
  if (ids.size() == 1) return ids[0];
  const std::vector<float> c = cell_centroid(points, ids);
  std::uint32_t best = ids[0];
  std::uint32_t best_key = order_key(distance(metric, c, points.vector(ids[0])));
  for (std::size_t i = 1; i < ids.size(); ++i) {
    const std::uint32_t k = order_key(distance(metric, c, points.vector(ids[i])));
    if (k < best_key) {
      best_key = k;
      best = ids[i];
    }
  }
  return best;
}

Result<std::vector<std::vector<Arc>>, ZozizError> build_local_edges(const PointStore& points,
                                                                    const CosineNorms& norms,
                                                                    const AttributePartition& partition,
                                                                    const BuildParams& params,
                                                                    const CancelToken* cancel) {
  const std::size_t cells = partition.cell_count();
  std::vector<std::vector<Arc>> out(cells);
  const StoredDistance dist{points, norms, params.metric};
  auto done = parallel_items(cells, [&](std::size_t c) -> Result<void, ZozizError> {
    const std::vector<std::uint32_t>& ids = partition.cell(c).points;
    const std::size_t s = ids.size();
    if (s <= 1) return {};
    if (s <= params.m_local + 1) {
      out[c] = complete_graph(ids);
      return {};
    }
    ChaCha12 rng = ChaCha12::from_pcg_seed(splitmix64_mix(params.seed + (c ^ kLocalStreamTag) + kGamma));
    const std::uint32_t medoid = centroid_medoid(points, params.metric, ids) - ids[0];
    CellBuilder b(dist, ids[0], static_cast<std::uint32_t>(s), params.m_local,
                  std::min<std::size_t>(params.beam_width, s));
    std::optional<std::vector<Arc>> arcs = b.run(rng, medoid, params.vamana_alpha, cancel);
    if (!arcs) return Err{ZozizError::cancelled()};
    out[c] = std::move(*arcs);
    return {};
  });
  VIDU_ASSERT(done.ok() || cancel != nullptr, "local graph construction fails only when cancelled");
  VIDU_TRY(std::move(done));
  return out;
}

}  // namespace viduvurar::zoziz
