// Compiled with -ffp-contract=off.
#include "vector/ann/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/panic.hpp"
#include "common/prefetch.hpp"
#include "vector/ann/packed_heap.hpp"

namespace viduvurar::zoziz {
namespace {

inline std::uint64_t pack(std::uint32_t key, std::uint32_t id) noexcept {
  return (static_cast<std::uint64_t>(key) << 32) | id;
}
inline std::uint32_t id_of(std::uint64_t e) noexcept { return static_cast<std::uint32_t>(e); }
inline std::uint32_t key_of(std::uint64_t e) noexcept { return static_cast<std::uint32_t>(e >> 32); }

// A keep-best set over packed (key, id): the worst is the largest pair; a
// full set takes a candidate only when its key is strictly smaller.
class KeepBest {
 public:
  explicit KeepBest(std::size_t capacity) : cap_(capacity) { heap_.reserve(std::min<std::size_t>(capacity, 4096)); }
  bool offer(std::uint64_t e) {
    if (cap_ == 0) return false;
    if (heap_.size() < cap_) {
      heap_.push_back(e);
      PackedHeap<LargerFirst>::push(heap_.data(), heap_.size());
      return true;
    }
    if (key_of(e) >= key_of(heap_.front())) return false;
    PackedHeap<LargerFirst>::pop(heap_.data(), heap_.size());
    heap_.back() = e;
    PackedHeap<LargerFirst>::push(heap_.data(), heap_.size());
    return true;
  }
  std::size_t size() const noexcept { return heap_.size(); }
  std::uint64_t worst() const noexcept { return heap_.front(); }
  std::vector<std::uint64_t>& entries() noexcept { return heap_; }

 private:
  std::size_t cap_;
  std::vector<std::uint64_t> heap_;
};

// The walk's queue: the smallest packed (key, id) first.
class WalkQueue {
 public:
  bool empty() const noexcept { return heap_.empty(); }
  std::uint64_t top() const noexcept { return heap_.front(); }
  // The entry that is the top once the top is taken (at least two entries).
  std::uint64_t runner_up() const noexcept {
    return heap_.size() == 2 ? heap_[1] : std::min(heap_[1], heap_[2]);
  }
  std::size_t size() const noexcept { return heap_.size(); }
  void push(std::uint64_t e) {
    heap_.push_back(e);
    PackedHeap<SmallerFirst>::push(heap_.data(), heap_.size());
  }
  void pop() noexcept {
    PackedHeap<SmallerFirst>::pop(heap_.data(), heap_.size());
    heap_.pop_back();
  }
  void clear() noexcept { heap_.clear(); }

 private:
  std::vector<std::uint64_t> heap_;
};

double query_norm_of(const ZozizIndex& index, std::span<const float> query) {
  return index.params.metric == DistanceMetric::Cosine ? std::sqrt(dot_f64_accumulate(query, query)) : 0.0;
}

std::vector<Hit> final_ranking(const ZozizIndex& index, std::span<const float> query,
                               const std::vector<std::uint64_t>& entries, std::uint64_t k) {
  const double qn = query_norm_of(index, query);
  std::vector<Hit> hits;
  hits.reserve(entries.size());
  const DistanceMetric metric = index.params.metric;
  if (metric == DistanceMetric::L2 || metric == DistanceMetric::Cosine) {
    // Several points at a time, the same bits as exact_distance.
    constexpr std::size_t kChunk = 64;
    const float* rows[kChunk];
    double norms[kChunk];
    float d[kChunk];
    // The points are scattered over the store: each group of eight is
    // measured while the next one's rows are requested.
    constexpr std::size_t kGroup = 8;
    const std::size_t row_bytes = query.size() * sizeof(float);
    const auto request = [&](const float* const* from, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i)
        prefetch_lines(std::string_view(reinterpret_cast<const char*>(from[i]), row_bytes), row_bytes);
    };
    for (std::size_t at = 0; at < entries.size(); at += kChunk) {
      const std::size_t count = std::min(kChunk, entries.size() - at);
      for (std::size_t i = 0; i < count; ++i) rows[i] = index.store.vector(id_of(entries[at + i])).data();
      if (metric == DistanceMetric::Cosine)
        for (std::size_t i = 0; i < count; ++i) norms[i] = index.norms[id_of(entries[at + i])];
      request(rows, std::min(kGroup, count));
      for (std::size_t g = 0; g < count; g += kGroup) {
        const std::size_t n = std::min(kGroup, count - g);
        if (g + kGroup < count) request(rows + g + kGroup, std::min(kGroup, count - g - kGroup));
        if (metric == DistanceMetric::L2) {
          l2_squared_each(query, rows + g, n, d + g);
        } else {
          distance_cosine_with_norms_each(query, qn, rows + g, norms + g, n, d + g);
        }
      }
      for (std::size_t i = 0; i < count; ++i) hits.push_back({id_of(entries[at + i]), d[i]});
    }
  } else {
    for (std::uint64_t e : entries) hits.push_back({id_of(e), exact_distance(index, query, qn, id_of(e))});
  }
  // Result order is the order of the packed (order key of the distance, id)
  // words, and only the first k of them are wanted.
  std::vector<std::uint64_t> order(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) order[i] = pack(order_key(hits[i].distance), hits[i].id);
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(k, order.size()));
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end());
  for (std::size_t i = 0; i < keep; ++i) hits[i] = {id_of(order[i]), from_order_key(key_of(order[i]))};
  hits.resize(keep);
  return hits;
}

