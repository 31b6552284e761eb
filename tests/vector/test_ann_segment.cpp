// AnnIndex and its segment: build refusals, search, encoding, decoding and
// the checks of a decoded index.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <cstring>
#include <limits>
#include <vector>

#include "fixtures.hpp"
#include "storage/crypto/blake3.hpp"
#include "vector/ann_index.hpp"
#include "vector/segment.hpp"
#include "vector/segment_validate.hpp"

namespace viduvurar::vector {
namespace {

using testing::brute_force;
using testing::clustered;
using zoziz::WipedVec;

// The number of rows comes from ids, not from data: row i copies the floats from i * d up to (i +
// 1) * d, so data must hold at least ids.size() * d of them. An empty attrs leaves each row
// without attributes; otherwise it needs one entry for each id.
std::vector<AnnRow> rows_of(const std::vector<float>& data, std::size_t d, std::vector<std::uint64_t> ids,
                            const std::vector<std::vector<std::uint32_t>>& attrs = {}) {
  std::vector<AnnRow> rows;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    AnnRow r;
    r.vector.assign(data.begin() + static_cast<std::ptrdiff_t>(i * d), data.begin() + static_cast<std::ptrdiff_t>((i + 1) * d));
    r.row_id = ids[i];
    if (!attrs.empty()) r.attributes = attrs[i];
    rows.push_back(std::move(r));
  }
  return rows;
}

// Consecutive ids, so that a test can turn a row id back into a position by subtracting from:
// iota_ids(3, 100) gives 100, 101, 102.
std::vector<std::uint64_t> iota_ids(std::size_t n, std::uint64_t from = 0) {
  std::vector<std::uint64_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = from + i;
  return ids;
}

// Takes the value of the result at once, so it is only for input that must build. Tests of
// refusals call AnnIndex::build themselves and look at the error.
AnnIndex build(const std::vector<float>& data, std::size_t d, std::vector<std::uint64_t> ids,
               DistanceMetric m = DistanceMetric::L2, const std::vector<std::vector<std::uint32_t>>& attrs = {},
               std::size_t attr_count = 0) {
  return AnnIndex::build(rows_of(data, d, std::move(ids), attrs), attr_count, m, static_cast<std::uint16_t>(d)).value();
}

// The points are (0,0), (2,0) and (0,3), so from the origin the reported distances are 0, 2 and 3:
// the L2 metric hands back the plain distance, not its square (0, 4, 9).
TEST(AnnIndex, SmallIndexAnswers) {
  const AnnIndex ix = build({0, 0, 2, 0, 0, 3}, 2, {10, 20, 30});
  const std::vector<float> q = {0, 0};
  // A k beyond the number of rows, up to the largest 64-bit value, gives the same three hits as k
  // = 3.
  for (std::uint64_t k : {std::uint64_t{3}, std::numeric_limits<std::uint64_t>::max()}) {
    const auto hits = ix.search(q, k, 0, {}).value();
    EXPECT_EQ(hits, (std::vector<AnnHit>{{10, 0}, {20, 2}, {30, 3}}));
  }
  const auto two = ix.search(q, 2, std::numeric_limits<std::uint64_t>::max(), {}).value();
  EXPECT_EQ(two.size(), 2u);
  EXPECT_TRUE(ix.search(q, 0, 0, {}).value().empty());
  // Without attributes: one all-zero attribute.
  const zoziz::FilterConstraint zero{0, {0}}, one{0, {1}}, bad{1, {0}};
  // Attribute 0 holds 0 in all three rows: asking for 0 keeps them all and asking for 1 keeps
  // none. Attribute 1 does not exist, which is an error and not an empty answer.
  EXPECT_EQ(ix.search(q, 3, 0, std::span(&zero, 1)).value().size(), 3u);
  EXPECT_TRUE(ix.search(q, 3, 0, std::span(&one, 1)).value().empty());
  EXPECT_EQ(ix.search(q, 3, 0, std::span(&bad, 1)).error().display(),
            "invalid input: attribute index 1 is out of range for 1 attributes");
  const std::vector<float> three = {0, 0, 0};
  EXPECT_EQ(ix.search(three, 3, 0, {}).error().display(),
            "invalid input: query dimension 3 does not match index dimension 2");
  const AnnIndex d1 = build({1}, 1, {1});
  const std::vector<float> huge = {1e19f};
  EXPECT_EQ(d1.search(huge, 1, 0, {}).error().display(),
            "invalid input: query value at flat index 0 must be finite with absolute magnitude at most "
            "6521908718298356000 for dimension 1, got 10000000000000000000");
  // Ids are unsigned: -1 comes back as 2^64 - 1.
  const AnnIndex neg = build({0, 0, 1, 1}, 2, {5, std::numeric_limits<std::uint64_t>::max()});
  // (1,1) is the farther of the two points, so the row with the largest id is the second hit.
  EXPECT_EQ(neg.search(q, 2, 0, {}).value()[1].row_id, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(neg.max_row_id(), std::numeric_limits<std::uint64_t>::max());
}

TEST(AnnIndex, BuildRefusals) {
  // An accepted build gives an empty string, so a check that stops refusing shows up as a text
  // mismatch.
  auto err = [](std::vector<AnnRow> rows, std::size_t attrs, std::uint16_t d) {
    auto r = AnnIndex::build(std::move(rows), attrs, DistanceMetric::L2, d);
    return r.ok() ? std::string() : r.error().display();
  };
  EXPECT_EQ(err({}, 0, 2), "ANN build requires at least one row");
  // Both 7 and 3 occur twice, and 7 is the first to repeat in input order. The error names 3, the
  // smaller id.
  EXPECT_EQ(err(rows_of({0, 0, 1, 1, 2, 2, 3, 3}, 2, {7, 3, 7, 3}), 0, 2), "ANN build contains duplicate row_id 3");
  auto mixed = rows_of({0, 0, 1, 1}, 2, {1, 2}, {{}, {5}});
  mixed[0].vector.push_back(9);  // row 1: both wrong: the dimension is reported
  EXPECT_EQ(err(std::move(mixed), 1, 2), "ANN build vector dim mismatch: expected 2, got 3 for row_id 1");
  EXPECT_EQ(err(rows_of({0, 0, 1, 1}, 2, {1, 2}, {{4}, {}}), 1, 2),
            "ANN build attribute arity mismatch: expected 1, got 0 for row_id 2");
  // The row has the right dimension and arity, so it passes the checks above and is refused by the
  // value check one layer down, whose text is wrapped in the build error.
  EXPECT_EQ(err(rows_of({0, NAN}, 2, {1}), 0, 2),
            "ZOZIZ rejected the index: invalid input: vector value at flat index 1 must be finite with absolute "
            "magnitude at most 4611685880988432400 for dimension 2, got NaN");
}

TEST(AnnIndex, ExactUpTo20000AndGraphAbove) {
  const std::size_t d = 16;
  // Ten more points of the same clusters are the queries.
  const auto all = clustered(20011, d, 50, 11);
  // The 20011 generated points split into 20001 to index and 10 queries. Dropping one more point
  // gives the set of 20000, so the two builds sit on either side of the limit.
  const std::vector<float> data(all.begin(), all.begin() + 20001 * d);
  const std::vector<float> small(data.begin(), data.begin() + 20000 * d);
  // Ids start at 1, so row_id - 1 is the position that brute_force reports.
  const AnnIndex exact = build(small, d, iota_ids(20000, 1));
  const AnnIndex graph = build(data, d, iota_ids(20001, 1));
  EXPECT_EQ(exact.index().graph.edge_count(), 0u);
  EXPECT_GT(graph.index().graph.edge_count(), 0u);
  double recall = 0;
  for (std::size_t t = 0; t < 10; ++t) {
    const std::vector<float> q(all.begin() + (20001 + t) * d, all.begin() + (20002 + t) * d);
    const auto truth = brute_force(small, d, q, 10);
    const auto hits = exact.search(q, 10, 0, {}).value();
    std::vector<std::uint32_t> got;
    for (const AnnHit& h : hits) got.push_back(static_cast<std::uint32_t>(h.row_id - 1));
    // The vectors are compared element by element, so the exact index must also return the
    // neighbours in the reference order.
    EXPECT_EQ(got, truth);
    std::vector<std::uint32_t> approx;
    const auto found = graph.search(q, 10, 128, {}).value();
    for (const AnnHit& h : found) approx.push_back(static_cast<std::uint32_t>(h.row_id - 1));
    recall += testing::overlap(approx, brute_force(data, d, q, 10));
  }
  // recall sums ten overlaps of ten neighbours each, so the graph must find at least 95 of the 100
  // true neighbours.
  EXPECT_GE(recall / 10, 0.95);
}

// The sections of a segment, to damage one and put the rest back with fresh digests.
struct Sections {
  // Tag and payload of each section in file order. Digests are not kept, since bytes() computes
  // them anew.
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> parts;
  // Walks sections made of a tag (1 byte), a length (8), the payload and a digest (32), hence the
  // steps of 9 + len + 32. The lengths are not checked against the span, so only a well-formed
  // segment may be passed in.
  explicit Sections(std::span<const std::uint8_t> seg) {
    std::size_t at = 0;
    while (at < seg.size()) {
      std::uint64_t len;
      std::memcpy(&len, seg.data() + at + 1, 8);
      parts.emplace_back(seg[at], std::vector<std::uint8_t>(seg.begin() + at + 9, seg.begin() + at + 9 + len));
      at += 9 + len + 32;
    }
  }
  // Returns a reference into parts, so a change to it ends up in the next bytes() call. An absent
  // tag throws.
  std::vector<std::uint8_t>& payload(std::uint8_t tag) {
    for (auto& [t, p] : parts)
      if (t == tag) return p;
    throw std::runtime_error("no section");
  }
  // Writes a fresh BLAKE3 digest after each payload. A changed payload therefore gets past the
  // digest check and reaches the deeper check that a test is after.
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> out;
    for (const auto& [t, p] : parts) {
      out.push_back(t);
      const std::uint64_t len = p.size();
      out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&len), reinterpret_cast<const std::uint8_t*>(&len) + 8);
      out.insert(out.end(), p.begin(), p.end());
      const auto d = storage::blake3(p);
      out.insert(out.end(), d.begin(), d.end());
    }
    return out;
  }
};

