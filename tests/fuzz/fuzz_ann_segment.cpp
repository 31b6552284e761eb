// Fuzz target: a persisted ANN segment as it is read back from its chunks.
//
// Input: the segment bytes. They are decoded (every length, count, digest
// and cross-reference checked), then validated against their own vectors.
//
// Oracles: decoding and validation fail with a value, never a crash; a
// segment that validates searches without failing for any k, and encoding
// the assembled index gives back exactly the input (the format has one
// encoding per index).
#include <cstring>
#include <vector>

#include "fuzz_support.hpp"
#include "vector/segment.hpp"
#include "vector/segment_validate.hpp"

namespace viduvurar::vector {
namespace {

void run(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto decoded = decode_segment(bytes, nullptr);
  if (!decoded.ok()) {
    (void)fmt_segment_error(decoded.error());
    return;
  }
  zoziz::WipedVec<float> vectors = decoded->vectors;
  auto index = validate_decoded_index(std::move(decoded).value(), std::move(vectors));
  if (!index.ok()) return;
  std::vector<float> query(index->dimension(), 0.5f);
  for (std::uint64_t k : {std::uint64_t{1}, std::uint64_t{7}, ~std::uint64_t{0}}) {
    auto hits = index->search(query, k, k, {});
    FUZZ_CHECK(hits.ok());
    FUZZ_CHECK(hits->size() <= index->len());
  }
  auto again = encode_segment(*index, nullptr);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->size() == size && std::memcmp(again->data(), data, size) == 0);
}

}  // namespace
}  // namespace viduvurar::vector

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  viduvurar::vector::run(data, size);
  return 0;
}
