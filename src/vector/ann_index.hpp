// AnnIndex: the zoziz index over (64-bit row id, float32 vector, u32
// attribute codes) rows, searched for top-k row ids and distances under an
// optional conjunctive attribute filter.
//
//   index       the zoziz index (internal ids 0..n-1)
//   row_ids     per internal id: its row id; internal point i is the input
//               row of rank original_ids[i] among the row ids sorted
//               ascending (unsigned)
//   max_row_id  the largest row id
//   dimension   1..65535
//   metric      0 L2 (squared inside the index, Euclidean in results),
//               1 InnerProduct, 2 Cosine
//
// Every index is built with one fixed configuration (`fixed_build_params`)
// besides the metric; a segment's loader rebuilds the same record. Immutable
// once built; searches share it without locks. Releasing it wipes the
// vectors, codes and norms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "vector/ann/alloc.hpp"
#include "vector/ann/error.hpp"
#include "vector/ann/filter.hpp"
#include "vector/ann/index.hpp"
#include "vector/ann/pruned_scan.hpp"

namespace viduvurar::vector {

using zoziz::DistanceMetric;

struct AnnRow {
  zoziz::WipedVec<float> vector;
  std::uint64_t row_id = 0;
  std::vector<std::uint32_t> attributes;
};

// A build's refusal; `display()` gives its message:
//   Zoziz              "ZOZIZ rejected the index: {}" (the zoziz error's display)
//   NoRows             "ANN build requires at least one row"
//   DimensionMismatch  "ANN build vector dim mismatch: expected {}, got {} for row_id {}"
//   ArityMismatch      "ANN build attribute arity mismatch: expected {}, got {} for row_id {}"
//   DuplicateRowId     "ANN build contains duplicate row_id {}"
class AnnBuildError {
 public:
  enum class Kind : std::uint8_t { Zoziz, NoRows, DimensionMismatch, ArityMismatch, DuplicateRowId };
  static AnnBuildError zoziz(zoziz::ZozizError e) {
    std::string shown = e.display();
    return AnnBuildError(Kind::Zoziz, std::move(shown), std::move(e));
  }
  static AnnBuildError no_rows() { return AnnBuildError(Kind::NoRows, "ANN build requires at least one row"); }
  static AnnBuildError dimension_mismatch(std::uint64_t expected, std::uint64_t got, std::uint64_t row_id);
  static AnnBuildError arity_mismatch(std::uint64_t expected, std::uint64_t got, std::uint64_t row_id);
  static AnnBuildError duplicate_row_id(std::uint64_t row_id);

  Kind kind() const noexcept { return kind_; }
  const std::string& display() const noexcept { return message_; }
  // Whether the build stopped because its cancellation token tripped.
  bool cancelled() const noexcept { return inner_ && inner_->kind() == zoziz::ZozizError::Kind::Cancelled; }

 private:
  AnnBuildError(Kind k, std::string m, std::optional<zoziz::ZozizError> inner = std::nullopt)
      : kind_(k), message_(k == Kind::Zoziz ? "ZOZIZ rejected the index: " + m : std::move(m)),
        inner_(std::move(inner)) {}
  Kind kind_;
  std::string message_;
  std::optional<zoziz::ZozizError> inner_;
};

struct AnnHit {
  std::uint64_t row_id = 0;
  float distance = 0;
  friend bool operator==(const AnnHit&, const AnnHit&) = default;
};

class AnnIndex {
 public:
  // The configuration every index of this system is built with.
  static zoziz::BuildParams fixed_build_params(DistanceMetric metric) noexcept;

  // Consumes the rows (their vectors wiped), also on failure.
  // With `cancel`, a tripped token ends the build early (`cancelled()`).
  static Result<AnnIndex, AnnBuildError> build(std::vector<AnnRow> rows, std::size_t attribute_count,
                                               DistanceMetric metric, std::uint16_t dimension,
                                               const CancelToken* cancel = nullptr);
  // An index from parts already checked (a decoded segment).
  static AnnIndex assemble(zoziz::ZozizIndex index, std::vector<std::uint64_t> row_ids, std::uint64_t max_row_id,
                           std::uint16_t dimension, DistanceMetric metric);

  // Top k by distance. `ef` is the search breadth (at least k is used); a
  // caller's k and ef are cut to the points the filter admits before
  // anything is sized by them.
  Result<std::vector<AnnHit>, zoziz::ZozizError> search(std::span<const float> query, std::uint64_t k,
                                                        std::uint64_t ef,
                                                        std::span<const zoziz::FilterConstraint> filter) const;
  // The exact top k among the points the filter admits: the answer of
  // measuring every one of them, whatever the index's shape (the answer
  // `search` gives where it scans, which is where the index is scan-only or
  // the filter narrow). With SQ8 codes and the cosine metric the codes rule
  // out the points that cannot be among the k first, and only the rest are
  // measured (vector/ann/pruned_scan.hpp): the same hits.
  Result<std::vector<AnnHit>, zoziz::ZozizError> search_exact(std::span<const float> query, std::uint64_t k,
                                                              std::span<const zoziz::FilterConstraint> filter) const;

  const zoziz::ZozizIndex& index() const noexcept { return index_; }
  std::span<const std::uint64_t> row_ids() const noexcept { return row_ids_; }
  std::uint64_t max_row_id() const noexcept { return max_row_id_; }
  std::uint16_t dimension() const noexcept { return dimension_; }
  DistanceMetric metric() const noexcept { return metric_; }
  std::size_t len() const noexcept { return row_ids_.size(); }

 private:
  Result<std::vector<AnnHit>, zoziz::ZozizError> run_search(std::span<const float> query, std::uint64_t k,
                                                            std::uint64_t ef,
                                                            std::span<const zoziz::FilterConstraint> filter,
                                                            bool exact) const;

  zoziz::ZozizIndex index_;
  // Computed once from index_ when the index is assembled; what lets an
  // exact search rule points out by their codes (vector/ann/pruned_scan.hpp).
  zoziz::Sq8ScanBounds scan_bounds_;
  std::vector<std::uint64_t> row_ids_;
  std::uint64_t max_row_id_ = 0;
  std::uint16_t dimension_ = 0;
  DistanceMetric metric_ = DistanceMetric::L2;
};

}  // namespace viduvurar::vector