// Empty when the segment decodes, otherwise the error text.
std::string decode_error(std::span<const std::uint8_t> bytes) {
  auto r = decode_segment(bytes, nullptr);
  return r.ok() ? std::string() : fmt_segment_error(r.error());
}

// Runs both stages, and the "decode: " prefix tells a decoding failure from a validation failure.
// The vectors are copied out before the call because the decoded segment is moved into it, and the
// order in which arguments are evaluated is not fixed.
std::string validate_error(std::span<const std::uint8_t> bytes) {
  auto d = decode_segment(bytes, nullptr);
  if (!d.ok()) return "decode: " + fmt_segment_error(d.error());
  WipedVec<float> v = d->vectors;
  auto r = validate_decoded_index(std::move(d).value(), std::move(v));
  return r.ok() ? std::string() : r.error().display();
}

TEST(Segment, OnePointLayoutAndDigests) {
  const AnnIndex ix = build({1, 2}, 2, {42});
  const auto seg = encode_segment(ix, nullptr).value();
  // Framing takes 7 * (1 + 8 + 32) = 287 of these bytes, the payloads the other 299.
  EXPECT_EQ(seg.size(), 586u);
  EXPECT_EQ(seg[0], 1);
  Sections s(seg);
  ASSERT_EQ(s.parts.size(), 7u);
  // One changed byte of a payload or of a digest: that section's check fails.
  std::vector<std::uint8_t> damaged(seg.begin(), seg.end());
  // Start of the second section: the first one's 9-byte header, its payload and its 32-byte
  // digest. Adding 9 + 3 hits payload byte 3; adding 9, the payload size and 5 hits digest byte 5.
  // The bytes are edited directly, not through Sections, which would repair the digest.
  std::size_t sq8_at = 9 + s.parts[0].second.size() + 32;
  damaged[sq8_at + 9 + 3] ^= 1;
  EXPECT_EQ(decode_error(damaged), "segment section sq8 failed its BLAKE3 check (corrupt)");
  std::vector<std::uint8_t> digest(seg.begin(), seg.end());
  digest[sq8_at + 9 + s.parts[1].second.size() + 5] ^= 1;
  EXPECT_EQ(decode_error(digest), "segment section sq8 failed its BLAKE3 check (corrupt)");
  // Round trip and the same bytes twice.
  EXPECT_EQ(encode_segment(ix, nullptr).value(), seg);
  auto back = decode_segment(seg, nullptr).value();
  WipedVec<float> v = back.vectors;
  const AnnIndex again = validate_decoded_index(std::move(back), std::move(v)).value();
  const std::vector<float> q = {0, 0};
  EXPECT_EQ(again.search(q, 1, 0, {}).value(), ix.search(q, 1, 0, {}).value());
  // An index that went through decoding and validation must encode to the very bytes it came from.
  EXPECT_EQ(encode_segment(again, nullptr).value(), seg);
}