inline std::uint32_t sq8_key(const ZozizIndex& index, std::span<const float> query, std::uint32_t p) noexcept {
  return sq8_rank_key(index.params.metric, index.store, index.sq8, query, p);
}

// The keys of every gathered point, in order (the same keys as sq8_key).
inline void sq8_keys(const ZozizIndex& index, std::span<const float> query, std::span<const std::uint32_t> ids,
                     std::uint32_t* keys) noexcept {
  sq8_rank_keys(index.params.metric, index.store, index.sq8, query, ids, keys);
}

// The code rows a walk scores, requested ahead of the scoring: `rows` is
// null when the index scores by the float vectors (inner product). The
// scoring requests each next eight rows of a batch itself
// (sq8_rank_keys); a walk requests the first eight, and eight of the next
// point's, as many as the core keeps in flight beside the scoring's own.
struct CodeRows {
  const char* rows = nullptr;
  std::size_t bytes = 0;
  explicit CodeRows(const ZozizIndex& index) noexcept
      : rows(index.params.metric == DistanceMetric::Inner ? nullptr
                                                          : reinterpret_cast<const char*>(index.sq8.codes().data())),
        bytes(index.sq8.dimension()) {}
  void prefetch(std::uint32_t p) const noexcept {
    if (rows == nullptr) return;
    const char* row = rows + static_cast<std::size_t>(p) * bytes;
    for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(row + at);
  }
};

