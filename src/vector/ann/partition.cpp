/*
 * Groups points by their full attribute tuple and answers which cells satisfy a filter. A
 * partition comes either from a point store or from decoded parts, which are checked first; both
 * ways end by deriving the code-to-cells lists, which must happen once the cell order is final
 * because they store cell indices. Filtering merges and intersects those lists without touching
 * points. Renumbering changes point ids alone, so the lists stay valid.
 */
#include "vector/ann/partition.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

namespace viduvurar::zoziz {

// Points are visited in ascending position, so each cell's list comes out ascending without a
// sort.
AttributePartition AttributePartition::build(const PointStore& points) {
  AttributePartition out;
  const std::size_t k = points.attribute_count(), n = points.len();
  out.attribute_count_ = k;
  out.split_order_.resize(k);
  std::iota(out.split_order_.begin(), out.split_order_.end(), 0u);
  if (k > 1) {
    std::vector<std::size_t> distinct(k);
    for (std::size_t a = 0; a < k; ++a) distinct[a] = points.distinct_value_count(a);
    // Stability keeps tied attributes in ascending order: distinct counts 2, 5, 5 give the order
    // 1, 2, 0.
    std::stable_sort(out.split_order_.begin(), out.split_order_.end(),
                     [&](std::uint64_t a, std::uint64_t b) { return distinct[a] > distinct[b]; });
  }
  // Without attributes all points share the empty tuple and form one cell; an empty store gets
  // none.
  if (k == 0) {
    if (n > 0) {
      PartitionCell all;
      all.points.resize(n);
      std::iota(all.points.begin(), all.points.end(), 0u);
      out.cells_.push_back(std::move(all));
    }
  } else if (k == 1) {
    // One attribute: bucket by code directly.
    std::map<std::uint32_t, std::size_t> index;
    const std::span<const std::uint32_t> col = points.column(0);
    for (std::size_t p = 0; p < n; ++p) {
      // The size before the append is the new cell's index, so map and vector agree while the loop
      // runs. The sort below makes the map's indices stale, and it is not used again.
      auto [it, added] = index.try_emplace(col[p], out.cells_.size());
      if (added) out.cells_.push_back(PartitionCell{{col[p]}, {}});
      out.cells_[it->second].points.push_back(static_cast<std::uint32_t>(p));
    }
    std::sort(out.cells_.begin(), out.cells_.end(),
              [](const PartitionCell& a, const PartitionCell& b) { return a.values < b.values; });
  } else {
    std::map<std::vector<std::uint32_t>, std::size_t> index;
    std::vector<std::uint32_t> tuple(k);
    for (std::size_t p = 0; p < n; ++p) {
      for (std::size_t a = 0; a < k; ++a) tuple[a] = points.columns()[a][p];
      auto [it, added] = index.try_emplace(tuple, out.cells_.size());
      if (added) out.cells_.push_back(PartitionCell{tuple, {}});
      out.cells_[it->second].points.push_back(static_cast<std::uint32_t>(p));
    }
    // Tuples compare code by code, so (1, 9) comes before (2, 0).
    std::sort(out.cells_.begin(), out.cells_.end(),
              [](const PartitionCell& a, const PartitionCell& b) { return a.values < b.values; });
  }
  out.build_value_cells();
  return out;
}

Result<AttributePartition, ZozizError> AttributePartition::from_parts(std::vector<PartitionCell> cells,
                                                                      std::vector<std::uint64_t> split_order,
                                                                      std::uint64_t k, std::uint64_t n) {
  if (split_order.size() != k)
    return Err{ZozizError::invalid_format(
        fmt::format("partition split-order length {} must equal attribute count {}", split_order.size(), k))};
  {
    std::vector<bool> seen(k, false);
    for (std::uint64_t a : split_order) {
      // The range test must come first, as it guards seen[a]. With the length already equal to k,
      // no repeats and no value past the end, each attribute appears exactly once.
      if (a >= k || seen[a]) return Err{ZozizError::invalid_format("partition split order must be a permutation of 0..k")};
      seen[a] = true;
    }
  }
  if (n == 0 && !cells.empty())
    return Err{ZozizError::invalid_format("an empty point set cannot contain partition cells")};
  std::set<std::vector<std::uint32_t>> tuples;
  // The id that must come next, carried across cells. With n = 3, cells [0, 1], [2] pass, while
  // [0, 2], [1] fail at the second id: expected 1, got 2.
  std::uint64_t expected = 0;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const PartitionCell& cell = cells[c];
    if (cell.values.size() != k)
      return Err{ZozizError::invalid_format(
          fmt::format("partition cell {} has {} values; expected {}", c, cell.values.size(), k))};
    if (!tuples.insert(cell.values).second)
      return Err{ZozizError::invalid_format(fmt::format("partition cell {} duplicates a full attribute tuple", c))};
    // An empty cell would have no point to serve as its medoid.
    if (cell.points.empty()) return Err{ZozizError::invalid_format(fmt::format("partition cell {} is empty", c))};
    for (std::uint32_t id : cell.points) {
      if (expected >= n)
        return Err{ZozizError::invalid_format(
            fmt::format("partition cells contain more than the declared {} points", n))};
      if (expected > 0xFFFFFFFFull)
        return Err{ZozizError::overflow("partition point identifier exceeds the u32 identifier space")};
      if (id != expected)
        return Err{ZozizError::invalid_format(fmt::format(
            "partition cells must cover contiguous point IDs; expected {}, got {}", expected, id))};
      ++expected;
    }
  }
  // The loop catches surplus points; this catches missing ones, such as ids 0 to 2 with n = 4.
  if (expected != n)
    return Err{ZozizError::invalid_format(fmt::format("partition cells cover {} points; expected {}", expected, n))};
  AttributePartition out;
  out.cells_ = std::move(cells);
  out.split_order_ = std::move(split_order);
  out.attribute_count_ = k;
  out.build_value_cells();
  return out;
}

