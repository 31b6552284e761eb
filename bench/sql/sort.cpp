// The engine's one stable sort of positions (chunks of 1024, bottom-up merges,
// a token tested every 256 comparisons) beside std::stable_sort over the same
// 1M positions and comparator: the cost of the chunking, without a token and
// under a token that never trips.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "../storage/ratio_reporter.hpp"
#include "sql/sort/interruptible.hpp"
#include "sql/types/compare.hpp"

namespace {

using viduvurar::CancelToken;
using viduvurar::sort::identity_positions;
using viduvurar::sort::Position;
using viduvurar::sort::sort_positions;
using viduvurar::sql::Value;

constexpr std::size_t kPositions = 1'000'000;

const std::vector<std::int64_t>& int_keys() {
  static const std::vector<std::int64_t> keys = [] {
    std::mt19937_64 rng(7);
    std::vector<std::int64_t> k(kPositions);
    // A million keys over 100,000 values make about ten positions per key, so the comparator often
    // returns equal and stability decides the order.
    for (auto& x : k) x = static_cast<std::int64_t>(rng() % 100'000);  // many ties
    return k;
  }();
  return keys;
}

const std::vector<Value>& text_keys() {
  static const std::vector<Value> keys = [] {
    std::mt19937_64 rng(11);
    std::vector<Value> k;
    k.reserve(kPositions);
    for (std::size_t i = 0; i < kPositions; ++i) {
      // Lengths run from 6 to 25 characters.
      std::string s(6 + rng() % 20, 'a');
      for (char& c : s) c = static_cast<char>('a' + rng() % 26);
      k.push_back(Value::text(s));
    }
    return k;
  }();
  return keys;
}

// cmp is a three-way comparison of two positions, whose result is tested against zero. Both sides
// get the same cmp, so the timing difference comes from the sorts themselves.
template <class Cmp>
void run(benchmark::State& state, bool ours, bool with_token, Cmp cmp) {
  // Nothing here cancels the token. The peer ignores with_token, so its "token" and "notoken" runs
  // do the same work and give each of our modes a counterpart.
  CancelToken token;
  const std::vector<Position> start = identity_positions(kPositions);
  std::vector<Position> perm;
  for (auto _ : state) {
    state.PauseTiming();
    // Restores the unsorted order outside the timing; without it, each iteration after the first
    // would sort input that is already sorted.
    perm = start;
    state.ResumeTiming();
    if (ours) {
      auto r = sort_positions(std::span<Position>(perm), with_token ? &token : nullptr, cmp);
      benchmark::DoNotOptimize(r);
    } else {
      // std::stable_sort wants a less-than predicate, so the three-way result is reduced to "comes
      // before"; equal keys keep their ascending positions from start.
      std::stable_sort(perm.begin(), perm.end(), [&cmp](Position a, Position b) { return cmp(a, b) < 0; });
    }
    benchmark::DoNotOptimize(perm.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPositions));
}

void register_all() {
  for (bool with_token : {false, true}) {
    for (bool ours : {true, false}) {
      const std::string mode = with_token ? "token" : "notoken";
      const std::string side = ours ? "ours" : "peer";
      // Captures by copy, because the loop variables are gone by the time the registered benchmark
      // runs.
      benchmark::RegisterBenchmark(("SortPositions/int64/" + mode + "/" + side).c_str(), [=](benchmark::State&
                                                                                                 s) {
        // The keys are fetched when the benchmark runs, not when it is registered: the first use
        // builds them, ahead of the timing loop in run, and later runs reuse them.
        const auto& k = int_keys();
        run(s, ours, with_token, [&k](Position a, Position b) { return k[a] <=> k[b]; });
      })->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("SortPositions/text/" + mode + "/" + side).c_str(),
                                   [=](benchmark::State& s) {
                                     const auto& k = text_keys();
                                     run(s, ours, with_token, [&k](Position a, Position b) {
                                       return viduvurar::sql::compare_values_total(k[a], k[b]);
                                     });
                                   })
          ->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Must come first: these benchmarks are registered at run time, so the runner would otherwise
  // find none.
  register_all();
  return viduvurar::bench::run_with_ratios(argc, argv);
}