// A queued point's row will be read when it is expanded: its offsets entry
// is fetched when it joins the queue, and the row itself once it is the
// next one to expand, so neither read waits for memory then.
inline void prefetch_offsets(const ZozizIndex& index, std::uint32_t p) noexcept {
  __builtin_prefetch(index.graph.offsets().data() + p);
}
inline void prefetch_row(const ZozizIndex& index, std::uint32_t p) noexcept {
  const std::span<const std::uint32_t> row = index.graph.row(p);
  const char* at = reinterpret_cast<const char*>(row.data());
  for (std::size_t b = 0; b < row.size_bytes(); b += 64) __builtin_prefetch(at + b);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::vector<Hit> per_cell_search(const ZozizIndex& index, std::span<const float> query,
                                 std::span<const std::uint64_t> cells, std::uint64_t k, std::uint64_t width) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> order;
  order.reserve(cells.size());
  for (std::uint64_t c : cells) order.emplace_back(sq8_key(index, query, index.medoids[c]), c);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  KeepBest global(width);
  std::vector<std::uint64_t> words;
  std::vector<std::uint32_t> gathered, keys;
  gathered.reserve(32);
  WalkQueue queue;
  const std::uint64_t beam = saturating_mul(width, index.params.graph_expansion);
  const CodeRows code_rows(index);
  for (const auto& [medoid_key, c] : order) {
    const std::vector<std::uint32_t>& pts = index.partition.cell(c).points;
    const std::uint32_t first = pts.front(), last = pts.back();
    const std::size_t size = pts.size();
    const std::size_t lc = static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(size, beam)));
    words.assign((size + 63) / 64, 0);
    queue.clear();
    KeepBest results(lc);
    const std::uint32_t m = index.medoids[c];
    const std::uint64_t start = pack(medoid_key, m);
    words[(m - first) / 64] |= std::uint64_t{1} << ((m - first) % 64);
    queue.push(start);
    results.offer(start);
    while (!queue.empty()) {
      const std::uint64_t u = queue.top();
      queue.pop();
      if (results.size() == lc && key_of(u) > key_of(results.worst())) break;
      // The front of the queue now is most often the next point expanded
      // (a neighbour scored below seldom beats it): its row is requested
      // here, and the code rows of its first eight unvisited neighbours once
      // these are scored, so they arrive while these neighbours are offered.
      const bool ahead = !queue.empty();
      const std::uint32_t next = ahead ? id_of(queue.top()) : 0;
      if (ahead) prefetch_row(index, next);
      // The point after it, unless a neighbour scored here or at the next
      // expansion beats it: its row arrives before it is read below.
      if (queue.size() >= 2) prefetch_row(index, id_of(queue.runner_up()));
      const std::span<const std::uint32_t> row = index.graph.row(id_of(u));
      // Rows are ascending: one whose ends lie in the cell lies in it whole.
      const std::uint32_t* from = row.data();
      const std::uint32_t* to = row.data() + row.size();
      if (!row.empty() && (row.front() < first || row.back() > last)) {
        from = std::lower_bound(from, to, first);
        to = std::upper_bound(from, to, last);
      }
      // The unvisited neighbours, marked, without a branch per neighbour;
      // then the first eight code rows requested (the scoring requests the
      // others, eight ahead).
      gathered.resize(static_cast<std::size_t>(to - from));
      std::size_t fresh = 0;
      for (const std::uint32_t* it = from; it != to; ++it) {
        const std::uint32_t off = *it - first;
        std::uint64_t& word = words[off / 64];
        const std::uint64_t bit = std::uint64_t{1} << (off % 64);
        gathered[fresh] = *it;
        fresh += (word & bit) == 0;
        word |= bit;
      }
      gathered.resize(fresh);
      for (std::size_t i = 0; i < std::min<std::size_t>(fresh, 8); ++i) code_rows.prefetch(gathered[i]);
      keys.resize(fresh);
      sq8_keys(index, query, gathered, keys.data());
      if (ahead) {
        std::size_t issued = 0;
        for (std::uint32_t w : index.graph.row(next)) {
          const std::uint32_t off = w - first;
          if (off > last - first || ((words[off / 64] >> (off % 64)) & 1) != 0) continue;
          code_rows.prefetch(w);
          if (++issued == 8) break;
        }
      }
      // Every point joins a set that is not full; a full one stays full and
      // takes a point only below its worst key, which is kept at hand.
      const auto join = [&](std::size_t g) {
        const std::uint64_t e = pack(keys[g], gathered[g]);
        results.offer(e);
        queue.push(e);
        prefetch_offsets(index, gathered[g]);
      };
      std::size_t g = 0;
      for (; g < fresh && results.size() < lc; ++g) join(g);
      if (g < fresh) {
        std::uint32_t worst = key_of(results.worst());
        for (; g < fresh; ++g) {
          if (keys[g] >= worst) continue;
          join(g);
          worst = key_of(results.worst());
        }
      }
    }
    KeepBest cell_best(width);
    for (std::uint64_t e : results.entries()) cell_best.offer(e);
    for (std::uint64_t e : cell_best.entries()) global.offer(e);
  }
  return final_ranking(index, query, global.entries(), k);
}

