/*
 * Builds an approximate nearest-neighbour index from rows and answers top-k queries against it. A
 * build checks the rows, orders them by row id, flattens them into a point store and lets the
 * zoziz index renumber the points; a parallel array then translates internal ids back to row ids.
 * Approximate and exact searches share one routine that validates the query, finds the partition
 * cells admitted by the filter and picks a scan or graph traversal from the number of matching
 * points. The chosen routine returns internal ids, which become row ids only in the last step.
 */
#include "vector/ann_index.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "vector/ann/search.hpp"

namespace viduvurar::vector {

using zoziz::ZozizError;

AnnBuildError AnnBuildError::dimension_mismatch(std::uint64_t expected, std::uint64_t got, std::uint64_t row_id) {
  return AnnBuildError(Kind::DimensionMismatch,
                       fmt::format("ANN build vector dim mismatch: expected {}, got {} for row_id {}", expected, got,
                                   row_id));
}
AnnBuildError AnnBuildError::arity_mismatch(std::uint64_t expected, std::uint64_t got, std::uint64_t row_id) {
  return AnnBuildError(Kind::ArityMismatch,
                       fmt::format("ANN build attribute arity mismatch: expected {}, got {} for row_id {}", expected,
                                   got, row_id));
}
AnnBuildError AnnBuildError::duplicate_row_id(std::uint64_t row_id) {
  return AnnBuildError(Kind::DuplicateRowId, fmt::format("ANN build contains duplicate row_id {}", row_id));
}

zoziz::BuildParams AnnIndex::fixed_build_params(DistanceMetric metric) noexcept {
  zoziz::BuildParams p;
  p.m_local = 48;
  p.m_greedy = 12;
  p.m_random = 4;
  p.covering_strength = 2;
  p.beam_width = 128;
  p.cross_cell_exact_ranking_limit = 4096;
  p.binary_rerank_factor = 0;
  // The next two limits steer run_search by matching points: up to 20000 go to binary_scan, and up
  // to 500000 still do when the filter admits at least two cells but not all of them.
  p.large_index_threshold = 20000;
  p.binary_scan_limit = 500000;
  p.graph_expansion = 3;
  p.seed = 0xD1B54A32D192ED03ull;
  p.alpha = 1.0f;
  p.vamana_alpha = 1.0f;
  // With both thresholds equal, the band for mode 1 in run_search is empty: a selectivity of 0.001
  // or more gives mode 0, anything lower mode 2.
  p.sigma_high = 0.001f;
  p.sigma_low = 0.001f;
  p.beta = 3.0f;
  p.epsilon = 0.2f;
  p.metric = metric;
  return p;
}

Result<AnnIndex, AnnBuildError> AnnIndex::build(std::vector<AnnRow> rows, std::size_t attribute_count,
                                                DistanceMetric metric, std::uint16_t dimension,
                                                const CancelToken* cancel) {
  if (rows.empty()) return Err{AnnBuildError::no_rows()};
  // Reports the first bad row in input order. The copy loop below relies on both checks: flat has
  // a stride of exactly `dimension`, and attributes[j] is read without a bounds check.
  for (const AnnRow& r : rows) {
    if (r.vector.size() != dimension) return Err{AnnBuildError::dimension_mismatch(dimension, r.vector.size(), r.row_id)};
    if (r.attributes.size() != attribute_count)
      return Err{AnnBuildError::arity_mismatch(attribute_count, r.attributes.size(), r.row_id)};
  }
  const std::size_t n = rows.size();
  // Sorts positions instead of the rows, so no vectors move. Row ids 30, 10, 20 give order {1, 2,
  // 0}, and equal ids end up adjacent, where one pass finds them.
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return rows[a].row_id < rows[b].row_id; });
  for (std::size_t i = 1; i < n; ++i)
    if (rows[order[i]].row_id == rows[order[i - 1]].row_id)
      return Err{AnnBuildError::duplicate_row_id(rows[order[i]].row_id)};
  // Read here because the rows are released before the index is built.
  const std::uint64_t max_row_id = rows[order[n - 1]].row_id;
  zoziz::WipedVec<float> flat;
  flat.reserve(n * dimension);
  std::vector<std::uint64_t> sorted_ids;
  sorted_ids.reserve(n);
  // At least one column is created even without attributes; the loop then fills it with 0 for each
  // row, so its length still matches the point count.
  zoziz::AttributeColumns columns(std::max<std::size_t>(attribute_count, 1));
  for (auto& col : columns) col.reserve(n);
  for (std::uint32_t i : order) {
    AnnRow& r = rows[i];
    flat.insert(flat.end(), r.vector.begin(), r.vector.end());
    // Swapping with an empty vector gives up the buffer at once, where clear() would keep its
    // capacity. Each row is released as soon as it is copied, which keeps the two copies from
    // existing in full together.
    zoziz::WipedVec<float>().swap(r.vector);
    sorted_ids.push_back(r.row_id);
    if (attribute_count == 0) {
      columns[0].push_back(0);
    } else {
      for (std::size_t j = 0; j < attribute_count; ++j) columns[j].push_back(r.attributes[j]);
    }
    std::vector<std::uint32_t>().swap(r.attributes);
  }
  std::vector<AnnRow>().swap(rows);
  auto store = zoziz::PointStore::create(std::move(flat), dimension, std::move(columns));
  if (!store.ok()) return Err{AnnBuildError::zoziz(std::move(store).error())};
  auto built = zoziz::ZozizIndex::build(std::move(store).value(), fixed_build_params(metric), cancel);
  if (!built.ok()) return Err{AnnBuildError::zoziz(std::move(built).error())};
  std::vector<std::uint64_t> row_ids(n);
  // original_ids[i] is a rank in the sorted order, not an input position. With sorted ids {10, 20,
  // 30} and original_ids[0] = 2, internal point 0 is row 30.
  for (std::size_t i = 0; i < n; ++i) row_ids[i] = sorted_ids[built->original_ids[i]];
  return assemble(std::move(built).value(), std::move(row_ids), max_row_id, dimension, metric);
}

