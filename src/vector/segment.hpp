// The segment: the self-checking byte form of an AnnIndex.
//
// Seven sections, no header or padding; each section is
//
//   offset 0      1 byte   tag
//          1      8 bytes  payload length L (u64 LE)
//          9      L bytes  payload
//          9 + L  32 bytes BLAKE3 (plain) of the payload
//
// in this order (integers little-endian, floats as their IEEE bits; a list is
// a u64 count then its elements):
//
//   1 "graph"    node count u64; offsets u32 list (count + 1); neighbors u32 list
//   3 "sq8"      dimension u64; codes byte list; mins f32 list; scales f32 list
//   4 "binary"   code_words u64; block_size u64; words u64 list; signs f32 list
//   5 "tree"     attribute count u64; split order u64 list; cell count u64;
//                per cell: values u32 list, points u32 list
//   6 "ids"      max_row_id u64 (offset 0); metric u8 (8); dimension u16 (9);
//                global_medoid u64 (11); medoids, point_cell, original_ids
//                u32 lists (from 19); row ids u64 list
//   7 "attrs"    column count u64; point count u64; per column a u32 list
//   8 "vectors"  dimension u64; vectors f32 list (n * dimension, point-major)
//
// A segment written without vectors (SegmentVectors::Omitted: the caller
// keeps them elsewhere and refills them with attach_index_vectors) has an
// empty vector list in section 8 and is read only as such.
//
// Tag 2 is unused. Not carried: the build parameters (fixed, rebuilt from the
// metric), the cosine norms (recomputed), the partition's value lookup
// (rebuilt). Decoding checks every length, count, digest and cross-reference,
// then hands the parts to the zoziz constructors; `validate_decoded_index`
// (segment_validate.hpp) proves the parts belong to the vectors.
//
// Long copies and digests run in pieces (65536 bytes, 16384 four-byte or
// 8192 eight-byte values, 1024 points), polling the caller's token between
// pieces. Decoded lists and encoder buffers are wiped when released.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "vector/ann/alloc.hpp"
#include "vector/ann/error.hpp"
#include "vector/ann/index.hpp"
#include "vector/ann_index.hpp"

namespace viduvurar::vector {

class SegmentError {
 public:
  // Kinds by number; Zoziz takes 0 to 2 (the zoziz kind's number).
  enum class Kind : std::uint8_t {
    Zoziz = 0,
    Truncated = 3,
    TagMismatch = 4,
    DigestMismatch = 5,
    UnknownMetric = 6,
    VectorLength = 7,
    RehydrationCount = 8,
    Inconsistent = 9,
    CountExceedsPayload = 10,
    ValueOutOfRange = 11,
    AllocationFailed = 12,
    TrailingData = 13,
    DuplicateRowId = 14,
    SnapshotMaxMismatch = 15,
    Cancelled = 16,
    ReserveFailed = 17,
  };

  static SegmentError zoziz(zoziz::ZozizError e);
  static SegmentError named(Kind kind, std::string name);  // Truncated, DigestMismatch, ... ReserveFailed
  static SegmentError numbers(Kind kind, std::uint64_t a, std::uint64_t b = 0);
  static SegmentError cancelled() { return named(Kind::Cancelled, {}); }

  Kind kind() const noexcept { return kind_; }
  // 0 to 2 for the zoziz kinds, else the kind's number.
  unsigned number() const noexcept;
  const std::string& name() const noexcept { return name_; }
  const std::optional<zoziz::ZozizError>& zoziz_error() const noexcept { return inner_; }
  friend bool operator==(const SegmentError&, const SegmentError&) = default;

 private:
  Kind kind_ = Kind::Truncated;
  std::string name_;
  std::uint64_t a_ = 0, b_ = 0;
  std::optional<zoziz::ZozizError> inner_;
  friend std::string fmt_segment_error(const SegmentError&);
};

// The display of kinds 0 to 15 (Cancelled and ReserveFailed are mapped by
// their callers).
std::string fmt_segment_error(const SegmentError& e);

// Digesting and copying advance `bytes` (saturating) and poll `token`.
struct CancelContext {
  const CancelToken* token = nullptr;
  std::uint64_t bytes = 0;
};

using Digest = std::array<std::uint8_t, 32>;

// BLAKE3 (plain) of `bytes` in pieces of 65536, polling before each piece
// and after the last.
Result<Digest, SegmentError> blake3_digest_cancellable(std::span<const std::uint8_t> bytes, CancelContext& ctx);
// The digest of a build configuration: a fixed 24-byte label, then the
// fields (integers u64 LE, floats as their bits, the metric as one byte).
Digest ann_config_fingerprint(const zoziz::BuildParams& params);

struct DecodedAnnSegment {
  zoziz::CsrGraph graph;
  zoziz::Sq8Quantizer sq8;
  zoziz::BinaryCodes binary;
  zoziz::AttributePartition partition;
  std::vector<std::uint32_t> medoids, point_cell, original_ids;
  std::vector<std::uint64_t> row_ids;
  zoziz::AttributeColumns attributes;
  zoziz::WipedVec<float> vectors;
  std::uint64_t max_row_id = 0;
  std::uint64_t point_count = 0;
  std::uint32_t global_medoid = 0;
  std::uint16_t dimension = 0;
  DistanceMetric metric = DistanceMetric::L2;
};

// Whether section 8 carries the vectors.
enum class SegmentVectors : std::uint8_t { Included, Omitted };

Result<zoziz::WipedVec<std::uint8_t>, SegmentError> encode_segment(const AnnIndex& index, const CancelToken* token,
                                                                   SegmentVectors vectors = SegmentVectors::Included);
// Omitted: the decoded `vectors` stay empty (an index needs them attached).
Result<DecodedAnnSegment, SegmentError> decode_segment(std::span<const std::uint8_t> bytes, const CancelToken* token,
                                                       SegmentVectors vectors = SegmentVectors::Included);

}  // namespace viduvurar::vector
