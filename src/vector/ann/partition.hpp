// AttributePartition: the points grouped into cells, one per distinct full
// attribute tuple (every attribute's code, attribute 0 first).
//
//   cells          as built, ascending by tuple (code by code, unsigned);
//                  each with its tuple and its point ids
//   split_order    the attributes by descending distinct-code count, ties
//                  in ascending attribute order (stored, not consulted here)
//   value_cells    per attribute: code -> ascending cell indices (derived,
//                  never persisted)
//
// Stored form (after the build numbers the points cell by cell): reading the
// cells in order and each cell's points in order gives 0, 1, ..., n - 1, so
// every cell is one contiguous id run. `from_parts` checks a decoded
// partition against that form; it accepts the cells in their stored order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "vector/ann/error.hpp"
#include "vector/ann/filter.hpp"
#include "vector/ann/point.hpp"

namespace viduvurar::zoziz {

struct PartitionCell {
  std::vector<std::uint32_t> values;
  std::vector<std::uint32_t> points;
};

class AttributePartition {
 public:
  // Cells list the points' store positions (ascending within a cell).
  static AttributePartition build(const PointStore& points);
  static Result<AttributePartition, ZozizError> from_parts(std::vector<PartitionCell> cells,
                                                           std::vector<std::uint64_t> split_order,
                                                           std::uint64_t attribute_count, std::uint64_t point_count);

  // Ascending indices of the cells whose tuple satisfies every constraint
  // (every attribute below attribute_count(): the caller checked).
  std::vector<std::uint64_t> matching_cells(std::span<const FilterConstraint> constraints) const;

  std::size_t cell_count() const noexcept { return cells_.size(); }
  const PartitionCell& cell(std::size_t c) const noexcept { return cells_[c]; }
  const std::vector<PartitionCell>& cells() const noexcept { return cells_; }
  std::span<const std::uint64_t> split_order() const noexcept { return split_order_; }
  std::uint64_t attribute_count() const noexcept { return attribute_count_; }

  // Rewrites every cell's points through `inverse` (store position ->
  // internal id); the build's renumbering.
  void renumber(std::span<const std::uint32_t> inverse);

 private:
  void build_value_cells();

  std::vector<PartitionCell> cells_;
  std::vector<std::uint64_t> split_order_;
  std::vector<std::unordered_map<std::uint32_t, std::vector<std::uint64_t>>> value_cells_;
  std::uint64_t attribute_count_ = 0;
};

}  // namespace viduvurar::zoziz
