/*
 * Collects edges in one growable list per node and freezes them into a compact graph of offsets
 * and neighbors, whose rows come out sorted and free of duplicates. Edges arrive one by one, from
 * the random overlay or from the chain of medoids; a snapshot can be taken in between, and the
 * final conversion uses up the builder. The validators check finished graphs for rules that the
 * graph's own constructor leaves open, and two of them rely on ascending rows or on the cell of
 * each point.
 */
#include "vector/ann/graph.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "common/panic.hpp"
#include "vector/ann/alloc.hpp"
#include "vector/ann/rng.hpp"

namespace viduvurar::zoziz {
namespace {

// Node counts must stay below this, so the count itself also fits in 32 bits.
constexpr std::uint64_t kIdSpace = std::uint64_t{1} << 32;
// Added to the caller's seed before mixing; a different value would change the overlay that a
// given seed produces.
constexpr std::uint64_t kOverlaySeedOffset = 0xED8DBF0BCB8BD515ull;

ZozizError alloc_error(std::string_view what, AllocFailure f) {
  return ZozizError::overflow(fmt::format("cannot allocate {}: {}", what, alloc_failure_text(f)));
}

}  // namespace

// Row i is neighbors[offsets[i]] up to offsets[i + 1]: offsets {0, 2, 2, 3} with neighbors {1, 2,
// 0} give node 0 two arcs, node 1 none and node 2 one. The length check comes first because the
// later ones index offsets up to n. Row order, duplicates and self-edges are not checked here;
// validate_neighbor_lists does that.
Result<CsrGraph, ZozizError> CsrGraph::create(std::vector<std::uint32_t> offsets, std::vector<std::uint32_t> neighbors,
                                              std::uint64_t n) {
  if (n >= kIdSpace) return Err{ZozizError::overflow("graph node count exceeds the u32 identifier space")};
  if (offsets.size() != n + 1)
    return Err{ZozizError::invalid_format(fmt::format("graph has {} offsets; expected {}", offsets.size(), n + 1))};
  if (neighbors.size() > 0xFFFFFFFFull)
    return Err{ZozizError::overflow("graph edge count exceeds the u32 CSR offset space")};
  if (offsets[0] != 0) return Err{ZozizError::invalid_format("graph offsets must start at zero")};
  for (std::size_t i = 0; i < n; ++i)
    if (offsets[i + 1] < offsets[i] || offsets[i + 1] > neighbors.size())
      return Err{ZozizError::invalid_format(
          fmt::format("graph offsets at node {} are not monotone and within neighbor storage", i))};
  if (offsets[n] != neighbors.size())
    return Err{ZozizError::invalid_format(fmt::format("graph final offset must equal neighbor count {}", neighbors.size()))};
  for (std::uint32_t v : neighbors)
    if (v >= n)
      return Err{ZozizError::invalid_format(fmt::format("graph contains out-of-range neighbor {} for {} nodes", v, n))};
  CsrGraph g;
  g.offsets_.assign(offsets.begin(), offsets.end());
  g.neighbors_.assign(neighbors.begin(), neighbors.end());
  g.node_count_ = n;
  return g;
}

Result<void, ZozizError> validate_neighbor_lists(std::string_view label, const CsrGraph& graph) {
  for (std::size_t i = 0; i < graph.node_count(); ++i) {
    const std::span<const std::uint32_t> r = graph.row(i);
    if (!r.empty()) {
      // Binary search that assumes ascending order.
      std::size_t lo = 0, len = r.size();
      // Narrows down to the last neighbor not above i, or to the first one if all are above. In
      // {1, 4, 7} with i = 4 it ends on the 4 and reports a self-edge. An unsorted row can mislead
      // the search, but the loop below then refuses that row.
      while (len > 1) {
        const std::size_t half = len / 2;
        if (r[lo + half] <= i) lo += half;
        len -= half;
      }
      if (r[lo] == i)
        return Err{ZozizError::invalid_format(fmt::format("{} contains a self-edge at point {}", label, i))};
    }
    for (std::size_t j = 1; j < r.size(); ++j)
      if (r[j - 1] >= r[j])
        return Err{ZozizError::invalid_format(
            fmt::format("{} neighbors for point {} must be strictly increasing", label, i))};
  }
  return {};
}

// The contiguity check runs even when reachability is not asked for, since slicing a cell out of a
// row depends on it. An empty cell passes that part and is refused only by the reachability walk.
Result<void, ZozizError> validate_local_graph(const CsrGraph& graph, std::span<const std::vector<std::uint32_t>> cells,
                                              std::span<const std::uint32_t> medoids, bool check_reachability) {
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const std::vector<std::uint32_t>& pts = cells[c];
    // Writing i + 1 < size keeps an empty cell from underflowing, and the test for the largest id
    // keeps pts[i] + 1 from wrapping to 0.
    for (std::size_t i = 0; i + 1 < pts.size(); ++i)
      if (pts[i] == 0xFFFFFFFFu || pts[i + 1] != pts[i] + 1)
        return Err{ZozizError::invalid_format(fmt::format(
            "partition cell {} point IDs must form one contiguous range for local graph slicing", c))};
  }
  if (!check_reachability) return {};
  // Shared by all cells without clearing: apart from the medoid, a walk marks only ids between its
  // cell's first and last point.
  std::vector<std::uint8_t> seen(graph.node_count(), 0);
  std::vector<std::uint32_t> stack;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const std::vector<std::uint32_t>& pts = cells[c];
    if (pts.empty()) return Err{ZozizError::invalid_format(fmt::format("partition cell {} is empty during local graph validation", c))};
    VIDU_ASSERT(c < medoids.size(), "a medoid per cell");
    const std::uint32_t first = pts.front(), last = pts.back();
    const std::uint32_t m = medoids[c];
    VIDU_ASSERT(m < seen.size(), "medoid within the graph");
    seen[m] = 1;
    stack.assign(1, m);
    std::size_t count = 1;
    while (!stack.empty()) {
      const std::uint32_t u = stack.back();
      stack.pop_back();
      const std::span<const std::uint32_t> r = graph.row(u);
      // Ascending rows and contiguous cells make the neighbors inside the cell one slice: for
      // points 10 to 19, the row {3, 12, 15, 40} yields 12 and 15. Arcs that leave the cell do not
      // count towards reachability.
      auto from = std::lower_bound(r.begin(), r.end(), first);
      auto to = std::upper_bound(from, r.end(), last);
      for (auto it = from; it != to; ++it)
        if (!seen[*it]) {
          // Marked when pushed, not when popped, so that a point reached over several arcs is
          // counted once.
          seen[*it] = 1;
          stack.push_back(*it);
          ++count;
        }
    }
    if (count != pts.size())
      return Err{ZozizError::invalid_format(
          fmt::format("local graph reaches {} of {} points in partition cell {}", count, pts.size(), c))};
  }
  return {};
}

