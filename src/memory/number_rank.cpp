#include "memory/number_rank.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>

namespace viduvurar::memory {
namespace {

// A key whose unsigned order is the total order of doubles (-0.0 below 0.0).
std::uint64_t total_order_key(double v) {
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  return (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
}

}  // namespace

std::vector<std::size_t> rank_by_number(std::span<const double> numbers, std::size_t k) {
  // (key, position): by key descending, then position, is the stable order.
  std::vector<std::pair<std::uint64_t, std::size_t>> order;
  order.reserve(numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) order.emplace_back(total_order_key(numbers[i]), i);
  const std::size_t keep = std::min(k, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(),
                    [](const auto& a, const auto& b) {
                      return a.first != b.first ? a.first > b.first : a.second < b.second;
                    });
  std::vector<std::size_t> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back(order[i].second);
  return out;
}

}  // namespace viduvurar::memory