TEST(Segment, FramingRefusals) {
  const AnnIndex ix = build({1, 2, 3, 4}, 2, {1, 2});
  const auto seg = encode_segment(ix, nullptr).value();
  EXPECT_EQ(decode_error({}), "segment truncated in graph");
  std::vector<std::uint8_t> two(seg.begin(), seg.end());
  two[0] = 2;
  EXPECT_EQ(decode_error(two), "segment section tag mismatch: expected 1, got 2");
  std::vector<std::uint8_t> longer(seg.begin(), seg.end());
  longer.push_back(0);
  EXPECT_EQ(decode_error(longer), "segment has trailing data in body");
  // The missing byte belongs to the last section's digest, and the error still names that section.
  std::vector<std::uint8_t> shorter(seg.begin(), seg.end() - 1);
  EXPECT_EQ(decode_error(shorter), "segment truncated in vectors");
  // Edits the "ids" payload (tag 6) and writes fresh digests, so the refusals come from parsing
  // the payload and not from the BLAKE3 check.
  auto ids_case = [&](auto change) {
    Sections s(seg);
    change(s.payload(6));
    return decode_error(s.bytes());
  };
  // Eight bytes hold only max_row_id, so the metric byte is missing.
  EXPECT_EQ(ids_case([](auto& p) { p.resize(8); }), "segment truncated in ids");
  // Byte 8 is the metric. The payload ends right after it, yet the unknown tag is what gets
  // reported.
  EXPECT_EQ(ids_case([](auto& p) { p.resize(9); p[8] = 3; }), "segment metric tag 3 unknown");
  // The global medoid starts at 8 + 1 + 2 = 11, after max_row_id, metric and dimension. 2^32 is
  // one more than 32 bits can hold.
  EXPECT_EQ(ids_case([](auto& p) { const std::uint64_t g = std::uint64_t{1} << 32; std::memcpy(p.data() + 11, &g, 8); }),
            "segment value in global medoid exceeds its supported range");
  // Row ids sit at the end of "ids": two equal ones, then a decreasing pair.
  EXPECT_EQ(ids_case([](auto& p) { std::memcpy(p.data() + p.size() - 8, p.data() + p.size() - 16, 8); }),
            "segment contains duplicate external row id 1");
  // The ids 1, 2 become 9, 2.
  EXPECT_EQ(ids_case([](auto& p) {
              std::uint64_t a = 9;
              std::memcpy(p.data() + p.size() - 16, &a, 8);
            }),
            "segment internal inconsistency: external row ids do not follow original-id order");
  EXPECT_EQ(ids_case([](auto& p) { p.push_back(0); }), "segment has trailing data in ids");
  // A tripped token: nothing is read or written.
  CancelToken token;
  token.cancel();
  EXPECT_EQ(encode_segment(ix, &token).error().kind(), SegmentError::Kind::Cancelled);
  EXPECT_EQ(decode_segment(seg, &token).error().kind(), SegmentError::Kind::Cancelled);
}

