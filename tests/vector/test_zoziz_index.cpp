// The zoziz build pipeline, local graphs and the three search routines.
#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "fixtures.hpp"
#include "storage/crypto/blake3.hpp"
#include "vector/ann/construct.hpp"
#include "vector/ann/index.hpp"
#include "vector/ann/pruned_scan.hpp"
#include "vector/ann/search.hpp"
#include "vector/ann_index.hpp"

namespace viduvurar::zoziz {
namespace {

using testing::brute_force;
using testing::clustered;
using testing::overlap;

BuildParams fixed(DistanceMetric m = DistanceMetric::L2) { return vector::AnnIndex::fixed_build_params(m); }

PointStore store(const std::vector<float>& data, std::size_t d, AttributeColumns cols = {}) {
  return PointStore::create(WipedVec<float>(data.begin(), data.end()), d, std::move(cols)).value();
}

std::vector<std::uint64_t> all_cells(const ZozizIndex& ix) {
  std::vector<std::uint64_t> c(ix.partition.cell_count());
  std::iota(c.begin(), c.end(), 0u);
  return c;
}

std::vector<std::uint32_t> ids_of(const ZozizIndex& ix, const std::vector<Hit>& hits) {
  std::vector<std::uint32_t> out;
  for (const Hit& h : hits) out.push_back(ix.original_ids[h.id]);
  return out;
}

TEST(ZozizBuild, ShapesAndNumbering) {
  EXPECT_EQ(ZozizIndex::build(store({}, 2), BuildParams{}).error().display(),
            "invalid input: cannot build index from empty point store");
  // Tuples (1, 0), (0, 7), (1, 0), (0, 2): cells (0, 2), (0, 7), (1, 0).
  auto ix = ZozizIndex::build(store({0, 1, 2, 3}, 1, {{1, 0, 1, 0}, {0, 7, 0, 2}}), fixed()).value();
  EXPECT_EQ(ix.original_ids, (std::vector<std::uint32_t>{3, 1, 0, 2}));
  EXPECT_EQ(ix.point_cell, (std::vector<std::uint32_t>{0, 1, 2, 2}));
  EXPECT_EQ(ix.partition.cell(2).points, (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(ix.medoids, (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(ix.graph.edge_count(), 0u);
  EXPECT_EQ(ix.store.vector(0)[0], 3.0f);
  // Inner product: scan-only with empty SQ8 and signs-only codes.
  BuildParams inner = fixed(DistanceMetric::Inner);
  inner.binary_rerank_factor = 2;
  auto ip = ZozizIndex::build(store(clustered(300, 8, 3, 1), 8), inner).value();
  EXPECT_EQ(ip.sq8.len(), 0u);
  EXPECT_EQ(ip.binary.len(), 0u);
  // L2, 100 points, binary codes asked for: scan-only, yet SQ8 and codes.
  BuildParams bin = fixed();
  bin.binary_rerank_factor = 2;
  auto b = ZozizIndex::build(store(clustered(100, 8, 3, 2), 8), bin).value();
  EXPECT_EQ(b.graph.edge_count(), 0u);
  EXPECT_EQ(b.sq8.len(), 100u);
  EXPECT_EQ(b.binary.len(), 100u);
  // large_index_threshold 0: one point is a graph index with no arcs.
  BuildParams always = fixed();
  always.large_index_threshold = 0;
  auto one = ZozizIndex::build(store({1, 2}, 2), always).value();
  EXPECT_EQ(one.sq8.len(), 1u);
  EXPECT_EQ(one.medoids, (std::vector<std::uint32_t>{0}));
  // Cosine stores unit vectors; a zero vector stays zero.
  auto cos = ZozizIndex::build(store({3, 4, 0, 0}, 2), fixed(DistanceMetric::Cosine)).value();
  EXPECT_EQ(cos.store.vector(0)[0], 0.6f);
  EXPECT_EQ(cos.store.vector(0)[1], 0.8f);
  EXPECT_EQ(cos.store.vector(1)[0], 0.0f);
  EXPECT_EQ(cos.norms[1], 0.0);
}

// A token that never trips leaves the build as it is; a tripped one stops
// a graph build (one cell or several) with Cancelled, and AnnIndex says so.
TEST(ZozizBuild, CancellationToken) {
  const std::vector<float> data = clustered(3000, 8, 20, 11);
  BuildParams always = fixed();
  always.large_index_threshold = 0;
  CancelToken idle;
  const ZozizIndex plain = ZozizIndex::build(store(data, 8), always).value();
  const ZozizIndex watched = ZozizIndex::build(store(data, 8), always, &idle).value();
  EXPECT_GT(plain.graph.edge_count(), 0u);
  EXPECT_TRUE(std::ranges::equal(plain.graph.offsets(), watched.graph.offsets()));
  EXPECT_TRUE(std::ranges::equal(plain.graph.neighbors(), watched.graph.neighbors()));
  CancelToken tripped;
  tripped.cancel();
  AttributeColumns cells{std::vector<std::uint32_t>(3000)};
  for (std::uint32_t i = 0; i < 3000; ++i) cells[0][i] = i % 3;
  for (AttributeColumns cols : {AttributeColumns{}, cells}) {
    auto r = ZozizIndex::build(store(data, 8, cols), always, &tripped);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ZozizError::Kind::Cancelled);
  }
  std::vector<vector::AnnRow> rows(30'000);
  const std::vector<float> big = clustered(30'000, 4, 50, 12);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].row_id = i;
    const auto at = big.begin() + static_cast<std::ptrdiff_t>(4 * i);
    rows[i].vector.assign(at, at + 4);
  }
  auto ann = vector::AnnIndex::build(std::move(rows), 0, DistanceMetric::L2, 4, &tripped);
  ASSERT_FALSE(ann.ok());
  EXPECT_TRUE(ann.error().cancelled());
  EXPECT_EQ(ann.error().display(), "ZOZIZ rejected the index: cancelled: the index build was cancelled");
}

TEST(ZozizBuild, CoveringLimitOnlyForAGlobalLayer) {
  const std::size_t n = 40;
  AttributeColumns cols(20, std::vector<std::uint32_t>(n));
  for (std::size_t a = 0; a < 20; ++a)
    for (std::size_t i = 0; i < n; ++i) cols[a][i] = static_cast<std::uint32_t>((i + a) % 3);
  BuildParams p = fixed();
  p.large_index_threshold = 0;
  p.sigma_low = 0.1f;
  p.sigma_high = 0.2f;
  p.covering_strength = 4;
  EXPECT_EQ(ZozizIndex::build(store(clustered(n, 4, 2, 3), 4, cols), p).error().display(),
            "invalid input: covering strength t=4 over 20 attributes requires more than 4096 subsets; lower t or "
            "reduce the attribute schema");
  p.covering_strength = 3;
  EXPECT_TRUE(ZozizIndex::build(store(clustered(n, 4, 2, 3), 4, cols), p).ok());
  p.covering_strength = 4;
  p.m_greedy = 0;  // no cross-cell edges: no covering test (the overlay still comes)
  EXPECT_TRUE(ZozizIndex::build(store(clustered(n, 4, 2, 3), 4, cols), p).ok());
}

TEST(LocalGraph, SmallCellsAreComplete) {
  BuildParams p = fixed();
  p.large_index_threshold = 0;
  auto two = ZozizIndex::build(store(clustered(2, 4, 1, 4), 4), p).value();
  EXPECT_EQ(two.graph.edge_count(), 2u);
  auto full = ZozizIndex::build(store(clustered(49, 4, 2, 5), 4), p).value();
  EXPECT_EQ(full.graph.edge_count(), 49u * 48u);
}

TEST(LocalGraph, RefinedCellsAndThreadIndependence) {
  BuildParams p = fixed();
  p.large_index_threshold = 0;
  const std::size_t n = 3000, d = 16;
  const std::vector<float> data = clustered(n, d, 20, 6);
  AttributeColumns cols(1, std::vector<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) cols[0][i] = static_cast<std::uint32_t>(i % 3);
  auto build = [&](int threads) {
    oneapi::tbb::task_arena arena(threads);
    return arena.execute([&] { return ZozizIndex::build(store(data, d, cols), p).value(); });
  };
  const ZozizIndex a = build(1), b = build(8);
  ASSERT_EQ(a.partition.cell_count(), 3u);
  EXPECT_TRUE(std::equal(a.graph.neighbors().begin(), a.graph.neighbors().end(), b.graph.neighbors().begin(),
                         b.graph.neighbors().end()));
  EXPECT_EQ(a.medoids, b.medoids);
  for (std::size_t i = 0; i < n; ++i) EXPECT_LE(a.graph.row(i).size(), p.m_local + 2);
  EXPECT_TRUE(validate_neighbor_lists("graph", a.graph).ok());
  EXPECT_TRUE(validate_local_only_edges(a.graph, a.point_cell).ok());
  std::vector<std::vector<std::uint32_t>> cells;
  for (const PartitionCell& c : a.partition.cells()) cells.push_back(c.points);
  EXPECT_TRUE(validate_local_graph(a.graph, cells, a.medoids, true).ok());
  // Another seed draws another graph.
  BuildParams other = p;
  other.seed = 99;
  auto c = ZozizIndex::build(store(data, d, cols), other).value();
  EXPECT_FALSE(std::equal(a.graph.neighbors().begin(), a.graph.neighbors().end(), c.graph.neighbors().begin(),
                          c.graph.neighbors().end()));
}

// The graph and the answers of fixed-seed builds, as digests: a change to the
// distance kernels that moved one bit of one distance (and so one edge or one
// ranked hit) fails here. The values are those the one-pair kernels gave.
TEST(LocalGraph, FixedSeedBuildsKeepTheirBytes) {
  struct Case {
    DistanceMetric metric;
    std::size_t n, d;
    std::size_t centres;  // about one point per centre: points without clusters
    const char* digest;
  };
  const Case cases[] = {
      {DistanceMetric::Cosine, 2500, 37, 30, "15d8dec694c2067cd8dc8143f7c452177721f8d242da3604c302e81c75bcd87e"},
      {DistanceMetric::Cosine, 1200, 384, 30, "30d6901f0d4ffcaf933f8952e2795f42d8ae695ab1d5463cfaead38876eb5326"},
      {DistanceMetric::Cosine, 1500, 384, 1505, "e9b60446fca1f51ca95de4996e6d1d461c290905d3ec7cf74cf2b2b24567bc6e"},
      {DistanceMetric::L2, 2500, 37, 30, "b85cbccc9df49308137b66e604b8148b36f023285a038181b51095da5c6bdbbe"},
  };
  for (const Case& c : cases) {
    // Squared L2 takes the fused eight-lane form only with AVX2 and FMA; the
    // cosine dot products give the same bits on every processor.
    if (c.metric == DistanceMetric::L2 && !cpu_has_avx2_fma()) continue;
    BuildParams p = fixed(c.metric);
    p.large_index_threshold = 0;
    const auto all = clustered(c.n + 5, c.d, c.centres, 11);
    std::vector<float> data(all.begin(), all.begin() + c.n * c.d);
    const ZozizIndex ix = ZozizIndex::build(store(data, c.d), p).value();
    std::vector<std::uint8_t> bytes;
    auto put = [&](const void* at, std::size_t len) {
      const auto* b = static_cast<const std::uint8_t*>(at);
      bytes.insert(bytes.end(), b, b + len);
    };
    put(ix.graph.offsets().data(), ix.graph.offsets().size_bytes());
    put(ix.graph.neighbors().data(), ix.graph.neighbors().size_bytes());
    put(ix.medoids.data(), ix.medoids.size() * sizeof(std::uint32_t));
    for (std::size_t t = 0; t < 5; ++t) {
      std::vector<float> q(all.begin() + (c.n + t) * c.d, all.begin() + (c.n + t + 1) * c.d);
      if (c.metric == DistanceMetric::Cosine) normalize_rows(q, c.d);
      for (const auto& hits : {exact_scan(ix, q, all_cells(ix), 20), graph_search(ix, q, all_cells(ix), c.n, 20, 40)})
        for (const Hit& h : hits) {
          put(&h.id, sizeof h.id);
          put(&h.distance, sizeof h.distance);
        }
    }
    const auto digest = storage::blake3(bytes);
    std::string hex;
    for (std::uint8_t b : digest) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(hex, c.digest) << "metric " << static_cast<int>(c.metric) << " n " << c.n << " d " << c.d;
  }
}

TEST(Medoid, LowestIdWinsTies) {
  // Points (1, 0) and (-1, 0): both at distance 1 from the centroid (0, 0).
  auto s = store({1, 0, -1, 0, 5, 5}, 2);
  const std::vector<std::uint32_t> ids = {0, 1};
  EXPECT_EQ(centroid_medoid(s, DistanceMetric::L2, ids), 0u);
  EXPECT_EQ(cell_centroid(s, ids), (std::vector<float>{0, 0}));
}

TEST(Search, ExactScanOrderAndEdges) {
  auto ix = ZozizIndex::build(store({0, 0, 1, 0, 1, 0, 3, 0}, 2), fixed()).value();
  const std::vector<float> q = {0, 0};
  const auto cells = all_cells(ix);
  EXPECT_TRUE(exact_scan(ix, q, cells, 0).empty());
  EXPECT_TRUE(exact_scan(ix, q, {}, 5).empty());
  const auto hits = exact_scan(ix, q, cells, 10);
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[1], (Hit{1, 1.0f}));
  EXPECT_EQ(hits[2], (Hit{2, 1.0f}));  // equal distances in id order
  EXPECT_EQ(exact_scan(ix, q, cells, 2).size(), 2u);
  // Cosine: a zero-norm point is at distance 1; so is everything from a zero query.
  auto cx = ZozizIndex::build(store({1, 0, 0, 0, 0, 1}, 2), fixed(DistanceMetric::Cosine)).value();
  const std::vector<float> zero = {0, 0};
  for (const Hit& h : exact_scan(cx, zero, all_cells(cx), 3)) EXPECT_EQ(h.distance, 1.0f);
  const std::vector<float> x = {1, 0};
  const auto ch = exact_scan(cx, x, all_cells(cx), 3);
  EXPECT_EQ(ch[0], (Hit{0, 0.0f}));
  EXPECT_EQ(ch[1], (Hit{1, 1.0f}));
  EXPECT_EQ(exact_scan(cx, x, all_cells(cx), 1).size(), 1u);
}

// The cosine exact scan skips the double-precision dot of points its
// single-precision bracket rules out; its hits are still those of every
// point's exact distance, bit for bit: near-twins (distances a rounding
// apart), exact twins (equal distances, ids in order), a zero vector,
// unnormalised and huge components, a dimension with a tail past the
// eight-lane blocks; queries at points, negated and zero; several cells.
TEST(Search, CosineExactScanMatchesEveryPointsDistance) {
  const std::size_t n = 2500, d = 27;
  auto data = clustered(n, d, 12, 5);
  for (std::size_t i = 1; i < 400; i += 2)
    for (std::size_t j = 0; j < d; ++j) data[i * d + j] = data[(i - 1) * d + j] * (1.0f + 1e-6f * float(j % 3));
  for (std::size_t j = 0; j < d; ++j) data[401 * d + j] = data[400 * d + j];
  for (std::size_t j = 0; j < d; ++j) data[600 * d + j] = 0.0f;
  for (std::size_t i = 700; i < 720; ++i) data[i * d + (i % d)] = 1e17f;
  AttributeColumns cols(1);
  for (std::size_t i = 0; i < n; ++i) cols[0].push_back(static_cast<std::uint32_t>(i % 3));
  auto ix = ZozizIndex::build(store(data, d, cols), fixed(DistanceMetric::Cosine)).value();
  ASSERT_EQ(ix.partition.cell_count(), 3u);

  std::vector<std::vector<float>> queries;
  for (std::size_t i : {0u, 1u, 400u, 705u, 2499u}) {
    std::vector<float> q(data.begin() + i * d, data.begin() + (i + 1) * d);
    normalize(std::span<float>(q));
    queries.push_back(q);
  }
  std::vector<float> negated(d);
  for (std::size_t j = 0; j < d; ++j) negated[j] = -queries[2][j];
  queries.push_back(negated);
  queries.push_back(std::vector<float>(d, 0.0f));

  const auto cells = all_cells(ix);
  const std::vector<std::vector<std::uint64_t>> cell_sets = {cells, {cells[1]}, {cells[0], cells[2]}};
  for (const auto& set : cell_sets)
    for (const auto& q : queries) {
      const double qn = std::sqrt(dot_product(q, q));
      std::vector<Hit> every;
      for (std::uint64_t c : set)
        for (std::uint32_t p : ix.partition.cell(c).points) every.push_back({p, exact_distance(ix, q, qn, p)});
      std::sort(every.begin(), every.end(), hit_before);
      // Small k keep the best in a bounded set; k near or past the cells'
      // size measure every point and select.
      for (std::uint64_t k : {1u, 2u, 10u, 57u, 300u, 700u, 1000u, 2500u}) {
        const auto take = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(k, every.size()));
        const std::vector<Hit> want(every.begin(), every.begin() + take);
        EXPECT_EQ(exact_scan(ix, q, set, k), want) << "k " << k << " cells " << set.size();
      }
    }
}

// The pruned exact scan gives exact_scan's hits, bit for bit: clustered
// points with near-twins (distances a rounding apart), exact twins, points
// far outside the codes' trained range (their reconstruction clipped), a
// zero vector, a dimension with a tail past the eight-lane blocks; queries
// at points, between them, negated and zero; k from 1 to past half the
// cell; all cells and one.
TEST(Search, PrunedExactScanMatchesTheExactScan) {
  const std::size_t n = 3000, d = 27;
  auto data = clustered(n, d, 12, 11);
  for (std::size_t i = 1; i < 400; i += 2)  // near-twins of their predecessors
    for (std::size_t j = 0; j < d; ++j) data[i * d + j] = data[(i - 1) * d + j] * (1.0f + 1e-6f * float(j % 3));
  for (std::size_t j = 0; j < d; ++j) data[401 * d + j] = data[400 * d + j];  // an exact twin
  for (std::size_t i = 500; i < 520; ++i) data[i * d + (i % d)] = 40.0f;        // far outside the codes' range
  for (std::size_t j = 0; j < d; ++j) data[600 * d + j] = 0.0f;
  AttributeColumns cols(1);
  for (std::size_t i = 0; i < n; ++i) cols[0].push_back(i % 5 == 0 ? 1 : 0);
  BuildParams p = fixed(DistanceMetric::Cosine);
  p.large_index_threshold = 0;  // codes and a graph at this size
  auto ix = ZozizIndex::build(store(data, d, cols), p).value();
  const Sq8ScanBounds bounds = sq8_scan_bounds(ix);
  ASSERT_EQ(bounds.slack.size(), n);

  std::vector<std::vector<float>> queries;
  for (std::size_t i : {0u, 1u, 400u, 505u, 1234u, 2999u}) {
    std::vector<float> q(data.begin() + i * d, data.begin() + (i + 1) * d);
    normalize(std::span<float>(q));
    queries.push_back(q);
  }
  std::vector<float> between(d), negated(d);
  for (std::size_t j = 0; j < d; ++j) {
    between[j] = 0.5f * (queries[0][j] + queries[4][j]);
    negated[j] = -queries[2][j];
  }
  normalize(std::span<float>(between));
  queries.push_back(between);
  queries.push_back(negated);
  queries.push_back(std::vector<float>(d, 0.0f));

  const auto cells = all_cells(ix);
  ASSERT_EQ(cells.size(), 2u);
  const std::vector<std::vector<std::uint64_t>> cell_sets = {cells, {cells[1]}};
  for (const auto& set : cell_sets)
    for (const auto& q : queries)
      for (std::uint64_t k : {1u, 2u, 11u, 100u, 299u, 300u, 1499u, 1500u, 3000u}) {
        const auto want = exact_scan(ix, q, set, k);
        EXPECT_EQ(exact_scan_pruned(ix, bounds, q, set, k), want) << "k " << k << " cells " << set.size();
      }

  // No codes (a scan-only index) or another metric: no bounds, the exact scan itself.
  auto scan_only = ZozizIndex::build(store(data, d), fixed(DistanceMetric::Cosine)).value();
  EXPECT_TRUE(sq8_scan_bounds(scan_only).empty());
  BuildParams l2 = fixed(DistanceMetric::L2);
  l2.large_index_threshold = 0;
  auto lx = ZozizIndex::build(store(data, d), l2).value();
  EXPECT_TRUE(sq8_scan_bounds(lx).empty());
  EXPECT_EQ(exact_scan_pruned(lx, {}, queries[0], all_cells(lx), 11), exact_scan(lx, queries[0], all_cells(lx), 11));
}

TEST(Search, BinaryScanFallsBackAndRanks) {
  const std::size_t n = 2000, d = 32;
  const auto data = clustered(n, d, 10, 7);
  auto ix = ZozizIndex::build(store(data, d), fixed()).value();
  const std::vector<float> q(data.begin() + 5 * d, data.begin() + 6 * d);
  const auto cells = all_cells(ix);
  // No binary codes: exactly the exact scan.
  EXPECT_EQ(binary_scan(ix, q, cells, n, 10, 40).value(), exact_scan(ix, q, cells, 10));
  BuildParams p = fixed();
  p.binary_rerank_factor = 4;
  auto bx = ZozizIndex::build(store(data, d), p).value();
  EXPECT_EQ(binary_scan(bx, q, cells, n, 10, 1000).value(), exact_scan(bx, q, cells, 10));  // n <= 4 * 1000
  const auto hits = binary_scan(bx, q, cells, n, 10, 40).value();
  EXPECT_EQ(hits.size(), 10u);
  EXPECT_GE(overlap(ids_of(bx, hits), brute_force(data, d, q, 10)), 0.7);
  EXPECT_EQ(bx.original_ids[hits[0].id], 5u);
  const std::vector<float> short_q(d - 1, 0.0f);
  EXPECT_EQ(binary_scan(bx, short_q, cells, n, 10, 40).error().display(),
            "invalid input: query length 31 must equal binary-code dimension 32");
}

TEST(Search, PerCellGraphSearchRecall) {
  const std::size_t n = 6000, d = 32;
  const auto all = clustered(n + 20, d, 40, 8);
  const std::vector<float> data(all.begin(), all.begin() + n * d);
  BuildParams p = fixed();
  p.large_index_threshold = 0;
  AttributeColumns cols(1, std::vector<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) cols[0][i] = static_cast<std::uint32_t>(i % 2);
  auto ix = ZozizIndex::build(store(data, d, cols), p).value();
  double recall = 0, filtered = 0;
  const std::uint64_t one_cell[] = {1};
  std::vector<bool> odd(n);
  for (std::size_t i = 0; i < n; ++i) odd[i] = i % 2 == 1;
  for (std::size_t t = 0; t < 20; ++t) {
    const std::vector<float> q(all.begin() + (n + t) * d, all.begin() + (n + t + 1) * d);
    recall += overlap(ids_of(ix, graph_search(ix, q, all_cells(ix), n, 10, 40)), brute_force(data, d, q, 10));
    const auto hits = graph_search(ix, q, one_cell, n / 2, 10, 40);
    for (const Hit& h : hits) EXPECT_EQ(ix.point_cell[h.id], 1u);
    filtered += overlap(ids_of(ix, hits), brute_force(data, d, q, 10, false, &odd));
  }
  EXPECT_GE(recall / 20, 0.9);
  EXPECT_GE(filtered / 20, 0.9);
}

TEST(Search, GlobalTraversalWithACrossCellLayer) {
  const std::size_t n = 4000, d = 16;
  const auto all = clustered(n + 20, d, 30, 9);
  const std::vector<float> data(all.begin(), all.begin() + n * d);
  BuildParams p = fixed();
  p.large_index_threshold = 0;
  p.sigma_low = 0.0f;
  p.sigma_high = 0.5f;
  AttributeColumns cols(2, std::vector<std::uint32_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    cols[0][i] = static_cast<std::uint32_t>(i % 5);
    cols[1][i] = static_cast<std::uint32_t>((i / 5) % 3);
  }
  auto build = [&](int threads) {
    oneapi::tbb::task_arena arena(threads);
    return arena.execute([&] { return ZozizIndex::build(store(data, d, cols), p).value(); });
  };
  const ZozizIndex ix = build(4), again = build(1);
  EXPECT_TRUE(std::equal(ix.graph.neighbors().begin(), ix.graph.neighbors().end(), again.graph.neighbors().begin(),
                         again.graph.neighbors().end()));
  EXPECT_EQ(ix.global_medoid, again.global_medoid);
  EXPECT_EQ(ix.partition.cell_count(), 15u);
  // The global layer gives edges across cells.
  EXPECT_FALSE(validate_local_only_edges(ix.graph, ix.point_cell).ok());
  // Cells whose first attribute is 0 or 1 (six of fifteen).
  std::vector<std::uint64_t> cells;
  for (std::size_t c = 0; c < ix.partition.cell_count(); ++c)
    if (ix.partition.cell(c).values[0] <= 1) cells.push_back(c);
  std::vector<bool> allowed(n);
  for (std::size_t i = 0; i < n; ++i) allowed[i] = i % 5 <= 1;
  double recall = 0, unfiltered = 0;
  for (std::size_t t = 0; t < 20; ++t) {
    const std::vector<float> q(all.begin() + (n + t) * d, all.begin() + (n + t + 1) * d);
    const auto hits = graph_search(ix, q, cells, n * 2 / 5, 10, 40);
    for (const Hit& h : hits) EXPECT_LE(ix.store.attribute(h.id, 0), 1u);
    recall += overlap(ids_of(ix, hits), brute_force(data, d, q, 10, false, &allowed));
    unfiltered += overlap(ids_of(ix, graph_search(ix, q, all_cells(ix), n, 10, 40)), brute_force(data, d, q, 10));
  }
  EXPECT_GE(recall / 20, 0.8);
  EXPECT_GE(unfiltered / 20, 0.8);
}

}  // namespace
}  // namespace viduvurar::zoziz
