/*
 * Turns decoded parts plus their vectors into a usable AnnIndex, but only if the parts are what
 * those vectors would produce. attach_index_vectors checks the counts, normalizes cosine rows and
 * passes on to validate_decoded_index, which recomputes the derivable data, compares it with the
 * stored data, checks the cells and the graph, and then moves the parts into the index. Two
 * separate helpers check attribute codes against bounds and map values to their positions.
 */
#include "vector/segment_validate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "vector/ann/distance.hpp"

namespace viduvurar::vector {
namespace {

using zoziz::ZozizError;

ZozizError refuse(std::string text) { return ZozizError::invalid_format(std::move(text)); }

// Compares by value, so 0.0 equals -0.0, but a NaN on either side makes the spans differ.
bool floats_equal(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

}  // namespace

// Takes the vectors as they are, without normalizing; for the cosine metric attach_index_vectors
// has done that before the call. Checks that indexing depends on, such as list lengths, come
// before the loops that index.
Result<AnnIndex, ZozizError> validate_decoded_index(DecodedAnnSegment seg, zoziz::WipedVec<float> vectors) {
  // The attribute columns move into the store here, so later checks read them through store.
  zoziz::PointStore store = VIDU_TRY(zoziz::PointStore::create(std::move(vectors), seg.dimension, std::move(seg.attributes)));
  const zoziz::BuildParams params = AnnIndex::fixed_build_params(seg.metric);
  VIDU_TRY(params.validate());
  const std::size_t n = store.len();
  if (n == 0) return Err{refuse("a ZOZIZ index cannot contain zero points")};
  if (seg.partition.attribute_count() != store.attribute_count())
    return Err{refuse(fmt::format("partition attribute count {}, does not match point-store attribute count {}",
                                  seg.partition.attribute_count(), store.attribute_count()))};
  if (seg.partition.cell_count() == 0) return Err{refuse("a nonempty ZOZIZ index must contain at least one partition cell")};
  if (seg.graph.node_count() != n)
    return Err{refuse(fmt::format("graph node count {} must equal point count {}", seg.graph.node_count(), n))};
  // Decides which form is acceptable: a scan-only index has neither SQ8 codes nor graph edges, the
  // other form has one code per point.
  const bool scan_only = zoziz::scan_only(params, n);
  const std::size_t expected_codes = scan_only ? 0 : n;
  if (seg.sq8.dimension() != store.dimension() || seg.sq8.len() != expected_codes)
    return Err{refuse(fmt::format("SQ8 shape ({}, {}) must have dimension {} and {} point codes for this configuration",
                                  seg.sq8.len(), seg.sq8.dimension(), store.dimension(), expected_codes))};
  if (seg.binary.dimension() != store.dimension())
    return Err{refuse(fmt::format("binary-code dimension {} must equal point-store dimension {}", seg.binary.dimension(),
                                  store.dimension()))};
  // No binary codes per point are accepted, just the sign data compared further down.
  if (seg.binary.len() != 0)
    return Err{refuse(fmt::format("binary-code point count {} must equal {} for this configuration", seg.binary.len(), 0))};
  zoziz::CosineNorms norms = VIDU_TRY(zoziz::CosineNorms::create(store, seg.metric));
  {
    // Training again on the same rows must reproduce the stored codes exactly, so a change to
    // Sq8Quantizer::train that alters its output makes existing segments fail here.
    zoziz::Sq8Quantizer rebuilt =
        scan_only ? VIDU_TRY(zoziz::Sq8Quantizer::empty(store.dimension())) : zoziz::Sq8Quantizer::train(store);
    // The size test must stay first: std::equal gets no end for the second range and would
    // otherwise read past it.
    const bool same = rebuilt.codes().size() == seg.sq8.codes().size() &&
                      std::equal(rebuilt.codes().begin(), rebuilt.codes().end(), seg.sq8.codes().begin()) &&
                      floats_equal(rebuilt.mins(), seg.sq8.mins()) && floats_equal(rebuilt.scales(), seg.sq8.scales());
    if (!same) return Err{refuse("SQ8 codes or metadata do not match the persisted point store")};
  }
  {
    // The sign data is rebuilt from the dimension alone, so the vector values play no part in this
    // comparison.
    const zoziz::BinaryCodes rebuilt = VIDU_TRY(zoziz::BinaryCodes::signs_only(store.dimension()));
    const bool same = rebuilt.words().size() == seg.binary.words().size() &&
                      rebuilt.code_words() == seg.binary.code_words() && floats_equal(rebuilt.signs(), seg.binary.signs()) &&
                      rebuilt.block_size() == seg.binary.block_size();
    if (!same) return Err{refuse("binary codes or transform metadata do not match the persisted point store")};
  }
  const std::size_t cells = seg.partition.cell_count();
  if (seg.medoids.size() != cells)
    return Err{refuse(fmt::format("medoid count {} must equal partition cell count {}", seg.medoids.size(), cells))};
  if (seg.global_medoid >= n)
    return Err{refuse(fmt::format("global medoid {} is out of range for {} points", seg.global_medoid, n))};
  // The loops below index both lists by point, so their lengths must be settled first.
  if (seg.point_cell.size() != n || seg.original_ids.size() != n)
    return Err{refuse(fmt::format("point-cell/original-id lengths ({}/{}) must both equal point count {}",
                                  seg.point_cell.size(), seg.original_ids.size(), n))};
  {
    std::vector<std::uint8_t> seen(n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t v = seg.original_ids[i];
      if (v >= n || seen[v])
        return Err{refuse(fmt::format("original_ids must be a permutation of 0..{}; invalid value {} at internal point {}",
                                      n, v, i))};
      seen[v] = 1;
    }
  }
  for (std::size_t c = 0; c < cells; ++c) {
    const zoziz::PartitionCell& cell = seg.partition.cell(c);
    const std::uint32_t m = seg.medoids[c];
    // The search relies on the cell's points being in ascending order. It finds nothing in an
    // empty cell, so front() below has an element to return.
    if (!std::binary_search(cell.points.begin(), cell.points.end(), m))
      return Err{refuse(fmt::format("medoid {} does not belong to partition cell {}", m, c))};
    if (scan_only && m != cell.points.front())
      return Err{refuse(fmt::format("scan-only medoid for partition cell {} must be its deterministic first point {}", c,
                                    cell.points.front()))};
    for (std::uint32_t p : cell.points) {
      // A point listed in two cells is caught here, since point_cell holds one cell per point: if
      // 5 is in cells 1 and 2, one of the two comparisons fails.
      if (seg.point_cell[p] != c)
        return Err{refuse(fmt::format("point_cell maps point {} to cell {}, expected {}", p, seg.point_cell[p], c))};
      // The points of a cell share its attribute values, so each one is compared with the store.
      for (std::size_t k = 0; k < cell.values.size(); ++k)
        if (store.attribute(p, k) != cell.values[k])
          return Err{refuse(fmt::format("point {} attribute {} does not match partition cell {}", p, k, c))};
    }
  }
  if (seg.global_medoid != 0)
    return Err{refuse("an index without global graph traversal must use deterministic global_medoid 0")};
  VIDU_TRY(zoziz::validate_neighbor_lists("graph", seg.graph));
  // The point lists are copied because seg.partition is still needed whole when the index is
  // assembled.
  VIDU_TRY(zoziz::validate_local_graph(seg.graph, [&] {
    std::vector<std::vector<std::uint32_t>> pts;
    pts.reserve(cells);
    for (const zoziz::PartitionCell& c : seg.partition.cells()) pts.push_back(c.points);
    return pts;
  }(), seg.medoids, !scan_only));
  // Needs the point_cell entries already checked above, as they decide which cell an edge's ends
  // belong to.
  if (!scan_only) {
    VIDU_TRY(zoziz::validate_local_only_edges(seg.graph, seg.point_cell));
  } else if (seg.graph.edge_count() != 0) {
    return Err{refuse("an exact/scan-only index must not persist unused graph edges")};
  }
  // Nothing is moved into the index until the checks have passed. norms and params come from this
  // function, not from the segment.
  zoziz::ZozizIndex ix;
  ix.store = std::move(store);
  ix.partition = std::move(seg.partition);
  ix.graph = std::move(seg.graph);
  ix.medoids = std::move(seg.medoids);
  ix.point_cell = std::move(seg.point_cell);
  ix.original_ids = std::move(seg.original_ids);
  ix.sq8 = std::move(seg.sq8);
  ix.binary = std::move(seg.binary);
  ix.norms = std::move(norms);
  ix.params = params;
  ix.global_medoid = seg.global_medoid;
  // Releases vectors still held by the decoded segment; the index uses the ones passed separately.
  zoziz::WipedVec<float>().swap(seg.vectors);
  return AnnIndex::assemble(std::move(ix), std::move(seg.row_ids), seg.max_row_id, seg.dimension, seg.metric);
}

// filled is the caller's count of vector slots it wrote. It is checked apart from the buffer size,
// because a buffer of the right length may still have unfilled rows.
Result<AnnIndex, SegmentError> attach_index_vectors(DecodedAnnSegment seg, zoziz::WipedVec<float> vectors,
                                                    std::uint64_t filled) {
  if (filled != seg.point_count)
    return Err{SegmentError::numbers(SegmentError::Kind::RehydrationCount, filled, seg.point_count)};
  // For a segment from decode_segment this cannot wrap: the count is below 2^32 and the dimension
  // below 2^16, so the product stays under 2^48.
  const std::uint64_t expected = seg.point_count * seg.dimension;
  if (vectors.size() != expected)
    return Err{SegmentError::numbers(SegmentError::Kind::VectorLength, vectors.size(), expected)};
  if (seg.metric == DistanceMetric::Cosine) {
    if (seg.dimension == 0)
      return Err{SegmentError::zoziz(ZozizError::invalid_input("vector dimension must be greater than zero"))};
    // Works in place and must precede validation, which trains the SQ8 comparison data on these
    // rows.
    zoziz::normalize_rows(vectors, seg.dimension);
  }
  auto r = validate_decoded_index(std::move(seg), std::move(vectors));
  if (!r.ok()) return Err{SegmentError::zoziz(std::move(r).error())};
  return std::move(r).value();
}

// A code out of range or a wrong number of columns gives false; the error path is for cancellation
// alone.
Result<bool, SegmentError> check_attribute_codes(const zoziz::AttributeColumns& columns,
                                                 std::span<const std::uint64_t> sizes, const CancelToken* token) {
  auto tripped = [&] { return token != nullptr && token->is_cancelled(); };
  if (tripped()) return Err{SegmentError::cancelled()};
  // Valid codes run from 0 to bound - 1, so a bound of 3 accepts 0, 1 and 2. A bound of 0 accepts
  // only an empty column. The step of 16384 codes is 65536 bytes between polls.
  auto scan = [&](const std::vector<std::uint32_t>& col, std::uint64_t bound) -> Result<bool, SegmentError> {
    for (std::size_t at = 0; at < col.size(); at += 16384) {
      if (tripped()) return Err{SegmentError::cancelled()};
      const std::size_t end = std::min(col.size(), at + 16384);
      for (std::size_t i = at; i < end; ++i)
        if (col[i] >= bound) return false;
    }
    return true;
  };
  bool ok = true;
  if (!sizes.empty()) {
    if (columns.size() != sizes.size()) ok = false;
    // Testing ok first stops at the first bad column and also keeps sizes[j] in range, since
    // differing counts have already cleared it.
    for (std::size_t j = 0; ok && j < columns.size(); ++j) ok = VIDU_TRY(scan(columns[j], sizes[j]));
  } else {
    // Without sizes exactly one column is expected, and the bound of 1 allows only code 0 in it.
    if (columns.size() != 1) ok = false;
    else ok = VIDU_TRY(scan(columns[0], 1));
  }
  // Cancellation takes precedence over a result that was already reached.
  if (tripped()) return Err{SegmentError::cancelled()};
  return ok;
}

// A repeated value keeps its last position: {7, 9, 7} maps 7 to 2 and 9 to 1. Positions are
// narrowed to 32 bits, so the input must have no more than 2^32 entries.
std::unordered_map<std::uint64_t, std::uint32_t> u64_position_map(std::span<const std::uint64_t> values) {
  std::unordered_map<std::uint64_t, std::uint32_t> out;
  out.reserve(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) out[values[i]] = static_cast<std::uint32_t>(i);
  return out;
}

}  // namespace viduvurar::vector