std::vector<Hit> global_search(const ZozizIndex& index, std::span<const float> query,
                               std::span<const std::uint64_t> cells, std::uint64_t matching, std::uint64_t k,
                               std::uint64_t width) {
  const BuildParams& p = index.params;
  const std::uint64_t n = index.len();
  const std::size_t beam =
      static_cast<std::size_t>(std::max<std::uint64_t>(1, std::min(n, saturating_mul(width, p.graph_expansion))));
  std::vector<std::uint8_t> matched(index.partition.cell_count(), 0);
  for (std::uint64_t c : cells) matched[c] = 1;
  std::uint32_t entry = index.global_medoid;
  std::uint32_t entry_key = 0;
  if (cells.size() == index.partition.cell_count()) {
    entry_key = sq8_key(index, query, entry);
  } else {
    bool first = true;
    for (std::uint64_t c : cells) {
      const std::uint32_t key = sq8_key(index, query, index.medoids[c]);
      if (first || key < entry_key) {
        entry_key = key;
        entry = index.medoids[c];
        first = false;
      }
    }
  }
  std::vector<std::uint64_t> visited((n + 63) / 64, 0);
  auto visit = [&](std::uint32_t v) {
    const std::uint64_t bit = std::uint64_t{1} << (v % 64);
    if (visited[v / 64] & bit) return false;
    visited[v / 64] |= bit;
    return true;
  };
  auto seen = [&](std::uint32_t v) { return (visited[v / 64] >> (v % 64)) & 1; };
  visit(entry);
  WalkQueue queue;
  KeepBest results(beam);
  queue.push(pack(entry_key, entry));
  results.offer(pack(entry_key, entry));
  const double budget_f = static_cast<double>(static_cast<float>(beam) * p.beta);
  const std::uint64_t budget = !(budget_f > 0.0) ? 0
                               : budget_f >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                                    : static_cast<std::uint64_t>(budget_f);
  std::uint64_t used = 0;
  const float one_eps = 1.0f + p.epsilon;
  const double tolerance = static_cast<double>(one_eps * one_eps);
  const float s = static_cast<float>(matching) / static_cast<float>(n);
  const float tau = s / (1.0f + s);
  std::vector<std::uint32_t> gathered, keys;
  const CodeRows code_rows(index);
  while (!queue.empty()) {
    const std::uint64_t c = queue.top();
    queue.pop();
    if (results.size() == beam && static_cast<double>(from_order_key(key_of(c))) >
                                      static_cast<double>(from_order_key(key_of(results.worst()))) * tolerance)
      break;
    if (!queue.empty()) prefetch_row(index, id_of(queue.top()));
    gathered.clear();
    for (std::uint32_t v : index.graph.row(id_of(c)))
      if (visit(v)) {
        gathered.push_back(v);
        code_rows.prefetch(v);
      }
    keys.resize(gathered.size());
    sq8_keys(index, query, gathered, keys.data());
    for (std::size_t g = 0; g < gathered.size(); ++g) {
      const std::uint32_t v = gathered[g];
      const std::uint32_t key = keys[g];
      if (matched[index.point_cell[v]]) {
        results.offer(pack(key, v));
        queue.push(pack(key, v));
        prefetch_offsets(index, v);
        continue;
      }
      const std::span<const std::uint32_t> row = index.graph.row(v);
      if (row.empty()) continue;
      std::uint64_t useful = 0;
      for (std::uint32_t u : row)
        if (matched[index.point_cell[u]] && !seen(u)) ++useful;
      float worst = 1.0f;
      if (results.size() > 0) worst = std::max(from_order_key(key_of(results.worst())), 1.1920929e-07f);
      const float sv = from_order_key(key);
      const float promise =
          (static_cast<float>(useful) / static_cast<float>(row.size())) / (sv / worst + 1.0f);
      if (used < budget && promise > tau) {
        queue.push(pack(key, v));
        ++used;
      }
    }
  }
  return final_ranking(index, query, results.entries(), k);
}

}  // namespace

bool hit_before(const Hit& a, const Hit& b) noexcept {
  const std::uint32_t ka = order_key(a.distance), kb = order_key(b.distance);
  return ka != kb ? ka < kb : a.id < b.id;
}

float exact_distance(const ZozizIndex& index, std::span<const float> query, double query_norm,
                     std::uint32_t p) noexcept {
  const std::span<const float> v = index.store.vector(p);
  switch (index.params.metric) {
    case DistanceMetric::L2: return distance_l2_squared(query, v);
    case DistanceMetric::Inner: return distance_inner_product(query, v);
    case DistanceMetric::Cosine: return distance_cosine_with_norms(query, query_norm, v, index.norms[p]);
  }
  return distance_l2_squared(query, v);
}

