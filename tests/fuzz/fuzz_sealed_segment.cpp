// Fuzz target: the body of an encrypted region's persisted sealed segment,
// as the loader parses it once the seal has opened (parse_sealed_segment_inner).
//
// Input: the body bytes: two fingerprints, the kind dictionary, then an
// encoded index without vectors.
//
// Oracles: parsing fails with one of its kinds, never a crash; an accepted
// body holds K >= 1 distinct kinds coded 0 .. K-1, an index whose attribute
// codes lie below K and no vectors, and assembling its fingerprints, its
// dictionary and the bytes after the dictionary gives back exactly the
// input; with a tripped token every parse is cancelled.
#include <cstring>
#include <memory>

#include "fuzz_support.hpp"
#include "memory/sealed_segment.hpp"

namespace viduvurar::memory {
namespace {

void run(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto tripped = std::make_shared<CancelToken>();
  tripped->cancel();
  auto cancelled = parse_sealed_segment_inner(bytes, tripped);
  FUZZ_CHECK(!cancelled.ok() && cancelled.error().kind == SegmentInnerError::Kind::Cancelled);

  auto parsed = parse_sealed_segment_inner(bytes, nullptr);
  if (!parsed.ok()) {
    FUZZ_CHECK(parsed.error().kind != SegmentInnerError::Kind::Cancelled);
    return;
  }
  const SegmentInner& inner = *parsed;
  FUZZ_CHECK(!inner.kinds.empty());
  std::size_t dictionary = 0;
  std::vector<bool> seen(inner.kinds.size(), false);
  for (const auto& [text, code] : inner.kinds) {
    FUZZ_CHECK(code < seen.size() && !seen[code]);
    seen[code] = true;
    dictionary += 8 + text.size();
  }
  FUZZ_CHECK(inner.index.vectors.empty());
  for (const auto& column : inner.index.attributes) {
    for (std::uint32_t code : column) FUZZ_CHECK(code < inner.kinds.size());
  }
  SegmentBodyParts parts;
  parts.content_fingerprint = inner.content_fingerprint;
  parts.config_fingerprint = inner.config_fingerprint;
  parts.kinds = &inner.kinds;
  FUZZ_CHECK(size >= 68 + dictionary);
  parts.encoded_index = bytes.subspan(68 + dictionary);
  auto again = assemble_segment_body(parts, nullptr);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(again->size() == size && std::memcmp(again->data(), data, size) == 0);
}

}  // namespace
}  // namespace viduvurar::memory

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  viduvurar::memory::run(data, size);
  return 0;
}