Result<void, ZozizError> validate_local_only_edges(const CsrGraph& graph, std::span<const std::uint32_t> point_cell) {
  for (std::size_t i = 0; i < graph.node_count(); ++i)
    for (std::uint32_t j : graph.row(i))
      if (point_cell[j] != point_cell[i])
        return Err{ZozizError::invalid_format(fmt::format("local-only graph edge {}->{} crosses partition cells", i, j))};
  return {};
}

Result<GraphBuilder, ZozizError> GraphBuilder::create(std::uint64_t n) {
  if (n >= kIdSpace) return Err{ZozizError::overflow("graph node count exceeds the u32 identifier space")};
  GraphBuilder b;
  if (auto r = try_resize(b.rows_, static_cast<std::size_t>(n)); !r.ok())
    return Err{alloc_error("graph builder", r.error())};
  return b;
}

// Takes the id in 64 bits so that it is tested before the callers narrow it; 2^32 is refused
// rather than stored as 0.
Result<void, ZozizError> GraphBuilder::check(std::uint64_t id) const {
  if (id >= rows_.size())
    return Err{ZozizError::invalid_input(
        fmt::format("graph node {} is outside the builder's {}-node range", id, rows_.size()))};
  return {};
}

Result<void, ZozizError> GraphBuilder::add_arc(std::uint64_t a, std::uint64_t b) {
  VIDU_TRY(check(a));
  VIDU_TRY(check(b));
  rows_[a].push_back(static_cast<std::uint32_t>(b));
  return {};
}

// Both ends are checked before either row changes, so a refused edge leaves no half behind.
// Repeated edges are accepted here and merged when the rows are frozen.
Result<void, ZozizError> GraphBuilder::add_edge(std::uint64_t a, std::uint64_t b) {
  VIDU_TRY(check(a));
  VIDU_TRY(check(b));
  rows_[a].push_back(static_cast<std::uint32_t>(b));
  rows_[b].push_back(static_cast<std::uint32_t>(a));
  return {};
}