namespace {

// exact_distance of the points first .. end - 1 (consecutive ids, stored one
// after another), handed to `visit` in id order; L2 and cosine compute
// several points at once with the same bits.
template <class Visit>
void for_each_exact_distance(const ZozizIndex& index, std::span<const float> query, double qn, std::uint32_t first,
                             std::uint32_t end, Visit&& visit) {
  const DistanceMetric metric = index.params.metric;
  if (metric != DistanceMetric::L2 && metric != DistanceMetric::Cosine) {
    for (std::uint32_t id = first; id != end; ++id) visit(id, exact_distance(index, query, qn, id));
    return;
  }
  constexpr std::uint32_t kChunk = 512;
  float d[kChunk];
  const float* rows[kChunk];
  double norms[kChunk];
  for (std::uint32_t id = first; id != end;) {
    const std::uint32_t count = std::min(kChunk, end - id);
    if (metric == DistanceMetric::L2) {
      l2_squared_rows(query, index.store.vector(id).data(), count, d);
    } else {
      // The rows are read as a stream, which the hardware prefetcher follows.
      for (std::uint32_t i = 0; i < count; ++i) {
        rows[i] = index.store.vector(id + i).data();
        norms[i] = index.norms[id + i];
      }
      distance_cosine_with_norms_each(query, qn, rows, norms, count, d);
    }
    for (std::uint32_t i = 0; i < count; ++i) visit(id + i, d[i]);
    id += count;
  }
}

// The cosine distances of the points first .. end - 1 offered to `best` in
// id order, as for_each_exact_distance would, without the double-precision
// dot of most of them. A single-precision estimate of each dot plus its
// error bound is at least the exact dot; a full set turns a point away when
// its distance is not below the worst kept one, w, which holds whenever the
// exact dot is at most (1 - w) |q| |p|. The test below asks that of the
// estimate's upper end with the threshold lowered by 2^-30, far more than
// the roundings of the test and of the distance itself, so a point it skips
// is one the set would refuse; the others take the exact dot. Every offered
// distance, and so the hits, are for_each_exact_distance's.
void offer_cosine_bounded(const ZozizIndex& index, std::span<const float> query, double qn, std::uint32_t first,
                          std::uint32_t end, BestHits& best) {
  const std::size_t d = query.size();
  // The estimate's error bound is linear in the point's norm: its slope is
  // taken a little up for the rounding of the product below.
  const double floor_term = dot_estimate_error_bound(d, 0.0, 0.0);
  const double slope = (dot_estimate_error_bound(d, qn, 1.0) - floor_term) * (1.0 + 0x1p-40);
  // The skip threshold's factor of |p|: (1 - w - 2^-30) |q| while the set
  // is full and the query has a norm, else nothing is skipped.
  const bool can_skip = qn > 0.0;
  double threshold = 0;
  bool skipping = false;
  const auto refresh = [&] {
    skipping = can_skip && best.full();
    if (skipping) threshold = ((1.0 - static_cast<double>(best.worst_distance())) - 0x1p-30) * qn;
  };
  refresh();
  constexpr std::uint32_t kChunk = 64;
  const float* rows[kChunk];
  float estimate[kChunk];
  for (std::uint32_t id = first; id != end;) {
    const std::uint32_t count = std::min(kChunk, end - id);
    for (std::uint32_t i = 0; i < count; ++i) rows[i] = index.store.vector(id + i).data();
    // Eight rows at a time, the next eight requested first: the
    // eight rows are read side by side, which the hardware prefetcher does
    // not follow as it does one stream.
    for (std::uint32_t g = 0; g < count; g += 8) {
      const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(rows[g]) + 8 * d * sizeof(float);
      for (std::uintptr_t at = 0; at < 8 * d * sizeof(float); at += 64)
        __builtin_prefetch(reinterpret_cast<const void*>(ahead + at));
      dot_product_each_estimate(query, rows + g, std::min<std::uint32_t>(8, count - g), estimate + g);
    }
    // Bit i: point id + i takes its exact distance (the test without
    // branches, over the threshold of the chunk's start: a later, lower one
    // would skip more, never less).
    std::uint64_t measure = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
    if (skipping) {
      std::uint64_t skip = 0;
      for (std::uint32_t i = 0; i < count; ++i) {
        const double pn = index.norms[id + i];
        const double e = estimate[i];
        const bool out = e + (slope * pn + floor_term) <= threshold * pn && std::fabs(e) <= 0x1p127;
        skip |= static_cast<std::uint64_t>(out) << i;
      }
      measure &= ~skip;
    }
    for (; measure != 0; measure &= measure - 1) {
      const std::uint32_t i = static_cast<std::uint32_t>(__builtin_ctzll(measure));
      const std::uint32_t p = id + i;
      best.offer(p, cosine_of_dot(dot_product(query, {rows[i], d}), qn, index.norms[p]));
      refresh();
    }
    id += count;
  }
}

}  // namespace