// Needs k values in every cell, which both callers ensure. Cells are walked in index order and
// hold one code per attribute, so each list is ascending and free of repeats.
void AttributePartition::build_value_cells() {
  value_cells_.assign(attribute_count_, {});
  for (std::size_t c = 0; c < cells_.size(); ++c)
    for (std::size_t a = 0; a < attribute_count_; ++a) value_cells_[a][cells_[c].values[a]].push_back(c);
}

// Codes within a constraint are alternatives, so their lists are united; constraints must all
// hold, so the unions are intersected. Unions [0, 1, 3] and [1, 3, 4] give cells 1 and 3.
std::vector<std::uint64_t> AttributePartition::matching_cells(std::span<const FilterConstraint> constraints) const {
  std::vector<std::uint64_t> result;
  if (constraints.empty()) {
    result.resize(cells_.size());
    std::iota(result.begin(), result.end(), 0u);
    return result;
  }
  std::vector<std::vector<std::uint64_t>> lists;
  lists.reserve(constraints.size());
  for (const FilterConstraint& c : constraints) {
    std::vector<std::uint64_t> list;
    const auto& map = value_cells_[c.attribute];
    for (std::uint32_t code : c.allowed) {
      // A code no cell carries adds nothing; a constraint with only such codes yields an empty
      // list and so an empty result.
      auto it = map.find(code);
      if (it != map.end()) list.insert(list.end(), it->second.begin(), it->second.end());
    }
    // Lists of different codes interleave, and a code given twice repeats its cells;
    // set_intersection needs sorted input.
    if (list.size() > 1) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    lists.push_back(std::move(list));
  }
  // Starting from the shortest list keeps every intermediate result at most that long, and an
  // empty one ends the loop at once.
  std::stable_sort(lists.begin(), lists.end(),
                   [](const auto& a, const auto& b) { return a.size() < b.size(); });
  result = std::move(lists[0]);
  for (std::size_t i = 1; i < lists.size() && !result.empty(); ++i) {
    std::vector<std::uint64_t> both;
    std::set_intersection(result.begin(), result.end(), lists[i].begin(), lists[i].end(), std::back_inserter(both));
    result = std::move(both);
  }
  return result;
}

// `inverse` must cover every id now held. Cell order, tuples and value_cells_ are unaffected.
void AttributePartition::renumber(std::span<const std::uint32_t> inverse) {
  for (PartitionCell& c : cells_)
    for (std::uint32_t& p : c.points) p = inverse[p];
}

}  // namespace viduvurar::zoziz
