// Maximal marginal relevance: from ranked hits whose stored embeddings were
// reloaded, pick k greedily, trading relevance to the query against
// similarity to the hits already picked.
//
// Kernel (double precision, products and sums of the f32 components in
// component order over min(len a, len b) components; a norm product of 0
// gives similarity 0; the token is polled before components 0, 1024, ...):
//   relevance_i = cos(q, v_i)
//   first pick   the largest relevance (a later hit only when strictly greater)
//   next picks   the largest relevance_i * lambda - maxsim_i * (1 - lambda)
//                over the unpicked hits (ties and NaN keep the earlier)
//   maxsim_i     the largest cos(v_i, v_p) over the picks p (fmax: a NaN
//                never replaces a number)
// With lambda = 1 the picks follow relevance; with lambda = 0 every pick
// after the first is the hit least similar to those already picked.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "memory/error.hpp"

namespace viduvurar::memory {

// cos(a, b) as above; Interrupted when the token trips.
Result<double, MemError> mmr_cosine(std::span<const float> a, std::span<const float> b, const CancelTokenRef& token);

// The picks, as indexes into `embeddings` in the order picked: min(k, n) of
// them (none for k = 0 or no embeddings).
Result<std::vector<std::size_t>, MemError> mmr_greedy_select(std::span<const float> query,
                                                             std::span<const std::span<const float>> embeddings,
                                                             float lambda, std::uint64_t k,
                                                             const CancelTokenRef& token);

}  // namespace viduvurar::memory
