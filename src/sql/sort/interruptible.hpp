// The sort kernels' names for the engine's one interruptible stable sort
// (sql/interruptible_sort.hpp holds it, its invariants and its chunking).
#pragma once

#include "sql/interruptible_sort.hpp"

namespace viduvurar::sort {

using sql::apply_permutation;
using sql::identity_positions;
using sql::kInsertionMax;
using sql::kPollInterval;
using sql::kSortChunk;
using sql::Position;
using sql::sort_interruptible;
using sql::sort_positions;
using sql::SqlError;
using sql::stable_sort_range;
using sql::take_in_order;

inline bool tripped(const CancelToken* token) noexcept { return sql::token_tripped(token); }
inline Result<void, SqlError> poll(const CancelToken* token) { return sql::poll_token(token); }

}  // namespace viduvurar::sort