std::vector<Hit> exact_scan(const ZozizIndex& index, std::span<const float> query, std::span<const std::uint64_t> cells,
                            std::uint64_t k) {
  if (k == 0) return {};
  const double qn = query_norm_of(index, query);
  std::uint64_t matching = 0;
  for (std::uint64_t c : cells) matching += index.partition.cell(c).points.size();
  // Cosine keeps the best in a bounded set while k is under a quarter of
  // the points (most of them are then turned away by the estimate alone);
  // past it, measuring every point and selecting costs no more.
  const bool bounded = index.params.metric != DistanceMetric::Cosine || (k < matching && k < matching / 4);
  std::vector<Hit> hits;
  if (bounded) {
    BestHits best(static_cast<std::size_t>(std::min<std::uint64_t>(k, matching)));
    const bool cosine = index.params.metric == DistanceMetric::Cosine;
    for (std::uint64_t c : cells) {
      const std::vector<std::uint32_t>& pts = index.partition.cell(c).points;
      if (cosine) {
        offer_cosine_bounded(index, query, qn, pts.front(), pts.back() + 1, best);
      } else {
        for_each_exact_distance(index, query, qn, pts.front(), pts.back() + 1,
                                [&](std::uint32_t id, float d) { best.offer(id, d); });
      }
    }
    return std::move(best).sorted();
  }
  // Every point measured as its packed (order key of the distance, id)
  // word, whose order is hit_before's: the selection and the sort compare
  // plain integers.
  std::vector<std::uint64_t> order;
  order.reserve(matching);
  for (std::uint64_t c : cells) {
    const std::vector<std::uint32_t>& pts = index.partition.cell(c).points;
    for_each_exact_distance(index, query, qn, pts.front(), pts.back() + 1,
                            [&](std::uint32_t id, float d) { order.push_back(pack(order_key(d), id)); });
  }
  const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(k, order.size()));
  if (keep < order.size()) {
    std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end());
  }
  std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep));
  hits.resize(keep);
  for (std::size_t i = 0; i < keep; ++i) hits[i] = {id_of(order[i]), from_order_key(key_of(order[i]))};
  return hits;
}

Result<std::vector<Hit>, ZozizError> binary_scan(const ZozizIndex& index, std::span<const float> query,
                                                 std::span<const std::uint64_t> cells, std::uint64_t matching,
                                                 std::uint64_t k, std::uint64_t width) {
  const std::uint64_t f = index.params.binary_rerank_factor;
  std::uint64_t wide = 0;
  if (f == 0 || __builtin_mul_overflow(f, width, &wide) || matching <= wide) return exact_scan(index, query, cells, k);
  const BinaryCodes& codes = index.binary;
  if (query.size() != codes.dimension())
    return Err{ZozizError::invalid_input(fmt::format("query length {} must equal binary-code dimension {}",
                                                     query.size(), codes.dimension()))};
  VIDU_TRY(validate_finite_values("query", query, query.size()));
  WipedVec<std::uint64_t> q;
  if (auto r = try_resize(q, codes.code_words()); !r.ok())
    return Err{ZozizError::overflow(fmt::format("cannot allocate {} binary query words: {}", codes.code_words(),
                                                alloc_failure_text(r.error())))};
  VIDU_TRY(encode_binary_code(codes.signs(), query, codes.block_size(), q));
  // Hamming distances are at most 65535 * 64 bits apart: they fit the key.
  KeepBest hamming(static_cast<std::size_t>(std::min(wide, matching)));
  for (std::uint64_t c : cells) {
    const std::vector<std::uint32_t>& pts = index.partition.cell(c).points;
    for (std::uint32_t id = pts.front(), end = pts.back() + 1; id != end; ++id)
      hamming.offer(pack(static_cast<std::uint32_t>(hamming_distance(q, codes.code(id))), id));
  }
  KeepBest sq8(static_cast<std::size_t>(width));
  for (std::uint64_t e : hamming.entries()) sq8.offer(pack(sq8_key(index, query, id_of(e)), id_of(e)));
  return final_ranking(index, query, sq8.entries(), k);
}

std::vector<Hit> graph_search(const ZozizIndex& index, std::span<const float> query,
                              std::span<const std::uint64_t> cells, std::uint64_t matching, std::uint64_t k,
                              std::uint64_t width) {
  const BuildParams& p = index.params;
  const bool global = p.metric != DistanceMetric::Inner && p.sigma_high > p.sigma_low && cells.size() >= 2 &&
                      (p.m_greedy != 0 || p.m_random != 0);
  return global ? global_search(index, query, cells, matching, k, width)
                : per_cell_search(index, query, cells, k, width);
}

}  // namespace viduvurar::zoziz