TEST(Segment, ValidationRefusals) {
  // Scan-only: 3 points in 2 cells.
  const AnnIndex scan = build({0, 0, 1, 1, 2, 2}, 2, {1, 2, 3}, DistanceMetric::L2, {{0}, {1}, {1}}, 1);
  // Attributes 0, 1, 1 put point 0 in cell 0 and points 1 and 2 in cell 1. The unchanged segment
  // must validate first, so that each refusal below is due to its one edit.
  const auto seg = encode_segment(scan, nullptr).value();
  EXPECT_EQ(validate_error(seg), "");
  auto with = [&](std::uint8_t tag, auto change) {
    Sections s(seg);
    change(s.payload(tag));
    return validate_error(s.bytes());
  };
  // ids: max_row_id(8) metric(1) dim(2) global(8), medoids (8 + 2*4), point_cell (8 + 3*4) ...
  const std::size_t point_cell_at = 19 + 8 + 8 + 8;
  // Byte 43 + 4 is the low byte of point 1's cell number, turned from 1 to 0.
  EXPECT_EQ(with(6, [&](auto& p) { p[point_cell_at + 4] = 0; }),
            "invalid format: point_cell maps point 1 to cell 0, expected 1");
  // Byte 31 is the low byte of the second medoid, turned from 1 to 2. Point 2 does lie in cell 1,
  // but a scan-only index must name the cell's first point, 1.
  EXPECT_EQ(with(6, [&](auto& p) { p[19 + 8 + 4] = 2; }),
            "invalid format: scan-only medoid for partition cell 1 must be its deterministic first point 1");
  // One edge in a scan-only graph: node 0 -> 1.
  EXPECT_EQ(with(1, [&](auto& p) {
              std::vector<std::uint8_t> q(8, 0);
              q[0] = 3;
              // Three nodes need four offsets. 0, 1, 1, 1 gives node 0 the target range [0, 1) and
              // leaves the other two empty; the single target follows after its own count.
              const std::uint32_t offs[] = {0, 1, 1, 1};
              const std::uint64_t n4 = 4, one = 1;
              q.insert(q.end(), reinterpret_cast<const std::uint8_t*>(&n4), reinterpret_cast<const std::uint8_t*>(&n4) + 8);
              q.insert(q.end(), reinterpret_cast<const std::uint8_t*>(offs), reinterpret_cast<const std::uint8_t*>(offs) + 16);
              q.insert(q.end(), reinterpret_cast<const std::uint8_t*>(&one), reinterpret_cast<const std::uint8_t*>(&one) + 8);
              const std::uint32_t target = 1;
              q.insert(q.end(), reinterpret_cast<const std::uint8_t*>(&target), reinterpret_cast<const std::uint8_t*>(&target) + 4);
              p = q;
            }),
            "invalid format: an exact/scan-only index must not persist unused graph edges");
  // Refilled vectors: one slot short.
  auto d = decode_segment(seg, nullptr).value();
  WipedVec<float> v = d.vectors;
  // v still holds all three vectors. Only the count passed along says 2, and that alone is enough
  // to refuse.
  EXPECT_EQ(fmt_segment_error(attach_index_vectors(std::move(d), std::move(v), 2).error()),
            "rehydration filled 2 of 3 vector slots");
}

