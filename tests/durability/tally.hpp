// What the durability suites did, printed as the last lines of the run so
// that a log shows how much was exercised: kills, cut points, injected
// faults, records verified, and how the sync modes fared.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace viduvurar::durability {

struct Tally {
  // Crash suite.
  std::atomic<std::uint64_t> kills{0};
  std::atomic<std::uint64_t> crash_commits{0};  // acknowledged by the children
  std::atomic<std::uint64_t> crash_records{0};
  // Power-loss suite.
  std::atomic<std::uint64_t> cut_points{0};
  std::atomic<std::uint64_t> cut_images{0};
  std::atomic<std::uint64_t> cut_records{0};
  // I/O-fault suite.
  std::atomic<std::uint64_t> faults{0};
  std::atomic<std::uint64_t> reopen_required{0};
  std::atomic<std::uint64_t> fault_records{0};
};

inline Tally& tally() {
  static Tally t;
  return t;
}

// A positive whole number from the environment, or `fallback`.
inline std::uint64_t env_count(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  return (end != nullptr && *end == '\0' && v > 0) ? v : fallback;
}

}  // namespace viduvurar::durability