AnnIndex AnnIndex::assemble(zoziz::ZozizIndex index, std::vector<std::uint64_t> row_ids, std::uint64_t max_row_id,
                            std::uint16_t dimension, DistanceMetric metric) {
  AnnIndex out;
  out.index_ = std::move(index);
  // Must follow the move into out.index_, since the bounds are computed from the index stored
  // there.
  out.scan_bounds_ = zoziz::sq8_scan_bounds(out.index_);
  out.row_ids_ = std::move(row_ids);
  out.max_row_id_ = max_row_id;
  out.dimension_ = dimension;
  out.metric_ = metric;
  return out;
}

Result<std::vector<AnnHit>, ZozizError> AnnIndex::search(std::span<const float> query, std::uint64_t k,
                                                         std::uint64_t ef,
                                                         std::span<const zoziz::FilterConstraint> filter) const {
  return run_search(query, k, ef, filter, false);
}

Result<std::vector<AnnHit>, ZozizError> AnnIndex::search_exact(std::span<const float> query, std::uint64_t k,
                                                               std::span<const zoziz::FilterConstraint> filter) const {
  // Passes k as the breadth only to fill the parameter; the exact path never uses the width.
  return run_search(query, k, k, filter, true);
}

Result<std::vector<AnnHit>, ZozizError> AnnIndex::run_search(std::span<const float> query, std::uint64_t k,
                                                             std::uint64_t ef,
                                                             std::span<const zoziz::FilterConstraint> filter,
                                                             bool exact) const {
  if (query.size() != dimension_)
    return Err{ZozizError::invalid_input(
        fmt::format("query dimension {} does not match index dimension {}", query.size(), dimension_))};
  VIDU_TRY(zoziz::validate_finite_values("query", query, dimension_));
  const std::size_t columns = index_.store.attribute_count();
  for (const zoziz::FilterConstraint& c : filter)
    if (c.attribute >= columns)
      return Err{ZozizError::invalid_input(
          fmt::format("attribute index {} is out of range for {} attributes", c.attribute, columns))};
  // From here on the filter is represented by whole cells: the scans receive cell numbers and do
  // not test attributes again.
  std::vector<std::uint64_t> cells = index_.partition.matching_cells(filter);
  std::uint64_t matching = 0;
  for (std::uint64_t c : cells)
    if (__builtin_add_overflow(matching, index_.partition.cell(c).points.size(), &matching))
      return Err{ZozizError::overflow("matching point count exceeds addressable memory")};
  const zoziz::BuildParams& p = index_.params;
  const std::uint64_t n = index_.len();
  const float selectivity = static_cast<float>(matching) / static_cast<float>(n);
  // Modes 0 and 1 allow an approximate search; 2 (too few matches) and 3 (inner product) force the
  // exact scan. Of 1000000 points, 500 matches give 0.0005 and mode 2, while 25000 give 0.025 and
  // mode 0.
  int mode;
  if (metric_ == DistanceMetric::Inner) mode = 3;
  else if (selectivity >= p.sigma_high) mode = 0;
  else if (selectivity > p.sigma_low && selectivity < p.sigma_high) mode = 1;
  else mode = 2;
  // k and the breadth never exceed the points that can answer.
  const std::uint64_t kk = std::min(k, matching);
  // Covers both k = 0 and a filter that admits no point, so the routines below get a kk of at
  // least 1.
  if (kk == 0) return std::vector<AnnHit>{};
  // Declared outside the branch because q may view it until the last scan has finished.
  zoziz::WipedVec<float> normalized;
  std::span<const float> q = query;
  if (metric_ == DistanceMetric::Cosine) {
    normalized.assign(query.begin(), query.end());
    normalize(std::span<float>(normalized));
    q = normalized;
  }
  // The breadth is at least kk and at most the matching points: k = 10, ef = 50 and 30 matches
  // give a width of 30.
  const std::uint64_t width = std::min(std::max(ef, kk), matching);
  const bool approximate = !exact && (mode == 0 || mode == 1);
  // True when the filter picks several cells but not the whole partition. A single cell or all
  // cells above large_index_threshold therefore go to graph_search.
  const bool proper = cells.size() >= 2 && p.binary_scan_limit != 0 && cells.size() < index_.partition.cell_count();
  std::vector<zoziz::Hit> hits;
  if (!approximate) {
    hits = zoziz::exact_scan_pruned(index_, scan_bounds_, q, cells, kk);
  } else if (matching <= p.large_index_threshold) {
    hits = VIDU_TRY(zoziz::binary_scan(index_, q, cells, matching, kk, width));
  } else if (proper && matching <= p.binary_scan_limit) {
    hits = VIDU_TRY(zoziz::binary_scan(index_, q, cells, matching, kk, width));
  } else {
    hits = zoziz::graph_search(index_, q, cells, matching, kk, width);
  }
  // An approximate routine may return fewer than kk hits although kk points match; the exact scan
  // then replaces its result entirely.
  if (approximate && hits.size() < kk) hits = zoziz::exact_scan_pruned(index_, scan_bounds_, q, cells, kk);
  std::vector<AnnHit> out;
  out.reserve(hits.size());
  for (const zoziz::Hit& h : hits) {
    // L2 distances are squared inside the index. The root is taken last and keeps the hits in
    // ascending order.
    const float d = metric_ == DistanceMetric::L2 ? std::sqrt(h.distance) : h.distance;
    out.push_back({row_ids_[h.id], d});
  }
  return out;
}

}  // namespace viduvurar::vector
