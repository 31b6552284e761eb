// The proximity graph of an index, frozen into compressed sparse rows, and
// the builder the build phases append to.
//
// CsrGraph over N nodes (N < 2^32):
//   offsets    N + 1 u32 entries, offsets[0] = 0, never decreasing,
//              offsets[N] = neighbors.size() <= 4294967295
//   neighbors  every row one after the other; row i is
//              neighbors[offsets[i], offsets[i+1]); each entry < N
// Node ids are internal point ids, so a partition cell is one id range. Rows
// of an index built here are strictly ascending and free of self-edges
// (`validate_neighbor_lists` checks it on decoded graphs).
//
// GraphBuilder: one growable row per node, appended to in phase order,
// repeats allowed; freezing sorts each row and drops repeats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "vector/ann/alloc.hpp"
#include "vector/ann/error.hpp"

namespace viduvurar::zoziz {

class CsrGraph {
 public:
  CsrGraph() : offsets_{0} {}
  // Structural checks in the documented order.
  static Result<CsrGraph, ZozizError> create(std::vector<std::uint32_t> offsets, std::vector<std::uint32_t> neighbors,
                                             std::uint64_t node_count);

  std::span<const std::uint32_t> row(std::size_t i) const noexcept {
    return {neighbors_.data() + offsets_[i], neighbors_.data() + offsets_[i + 1]};
  }
  std::size_t node_count() const noexcept { return node_count_; }
  std::size_t edge_count() const noexcept { return neighbors_.size(); }
  std::span<const std::uint32_t> offsets() const noexcept { return offsets_; }
  std::span<const std::uint32_t> neighbors() const noexcept { return neighbors_; }

 private:
  // Index buffers (alloc.hpp): searches read rows at random.
  IndexVec<std::uint32_t> offsets_;
  IndexVec<std::uint32_t> neighbors_;
  std::size_t node_count_ = 0;
};

// Every row strictly ascending and without its own node.
Result<void, ZozizError> validate_neighbor_lists(std::string_view label, const CsrGraph& graph);
// Cells are contiguous id runs; with `check_reachability`, every point of a
// cell is reached from its medoid over edges inside the cell. `cells` holds
// each cell's point ids in cell order.
Result<void, ZozizError> validate_local_graph(const CsrGraph& graph,
                                              std::span<const std::vector<std::uint32_t>> cells,
                                              std::span<const std::uint32_t> medoids, bool check_reachability);
// No edge joins points of two cells.
Result<void, ZozizError> validate_local_only_edges(const CsrGraph& graph, std::span<const std::uint32_t> point_cell);

class GraphBuilder {
 public:
  static Result<GraphBuilder, ZozizError> create(std::uint64_t node_count);

  std::size_t node_count() const noexcept { return rows_.size(); }
  Result<void, ZozizError> add_arc(std::uint64_t a, std::uint64_t b);
  Result<void, ZozizError> add_edge(std::uint64_t a, std::uint64_t b);
  // A frozen copy; the builder is unchanged.
  Result<CsrGraph, ZozizError> snapshot() const;
  // Freezes the rows (sorted, repeats dropped), consuming the builder.
  Result<CsrGraph, ZozizError> into_csr() &&;

 private:
  Result<void, ZozizError> check(std::uint64_t id) const;
  template <class Row>
  static Result<CsrGraph, ZozizError> freeze(std::vector<Row>& rows, bool copy);

  std::vector<std::vector<std::uint32_t>> rows_;
};

// `m_random / 2` (at most n - 1) random permutations of the points, each
// joining every moved point to its image: long links drawn from `seed`.
void add_random_overlay(std::uint64_t n, std::uint64_t m_random, std::uint64_t seed, GraphBuilder& builder);
// An edge between each pair of consecutive cell medoids.
Result<void, ZozizError> chain_medoids(std::span<const std::uint32_t> medoids, GraphBuilder& builder);

}  // namespace viduvurar::zoziz
