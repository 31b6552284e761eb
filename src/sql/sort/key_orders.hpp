// The integer orders the executor hands to sort_interruptible:
//   term lists        fewest entries first (inverted-index search: the shortest
//                     list becomes the running result), ties in term order
//   integer groups    GROUP BY key ascending, signed
//   join-key pairs    INTEGER join key ascending, signed; pairs of one key
//                     keep inner-row order
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "sql/sort/interruptible.hpp"

namespace viduvurar::sort {

// Lists of any entry type, shortest first.
template <class List>
Result<std::vector<List>, SqlError> sort_lists_by_length(std::vector<List> lists, const CancelToken* token) {
  return sort_interruptible(std::move(lists), token, [](const List& a, const List& b) {
    return static_cast<std::uint64_t>(a.size()) <=> static_cast<std::uint64_t>(b.size());
  });
}

// (group key, aggregate states) pairs by key.
template <class States>
Result<std::vector<std::pair<std::int64_t, States>>, SqlError> sort_groups_by_key(
    std::vector<std::pair<std::int64_t, States>> groups, const CancelToken* token) {
  return sort_interruptible(std::move(groups), token,
                            [](const auto& a, const auto& b) { return a.first <=> b.first; });
}

struct JoinKeyPair {
  std::int64_t key = 0;
  std::uint64_t position = 0;  // the inner row
};

inline Result<std::vector<JoinKeyPair>, SqlError> sort_join_pairs(std::vector<JoinKeyPair> pairs,
                                                                  const CancelToken* token) {
  return sort_interruptible(std::move(pairs), token,
                            [](const JoinKeyPair& a, const JoinKeyPair& b) { return a.key <=> b.key; });
}

}  // namespace viduvurar::sort
