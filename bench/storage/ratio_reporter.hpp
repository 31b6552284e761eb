// A console reporter that also collects the real time per iteration of
// every run and, at the end, prints each "<name>/ours..." against its
// "<name>/peer..." twin of the same run. With repetitions the medians are
// compared.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace viduvurar::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !medians_.count(run.run_name.str())) {
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[run.run_name.str()] = run.GetAdjustedRealTime();
        medians_.insert(run.run_name.str());
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    fmt::print("\n{:<48} {:>14} {:>14} {:>11}\n", "benchmark (ours vs peer)", "ours", "peer", "peer/ours");
    for (const auto& [name, ours] : times_) {
      const auto at = name.find("/ours");
      if (at == std::string::npos) continue;
      std::string peer_name = name;
      peer_name.replace(at, 5, "/peer");
      const auto peer = times_.find(peer_name);
      if (peer == times_.end()) continue;
      fmt::print("{:<48} {:>14.1f} {:>14.1f} {:>11.3f}\n", name, ours, peer->second, peer->second / ours);
    }
    fmt::print(
        "(times per iteration in the unit of the run above; peer/ours above 1 means ours is faster)\n");
  }

 private:
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

// Runs the registered benchmarks with a RatioReporter and prints the ratios.
inline int run_with_ratios(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}

}  // namespace viduvurar::bench
