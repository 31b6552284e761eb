// Seeded point sets for the index tests: clustered float32 vectors (the
// shape the acceptance workloads use) and brute-force references.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "vector/ann/distance.hpp"

namespace viduvurar::testing {

// n points of dimension d around `centres` random centres.
inline std::vector<float> clustered(std::size_t n, std::size_t d, std::size_t centres, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> c(centres * d);
  for (float& x : c) x = g(rng);
  std::vector<float> out(n * d);
  std::uniform_int_distribution<std::size_t> pick(0, centres - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = pick(rng);
    for (std::size_t j = 0; j < d; ++j) out[i * d + j] = c[k * d + j] + 0.5f * g(rng);
  }
  return out;
}

// The ids of the k nearest points by a double-precision distance
// (squared L2, or cosine distance), ties by id.
inline std::vector<std::uint32_t> brute_force(const std::vector<float>& data, std::size_t d,
                                              const std::vector<float>& q, std::size_t k, bool cosine = false,
                                              const std::vector<bool>* allowed = nullptr) {
  const std::size_t n = data.size() / d;
  std::vector<std::pair<double, std::uint32_t>> all;
  double qn = 0;
  for (float x : q) qn += double(x) * x;
  for (std::size_t i = 0; i < n; ++i) {
    if (allowed && !(*allowed)[i]) continue;
    double s = 0, dot = 0, pn = 0;
    for (std::size_t j = 0; j < d; ++j) {
      const double a = data[i * d + j], b = q[j];
      s += (a - b) * (a - b);
      dot += a * b;
      pn += a * a;
    }
    all.emplace_back(cosine ? 1 - dot / std::sqrt(pn * qn) : s, static_cast<std::uint32_t>(i));
  }
  std::sort(all.begin(), all.end());
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < k && i < all.size(); ++i) out.push_back(all[i].second);
  return out;
}

inline double overlap(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  std::size_t hit = 0;
  for (std::uint32_t x : a) hit += std::count(b.begin(), b.end(), x);
  return b.empty() ? 1.0 : double(hit) / double(b.size());
}

}  // namespace viduvurar::testing
