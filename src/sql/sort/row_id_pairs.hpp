// Row ids paired with a caller's index, put in row id order: the order an
// index's hits are read in, so that neighbouring rows share their leaves.
//
// The sort goes by 11-bit digits of each id's offset from the smallest id,
// least significant first, each pass stable, and takes only as many passes
// as the ids' spread needs: a pool of dense ids (a table's rowids) is two
// passes over the pairs instead of a comparison sort. Equal ids keep their
// input order. Fewer than 64 pairs are sorted by comparison (the same order).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace viduvurar::sort {

using RowIdPair = std::pair<std::int64_t, std::size_t>;  // (row id, the caller's index)

// `spare` is the passes' second buffer, reused across calls.
void sort_by_row_id(std::vector<RowIdPair>& pairs, std::vector<RowIdPair>& spare);

}  // namespace viduvurar::sort