TEST(Segment, GraphIndexRoundTripAndThreadIndependence) {
  const std::size_t d = 8, n = 20400;
  // 20400 points are past the limit of 20000 for an exact index, so the build makes a graph; the
  // attribute i % 4 spreads them evenly over four values.
  const auto data = clustered(n, d, 30, 12);
  std::vector<std::vector<std::uint32_t>> attrs(n);
  for (std::size_t i = 0; i < n; ++i) attrs[i] = {static_cast<std::uint32_t>(i % 4)};
  // The arena caps the threads that TBB gives the build. Encoding with 1 and with 8 threads must
  // yield equal bytes, so no result may depend on how the work was scheduled.
  auto encoded = [&](int threads) {
    oneapi::tbb::task_arena arena(threads);
    return arena.execute([&] {
      const AnnIndex ix = build(data, d, iota_ids(n, 100), DistanceMetric::L2, attrs, 1);
      return encode_segment(ix, nullptr).value();
    });
  };
  const auto one = encoded(1), eight = encoded(8);
  EXPECT_EQ(one, eight);
  EXPECT_EQ(validate_error(one), "");
  // A retrained SQ8 scale differing in its last bit is refused.
  Sections s(one);
  auto& sq8 = s.payload(3);
  std::uint64_t codes;
  std::memcpy(&codes, sq8.data() + 8, 8);
  // Before the scales come 8 bytes, the code count (8), the codes, another count (8), d floats and
  // a third count (8): with d = 8 that is 64 + codes.
  const std::size_t scales_at = 8 + 8 + codes + 8 + 4 * d + 8;
  sq8[scales_at] ^= 1;
  // bytes() gives the changed section a valid digest, so only the comparison with the stored
  // points can notice the flipped bit.
  EXPECT_EQ(validate_error(s.bytes()), "invalid format: SQ8 codes or metadata do not match the persisted point store");
  // An edge across cells in a graph index.
  const AnnIndex ix = build(data, d, iota_ids(n, 100), DistanceMetric::L2, attrs, 1);
  EXPECT_GT(ix.index().graph.edge_count(), 0u);
}

