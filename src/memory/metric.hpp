// Metric: the vector metric of a region and of its shape table, stored in
// `memory_regions.embedding_metric` under its exact lower-case name.
//
//   Cosine "cosine"    L2 "l2"    Inner "inner"
//
// Stored names are compared byte for byte: "COSINE" is not a metric.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "memory/error.hpp"

namespace viduvurar::memory {

enum class Metric : std::uint8_t { Cosine = 0, L2 = 1, Inner = 2 };

constexpr std::string_view metric_name(Metric m) noexcept {
  switch (m) {
    case Metric::Cosine: return "cosine";
    case Metric::L2: return "l2";
    case Metric::Inner: return "inner";
  }
  return "cosine";
}

// The metric of a stored name, or none.
constexpr std::optional<Metric> metric_from_name(std::string_view name) noexcept {
  if (name == "cosine") return Metric::Cosine;
  if (name == "l2") return Metric::L2;
  if (name == "inner") return Metric::Inner;
  return std::nullopt;
}

// The metric of a stored name, else "unknown stored metric '{}'".
inline Result<Metric, MemError> parse_metric(std::string_view name) {
  if (auto m = metric_from_name(name)) return *m;
  return Err{MemError::msg("unknown stored metric '{}'", name)};
}

}  // namespace viduvurar::memory