// Sorts and deduplicates each row, then appends it to the neighbor array and records the new end
// as the next offset. With copy set, the work happens in a scratch row and the builder's rows stay
// as they are; otherwise each row is emptied once it has been appended.
template <class Row>
Result<CsrGraph, ZozizError> GraphBuilder::freeze(std::vector<Row>& rows, bool copy) {
  const std::uint64_t n = rows.size();
  if (n >= kIdSpace) return Err{ZozizError::overflow("graph node count exceeds the u32 identifier space")};
  std::vector<std::uint32_t> offsets, neighbors;
  if (auto r = try_reserve(offsets, n + 1); !r.ok()) return Err{alloc_error("graph offsets", r.error())};
  offsets.push_back(0);
  std::vector<std::uint32_t> scratch;
  std::uint64_t written = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::uint32_t>* row = &rows[i];
    if (copy) {
      scratch.clear();
      if (auto r = try_reserve(scratch, rows[i].size()); !r.ok())
        return Err{alloc_error("graph snapshot row", r.error())};
      scratch.assign(rows[i].begin(), rows[i].end());
      row = &scratch;
    }
    std::sort(row->begin(), row->end());
    row->erase(std::unique(row->begin(), row->end()), row->end());
    for (std::uint32_t t : *row)
      if (t >= n)
        return Err{ZozizError::invalid_input(
            fmt::format("graph node {} has out-of-range neighbor {} for {} nodes", i, t, n))};
    // At least doubles the capacity, so that appending many short rows does not reallocate for
    // each one: with 98 of 100 places used, a row of 5 asks for 200. Reserving here also turns a
    // failed allocation into an error before the insert.
    if (neighbors.capacity() < neighbors.size() + row->size()) {
      const std::size_t want = std::max(neighbors.size() + row->size(), neighbors.capacity() * 2);
      if (auto r = try_reserve(neighbors, want); !r.ok()) return Err{alloc_error("graph neighbors", r.error())};
    }
    neighbors.insert(neighbors.end(), row->begin(), row->end());
    // Swapping with an empty vector gives the row's memory back at once, which clear() would not,
    // so the rows shrink while the neighbor array grows.
    if (!copy) std::vector<std::uint32_t>().swap(*row);
    // Must precede the cast below, which would silently cut off a larger offset.
    if (neighbors.size() > 0xFFFFFFFFull)
      return Err{ZozizError::overflow("graph edge count exceeds the u32 CSR offset space")};
    offsets.push_back(static_cast<std::uint32_t>(neighbors.size()));
    ++written;
  }
  if (written != n)
    return Err{ZozizError::invalid_format(fmt::format("graph builder produced {} rows; expected {}", written, n))};
  return CsrGraph::create(std::move(offsets), std::move(neighbors), n);
}

Result<CsrGraph, ZozizError> GraphBuilder::snapshot() const {
  // The cast only lets both conversions share freeze, which does not modify the rows when copy is
  // true.
  auto& rows = const_cast<std::vector<std::vector<std::uint32_t>>&>(rows_);
  return freeze(rows, true);
}

// The rows are dropped even when freezing fails, so the builder has no nodes afterwards.
Result<CsrGraph, ZozizError> GraphBuilder::into_csr() && {
  auto out = freeze(rows_, false);
  rows_.clear();
  return out;
}

// Each permutation links i with p[i] in both directions, which gives a node up to two arcs: one to
// its image and one to the node mapped onto it. Hence m_random / 2 rounds: 5 gives 2 permutations
// and at most 4 arcs per node, and 1 gives none. The builder must have at least n nodes.
void add_random_overlay(std::uint64_t n, std::uint64_t m_random, std::uint64_t seed, GraphBuilder& builder) {
  if (m_random == 0 || n < 2) return;
  ChaCha12 rng = ChaCha12::from_pcg_seed(splitmix64_mix(seed + kOverlaySeedOffset));
  const std::uint64_t permutations = std::min(n - 1, m_random / 2);
  std::vector<std::uint32_t> p(n);
  for (std::uint64_t k = 0; k < permutations; ++k) {
    std::iota(p.begin(), p.end(), 0u);
    // Shuffles from the back; the bound i + 1 lets an element stay in place. The early return for
    // n < 2 keeps n - 1 from wrapping.
    for (std::size_t i = n - 1; i >= 1; --i) {
      const std::size_t j = rng.below_u32(static_cast<std::uint32_t>(i + 1));
      std::swap(p[i], p[j]);
    }
    for (std::size_t i = 0; i < n; ++i)
      if (p[i] != i)
        VIDU_ASSERT(builder.add_edge(i, p[i]).ok(), "random overlay permutation produced an invalid point ID");
  }
}

// Medoids {4, 9, 2} give the edges 4-9 and 9-2, so each medoid can be reached from every other; an
// empty or single-element list adds nothing. If an id is refused, the edges added before it
// remain.
Result<void, ZozizError> chain_medoids(std::span<const std::uint32_t> medoids, GraphBuilder& builder) {
  for (std::size_t j = 1; j < medoids.size(); ++j) VIDU_TRY(builder.add_edge(medoids[j - 1], medoids[j]));
  return {};
}

}  // namespace viduvurar::zoziz
