// Ranking by a number: the positions of the best few of a list of doubles.
//
// Order: highest first in the total order of doubles (-0.0 ranks below 0.0;
// callers give no NaN), the earlier position first among equal numbers, so
// the result is what a stable sort by number, descending, would begin with.
// Only the best `k` are sorted (a partial sort over the whole list).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace viduvurar::memory {

// Positions into `numbers` of its best min(k, size) entries, best first.
std::vector<std::size_t> rank_by_number(std::span<const double> numbers, std::size_t k);

}  // namespace viduvurar::memory
