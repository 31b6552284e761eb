// From a decoded segment to a searchable AnnIndex: how the parts fit each
// other and the vectors.
//
// `validate_decoded_index` rebuilds what the segment does not carry (point
// store, cosine norms, the fixed build parameters), retrains SQ8 and the
// binary signs to prove the persisted ones belong to these vectors, checks
// medoids, cells, point cells, attribute codes and the graph, and assembles
// the index. Its refusals are zoziz InvalidFormat errors (shown inside
// "ZOZIZ rejected the decoded segment: ..."). `attach_index_vectors` is the
// entry for vectors refilled from elsewhere (counted, normalised for the
// cosine metric first).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "vector/ann_index.hpp"
#include "vector/segment.hpp"

namespace viduvurar::vector {

Result<AnnIndex, zoziz::ZozizError> validate_decoded_index(DecodedAnnSegment segment, zoziz::WipedVec<float> vectors);
Result<AnnIndex, SegmentError> attach_index_vectors(DecodedAnnSegment segment, zoziz::WipedVec<float> vectors,
                                                    std::uint64_t filled);
// Every code below its dictionary's size (no dictionaries: one column of
// zeros). Cancelled when the token trips.
Result<bool, SegmentError> check_attribute_codes(const zoziz::AttributeColumns& columns,
                                                 std::span<const std::uint64_t> dictionary_sizes,
                                                 const CancelToken* token);
// Value -> its index in the list (the last one for a repeated value).
std::unordered_map<std::uint64_t, std::uint32_t> u64_position_map(std::span<const std::uint64_t> values);

}  // namespace viduvurar::vector