// Without vectors: the same sections with an empty vector list, read back
// only as such, and whole again once the vectors are attached.
TEST(Segment, WithoutVectors) {
  const std::vector<float> data = {3, 4, 0, 0, 1, 1, 0, 2, 5};
  const AnnIndex ix = build(data, 3, {7, 2, 9}, DistanceMetric::Cosine);
  const auto full = encode_segment(ix, nullptr).value();
  const auto bare = encode_segment(ix, nullptr, SegmentVectors::Omitted).value();
  // Only the 9 floats, 36 bytes, go missing; the vector section keeps its framing.
  EXPECT_EQ(full.size(), bare.size() + 4 * data.size());
  // Neither form is accepted in the other mode: the caller has to say whether vectors are
  // expected.
  EXPECT_EQ(fmt_segment_error(decode_segment(bare, nullptr).error()), "rehydrated vectors length 0 != n*dim 9");
  EXPECT_EQ(fmt_segment_error(decode_segment(full, nullptr, SegmentVectors::Omitted).error()),
            "segment internal inconsistency: vector section of a segment without vectors is not empty");
  DecodedAnnSegment decoded = decode_segment(bare, nullptr, SegmentVectors::Omitted).value();
  EXPECT_TRUE(decoded.vectors.empty());
  // The vectors in point order (the order of the decoded row ids).
  WipedVec<float> vectors;
  for (std::uint64_t id : decoded.row_ids) {
    // Undoes the build's reordering: ids 7, 2 and 9 were given as rows 0, 1 and 2. The rows are
    // copied as they were passed to build, (3, 4, 0) and not its unit form, and attaching them
    // must still lead to the bytes of full.
    const std::size_t row = id == 7 ? 0 : id == 2 ? 1 : 2;
    vectors.insert(vectors.end(), data.begin() + 3 * row, data.begin() + 3 * row + 3);
  }
  const AnnIndex again = attach_index_vectors(std::move(decoded), std::move(vectors), 3).value();
  EXPECT_EQ(encode_segment(again, nullptr).value(), full);
}

TEST(SegmentHelpers, CodesMapsAndFingerprints) {
  const zoziz::AttributeColumns two = {{0, 1}, {0, 0}};
  const std::uint64_t one_dict[] = {2};
  // The codes 0 and 1 fit a dictionary of 2, but there are two columns and only one dictionary
  // size. The misfit is a false value, not an error; below, a cancelled token is an error.
  EXPECT_FALSE(check_attribute_codes(two, one_dict, nullptr).value());
  const zoziz::AttributeColumns zeros = {{0, 0, 0}};
  // With no dictionary sizes, an all-zero column is accepted.
  EXPECT_TRUE(check_attribute_codes(zeros, {}, nullptr).value());
  const zoziz::AttributeColumns high = {{0, 2}};
  // With 2 entries the valid codes are 0 and 1, so code 2 is out of range.
  EXPECT_FALSE(check_attribute_codes(high, one_dict, nullptr).value());
  CancelToken token;
  token.cancel();
  EXPECT_EQ(check_attribute_codes(zeros, {}, &token).error().kind(), SegmentError::Kind::Cancelled);
  const std::uint64_t values[] = {5, 9, 5};
  const auto map = u64_position_map(values);
  // 5 stands at positions 0 and 2, and the later one wins.
  EXPECT_EQ(map.at(5), 2u);
  EXPECT_EQ(map.at(9), 1u);
  auto p = AnnIndex::fixed_build_params(DistanceMetric::L2);
  const Digest a = ann_config_fingerprint(p);
  p.alpha = -0.0f;
  // The fingerprint covers the parameters, so another alpha or another metric must change it.
  EXPECT_NE(ann_config_fingerprint(p), a);
  EXPECT_NE(ann_config_fingerprint(AnnIndex::fixed_build_params(DistanceMetric::Cosine)), a);
  CancelContext ctx{nullptr, 0};
  const std::vector<std::uint8_t> bytes(200000, 7);
  // The cancellable digest must equal the plain one, and the context counts each byte hashed.
  EXPECT_EQ(blake3_digest_cancellable(bytes, ctx).value(), storage::blake3(bytes));
  EXPECT_EQ(ctx.bytes, 200000u);
}

}  // namespace
}  // namespace viduvurar::vector
