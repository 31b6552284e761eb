// The durability suites' runner. With "--crash-child" as its first argument
// the binary is the child process of the crash suite (crash_child.cpp);
// otherwise it runs the GoogleTest suites and ends with one line of counts
// per suite that ran.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string_view>

#include "durability/crash_child.hpp"
#include "durability/tally.hpp"

int main(int argc, char** argv) {
  using viduvurar::durability::tally;
  if (argc >= 2 && std::string_view(argv[1]) == viduvurar::durability::kCrashChildFlag) {
    return viduvurar::durability::crash_child_main(argc, argv);
  }
  ::testing::InitGoogleTest(&argc, argv);
  const auto start = std::chrono::steady_clock::now();
  const int status = RUN_ALL_TESTS();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto& t = tally();
  std::cout.flush();
  if (t.kills > 0) {
    std::cout << fmt::format("crash: {} kills, {} acknowledged commits, {} records verified ({:.1f} s)\n",
                             t.kills.load(), t.crash_commits.load(), t.crash_records.load(), seconds);
  }
  if (t.cut_images > 0) {
    std::cout << fmt::format(
        "power loss: {} cut points, {} images reopened, {} records verified ({:.1f} s)\n",
        t.cut_points.load(), t.cut_images.load(), t.cut_records.load(), seconds);
  }
  if (t.faults > 0) {
    std::cout << fmt::format(
        "I/O faults: {} injected faults, {} of them answered by ReopenRequired, {} records verified ({:.1f} "
        "s)\n",
        t.faults.load(), t.reopen_required.load(), t.fault_records.load(), seconds);
  }
  return status;
}
