// ZozizIndex: a finished, immutable index.
//
//   store          the points in internal id order (cosine: normalised)
//   partition      cells ascending by attribute tuple, each a contiguous id run
//   graph          the frozen proximity graph over internal ids
//   medoids        per cell: its search entry point (a point of the cell)
//   point_cell     per point: the cell that holds it
//   original_ids   per point: its position in the input store
//   sq8            trained codes, or the empty quantizer
//   binary         codes of every point, or signs only
//   norms          cosine norms (empty for other metrics)
//   params         the parameters it was built with
//   global_medoid  entry of the global traversal (0 without a global layer)
//
// Shapes: scan-only (InnerProduct, or n <= a nonzero large_index_threshold):
// no arcs, each cell's first point as medoid; otherwise a graph index whose
// medoids are the points nearest their cell's centroid, with a global layer
// (cross-cell edges, random overlay, medoid chain) when
// global_graph_enabled holds. Equal input, parameters and seed give the same
// index whatever the number of threads. Searching threads share it freely.
#pragma once

#include <cstdint>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "vector/ann/binary.hpp"
#include "vector/ann/error.hpp"
#include "vector/ann/graph.hpp"
#include "vector/ann/params.hpp"
#include "vector/ann/partition.hpp"
#include "vector/ann/point.hpp"
#include "vector/ann/quantize.hpp"

namespace viduvurar::zoziz {

struct ZozizIndex {
  PointStore store;
  AttributePartition partition;
  CsrGraph graph;
  std::vector<std::uint32_t> medoids;
  std::vector<std::uint32_t> point_cell;
  std::vector<std::uint32_t> original_ids;
  Sq8Quantizer sq8;
  BinaryCodes binary;
  CosineNorms norms;
  BuildParams params;
  std::uint32_t global_medoid = 0;

  std::size_t len() const noexcept { return store.len(); }
  // Takes the points over (their input buffer is wiped as it is released).
  // With `cancel`, a tripped token ends the build early with Cancelled.
  static Result<ZozizIndex, ZozizError> build(PointStore points, const BuildParams& params,
                                              const CancelToken* cancel = nullptr);
};

}  // namespace viduvurar::zoziz
