// Page hot paths against in-memory peers on the same keys:
// - leaf_search / branch_search over a page body vs std::lower_bound over a
//   sorted std::vector<std::string> (the same keys, no page encoding);
// - checked_decode of a full leaf vs the XXH64 checksum of the same body,
//   which every page load pays as well.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"

namespace {

using namespace viduvurar::storage;
using viduvurar::ByteView;

// The view borrows the string's bytes, so the string must outlive every use of it.
ByteView view(const std::string& s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

struct Fixture {
  std::vector<std::string> keys;  // sorted
  PageBody leaf;
  PageBody branch;
  std::vector<std::string> probes;

  // Both pages are built from one key list: the leaf is filled until it refuses a key, then each
  // key it took becomes a separator in the branch.
  Fixture() {
    leaf = Page::init(1, PageType::Leaf, 1);
    branch = Page::init(2, PageType::Branch, 1);
    // The link is set before any separator goes in, because every insert_separator call below
    // reads it back through Page::link.
    Page::set_link(branch, 3);
    const std::string value(24, 'v');
    for (int i = 0;; ++i) {
      // Zero-padding to eight digits makes byte order equal numeric order, so appends arrive
      // sorted, as std::lower_bound also needs; i = 2 gives user:00000014:profile.
      std::string key = fmt::format("user:{:08d}:profile", i * 7);
      // A key joins the list only after its append succeeded, so the vector and the leaf hold the
      // same keys.
      if (!insert_append_direct(leaf, view(key), ValueType::Inline, view(value))) break;
      keys.push_back(std::move(key));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
      insert_separator(branch, i, Page::link(branch), view(keys[i]), static_cast<PageId>(100 + i));
    }
    std::mt19937 rng(7);
    // Probes are drawn from the stored keys, so every search is for a key that exists, and the
    // fixed seed repeats the sequence on each run.
    for (int i = 0; i < 4096; ++i) probes.push_back(keys[rng() % keys.size()]);
  }
};

const Fixture& fixture() {
  // Built on the first call and then shared; the benchmarks call this before their loops, which
  // keeps construction out of the timings.
  static const Fixture f;
  return f;
}

void BM_LeafSearch(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    // The mask wraps the index over the 4096 probes (4096 & 4095 is 0), so it must change together
    // with the probe count.
    benchmark::DoNotOptimize(leaf_search(f.leaf, view(f.probes[i++ & 4095])));
  }
  state.counters["keys"] = static_cast<double>(f.keys.size());
}

void BM_BranchSearch(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(branch_search(f.branch, view(f.probes[i++ & 4095])));
  }
}

void BM_PeerLowerBound(benchmark::State& state) {
  const Fixture& f = fixture();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::lower_bound(f.keys.begin(), f.keys.end(), f.probes[i++ & 4095]));
  }
}

void BM_CheckedDecodeLeaf(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(checked_decode(f.leaf, 1).ok());
}

void BM_PeerChecksumBody(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(XXH64(f.leaf.data() + 8, kPageBodySize - 8, 0));
}

BENCHMARK(BM_LeafSearch);
BENCHMARK(BM_BranchSearch);
BENCHMARK(BM_PeerLowerBound);
BENCHMARK(BM_CheckedDecodeLeaf);
BENCHMARK(BM_PeerChecksumBody);

}  // namespace

BENCHMARK_MAIN();
