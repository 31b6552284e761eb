#include "vector/ann/construct.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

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
        deg_(size, 0), known_(size, 0.0f), expanded_(size, 0), in_set_(size, 0), mark_(size, 0) {}

  std::vector<Arc> run(ChaCha12& rng, std::uint32_t medoid, float vamana_alpha) {
    medoid_ = medoid;
    random_start(rng);
    for (float alpha : {1.0f, vamana_alpha}) refine(rng, alpha);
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

  void refine(ChaCha12& rng, float alpha) {
    std::vector<std::uint32_t> order(s_);
    std::iota(order.begin(), order.end(), 0u);
    rng.shuffle(std::span<std::uint32_t>(order));
    const double factor = static_cast<double>(alpha) * static_cast<double>(alpha);
    std::vector<std::uint32_t> candidates, kept;
    for (std::uint32_t p : order) {
      greedy(p);
      candidates = visited_;
      for (std::uint32_t v : visited_) mark_[v] = 1;
      for (std::uint32_t q : row(p))
        if (!mark_[q]) candidates.push_back(q);
      prune(p, candidates, factor, kept, true);
      for (std::uint32_t v : visited_) mark_[v] = 0;
      set_row(p, kept);
      const std::vector<std::uint32_t> chosen = kept;
      for (std::uint32_t q : chosen) {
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
  }

  void greedy(std::uint32_t p) {
    for (std::uint32_t t : touched_) expanded_[t] = in_set_[t] = 0;
    touched_.clear();
    visited_.clear();
    queue_.clear();
    result_.clear();
    auto queue_push = [&](std::uint64_t e) {
      queue_.push_back(e);
      std::push_heap(queue_.begin(), queue_.end(), std::greater<>());
    };
    auto result_push = [&](std::uint64_t e) {
      result_.push_back(e);
      std::push_heap(result_.begin(), result_.end());
    };
    const float d0 = d(p, medoid_);
    known_[medoid_] = d0;
    const std::uint64_t start = pack(d0, medoid_);
    in_set_[medoid_] = 1;
    touched_.push_back(medoid_);
    queue_push(start);
    result_push(start);
    while (!queue_.empty()) {
      std::pop_heap(queue_.begin(), queue_.end(), std::greater<>());
      const std::uint64_t top = queue_.back();
      // Everything left is worse than the full result set's worst entry:
      // none of it is still in the set, so no expansion is left to do.
      if (result_.size() == l_ && top > result_.front()) break;
      const std::uint32_t u = pos_of(top);
      queue_.pop_back();
      if (!in_set_[u] || expanded_[u]) continue;
      expanded_[u] = 1;
      visited_.push_back(u);
      gathered_.clear();
      for (std::uint32_t q : row(u)) {
        if (expanded_[q] || in_set_[q]) continue;
        gathered_.push_back(q);
      }
      gathered_d_.resize(gathered_.size());
      d_each(p, gathered_.data(), gathered_.size(), gathered_d_.data(), true);
      for (std::size_t g = 0; g < gathered_.size(); ++g) {
        const std::uint32_t q = gathered_[g];
        const float dq = gathered_d_[g];
        known_[q] = dq;
        const std::uint64_t e = pack(dq, q);
        // A full result set would drop this entry again at once (it is the
        // largest): it would leave no mark and only a stale queue entry.
        if (result_.size() == l_ && e > result_.front()) continue;
        in_set_[q] = 1;
        touched_.push_back(q);
        __builtin_prefetch(adj_.data() + q * stride_);
        queue_push(e);
        result_push(e);
        if (result_.size() > l_) {
          std::pop_heap(result_.begin(), result_.end());
          in_set_[pos_of(result_.back())] = 0;
          result_.pop_back();
        }
      }
    }
  }

  // The alpha pruning rule: `out` receives at most R accepted candidates.
  // With `searched`, the distances from p of the positions the search just
  // expanded (marked) are the ones it computed.
  void prune(std::uint32_t p, const std::vector<std::uint32_t>& candidates, double factor,
             std::vector<std::uint32_t>& out, bool searched = false) {
    scored_.clear();
    ask_.clear();
    asked_at_.clear();
    for (std::uint32_t c : candidates) {
      if (c == p) continue;
      if (searched && mark_[c]) {
        scored_.emplace_back(order_key(known_[c]), c);
        continue;
      }
      ask_.push_back(c);
      asked_at_.push_back(scored_.size());
      scored_.emplace_back(0u, c);
    }
    ask_d_.resize(ask_.size());
    d_each(p, ask_.data(), ask_.size(), ask_d_.data());
    for (std::size_t i = 0; i < ask_.size(); ++i) scored_[asked_at_[i]].first = order_key(ask_d_[i]);
    std::stable_sort(scored_.begin(), scored_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out.clear();
    std::uint32_t previous = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < scored_.size() && out.size() < r_; ++i) {
      const std::uint32_t c = scored_[i].second;
      if (i > 0 && c == previous) continue;
      previous = c;
      const double dpc = static_cast<double>(from_order_key(scored_[i].first));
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
  std::vector<std::uint8_t> expanded_, in_set_, mark_;
  std::vector<std::uint32_t> touched_, visited_, gathered_, ask_;
  std::vector<float> gathered_d_, ask_d_;
  std::vector<std::size_t> asked_at_;
  std::vector<std::uint64_t> queue_, result_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> scored_;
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

std::vector<std::vector<Arc>> build_local_edges(const PointStore& points, const CosineNorms& norms,
                                                const AttributePartition& partition, const BuildParams& params) {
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
    out[c] = b.run(rng, medoid, params.vamana_alpha);
    return {};
  });
  VIDU_ASSERT(done.ok(), "local graph construction reports no errors");
  return out;
}

}  // namespace viduvurar::zoziz
