/*
 * Rejects unusable build parameters and decides whether an index gets its global layer. The build
 * validates before it consults any threshold, so the decision can compare fields without checking
 * them again.
 */
#include "vector/ann/params.hpp"

#include <fmt/format.h>

#include <cmath>

namespace viduvurar::zoziz {
namespace {

// NaN and both infinities fail; zero passes.
bool finite_nonnegative(float x) noexcept { return std::isfinite(x) && x >= 0.0f; }

}  // namespace

// m_greedy may be zero, which turns the greedy edges off. covering_strength is not tested here;
// the build caps it at the attribute count when it checks the covering.
Result<void, ZozizError> BuildParams::validate() const {
  if (m_local == 0) return Err{ZozizError::invalid_input("m_local must be greater than zero")};
  if (beam_width == 0) return Err{ZozizError::invalid_input("beam_width must be greater than zero")};
  // The overlay uses m_random / 2 permutations, so an odd value would lose its remainder; 4 gives
  // two.
  if (m_random != 0 && (m_random < 4 || m_random % 2 != 0))
    return Err{ZozizError::invalid_input("m_random must be 0 or an even value of at least 4")};
  if (!finite_nonnegative(alpha)) return Err{ZozizError::invalid_input("alpha must be finite and nonnegative")};
  if (!std::isfinite(vamana_alpha) || vamana_alpha < 1.0f)
    return Err{ZozizError::invalid_input("vamana_alpha must be finite and at least 1")};
  if (!std::isfinite(sigma_low) || !std::isfinite(sigma_high) || !(0.0f <= sigma_low && sigma_low <= sigma_high &&
                                                                   sigma_high <= 1.0f))
    return Err{ZozizError::invalid_input("selectivity thresholds must satisfy 0 <= sigma_low <= sigma_high <= 1")};
  if (!finite_nonnegative(beta)) return Err{ZozizError::invalid_input("beta must be finite and nonnegative")};
  if (!finite_nonnegative(epsilon)) return Err{ZozizError::invalid_input("epsilon must be finite and nonnegative")};
  if (graph_expansion == 0) return Err{ZozizError::invalid_input("graph_expansion must be greater than zero")};
  if (cross_cell_exact_ranking_limit > kMaxCrossCellExactRankingLimit)
    return Err{ZozizError::invalid_input(fmt::format("cross_cell_exact_ranking_limit must be between 0 and {}",
                                                     kMaxCrossCellExactRankingLimit))};
  // Size is tested last and reported as overflow, so a value wrong in both ways gets the earlier
  // error: m_random = 4294967297 fails as odd, 4294967296 as too large.
  const std::pair<const char*, std::uint64_t> counts[] = {
      {"m_local", m_local}, {"m_greedy", m_greedy}, {"m_random", m_random}, {"beam_width", beam_width}};
  for (const auto& [name, value] : counts)
    if (value > kMaxGraphParameter)
      return Err{ZozizError::overflow(
          fmt::format("{}={} exceeds the maximum representable graph parameter {}", name, value, kMaxGraphParameter))};
  return {};
}

// The metric and threshold tests are the exact opposite of scan_only: with a threshold of 1000,
// 1000 points get no layer and 1001 may. One cell leaves nothing to join, and equal sigmas switch
// the layer off.
bool global_graph_enabled(const BuildParams& p, std::uint64_t n, std::uint64_t c) noexcept {
  return p.metric != DistanceMetric::Inner && c >= 2 && (p.large_index_threshold == 0 || n > p.large_index_threshold) &&
         p.sigma_high > p.sigma_low && (p.m_greedy != 0 || p.m_random != 0);
}

}  // namespace viduvurar::zoziz
