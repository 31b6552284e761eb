// The sealed segment's body and chunk layout (sealed_segment.hpp): assembling
// and parsing the body, the chunk keys, and the codec's failures.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "memory/frame.hpp"
#include "memory/sealed_segment.hpp"
#include "sql/types/text_util.hpp"
#include "vector/segment_validate.hpp"

namespace viduvurar::memory {

namespace {

// Two 32-byte fingerprints and the 4-byte entry count: 32 + 32 + 4. The first dictionary entry
// starts here.
constexpr std::size_t kBodyHeader = 68;

// Writes the lowest byte first: 258 becomes 2, 1, 0, 0.
void sealed_segment_body_put_u32(zoziz::WipedVec<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Does no bounds check, so callers must first make sure that four bytes remain at this offset. The
// casts come before the shifts to keep a high top byte out of a signed int.
std::uint32_t sealed_segment_body_get_u32(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 | static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

void append(zoziz::WipedVec<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

bool is_allocation(const vector::SegmentError& e) noexcept {
  return e.kind() == vector::SegmentError::Kind::ReserveFailed ||
         e.kind() == vector::SegmentError::Kind::AllocationFailed;
}

}  // namespace

// Adding one for a remainder avoids the overflow that rounding up by addition could cause. 2097153
// bytes give 2 + 1 = 3 chunks; a length of 0 gives 0, a count the loader refuses.
std::uint64_t segment_chunk_count(std::uint64_t length) noexcept {
  return length / kSegmentChunkBytes + (length % kSegmentChunkBytes != 0 ? 1 : 0);
}

// Big-endian keys sort bytewise in chunk order: 255 is 00 00 00 FF and comes before 256, 00 00 01
// 00.
std::array<std::uint8_t, 4> segment_chunk_key(std::uint32_t i) noexcept {
  return {static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
          static_cast<std::uint8_t>(i)};
}

MemError segment_error(const vector::SegmentError& e) {
  if (e.kind() == vector::SegmentError::Kind::Cancelled) return MemError::interrupted();
  if (is_allocation(e)) return MemError::msg("ANN segment allocation failed in {}", e.name());
  return MemError::msg("ANN segment operation failed: {}", vector::fmt_segment_error(e));
}

// The dictionary is keyed by text, but the parser demands code i at position i, hence the sort.
// The returned pointers refer to the dictionary's own keys, so it must stay alive and unchanged
// while they are used.
std::vector<std::pair<std::uint32_t, const std::string*>> sort_segment_entries(const KindDictionary& kinds) {
  std::vector<std::pair<std::uint32_t, const std::string*>> entries;
  entries.reserve(kinds.size());
  for (const auto& [text, code] : kinds) entries.emplace_back(code, &text);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

Result<zoziz::WipedVec<std::uint8_t>, MemError> assemble_segment_body(const SegmentBodyParts& parts,
                                                                     const CancelTokenRef& token) {
  zoziz::WipedVec<std::uint8_t> body;
  // The spare 256 bytes hold the 68-byte header and a small dictionary: 188 remain, enough for
  // nine kinds of 12 bytes at 20 bytes each. A larger dictionary makes the vector grow.
  if (!zoziz::try_reserve(body, parts.encoded_index.size() + 256).ok()) {
    return Err{MemError::msg("ANN segment allocation failed in {}", "sealed segment body")};
  }
  append(body, parts.content_fingerprint);
  append(body, parts.config_fingerprint);
  sealed_segment_body_put_u32(body, static_cast<std::uint32_t>(parts.kinds->size()));
  for (const auto& [code, text] : sort_segment_entries(*parts.kinds)) {
    VIDU_TRY(check_cancel(token));
    // The length field has 32 bits, so a longer text would be stored with a truncated length and
    // break the layout after it.
    if (text->size() > std::numeric_limits<std::uint32_t>::max()) {
      return Err{MemError::msg("sealed ANN kind of {} bytes cannot be stored", text->size())};
    }
    sealed_segment_body_put_u32(body, static_cast<std::uint32_t>(text->size()));
    append(body, std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
    sealed_segment_body_put_u32(body, code);
  }
  // Goes last and without a length, because the parser hands everything after the dictionary to
  // the decoder.
  append(body, parts.encoded_index);
  return body;
}

Result<SegmentInner, SegmentInnerError> parse_sealed_segment_inner(std::span<const std::uint8_t> plaintext,
                                                                   const CancelTokenRef& token) {
  using K = SegmentInnerError::Kind;
  const auto fail = [](K kind, std::string text = {}) { return Err{SegmentInnerError{kind, std::move(text)}}; };
  if (is_cancelled(token)) return fail(K::Cancelled);
  const std::size_t length = plaintext.size();
  if (length < kBodyHeader) return fail(K::Malformed);
  SegmentInner out;
  std::memcpy(out.content_fingerprint.data(), plaintext.data(), 32);
  std::memcpy(out.config_fingerprint.data(), plaintext.data() + 32, 32);
  const std::uint32_t count = sealed_segment_body_get_u32(plaintext, 64);
  // An entry takes at least 8 bytes even with empty text, so a 100-byte body can hold at most (100
  // - 68) / 8 = 4. This bounds the loop before any entry is read.
  if (count < 1 || count > (length - kBodyHeader) / 8) return fail(K::Malformed);
  std::size_t at = kBodyHeader;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (is_cancelled(token)) return fail(K::Cancelled);
    if (length - at < 4) return fail(K::Malformed);
    const std::uint32_t size = sealed_segment_body_get_u32(plaintext, at);
    at += 4;
    // Subtracting from what is left, instead of adding to at, cannot overflow for a huge size. The
    // second test relies on the first having shown that size fits.
    if (length - at < size || length - at - size < 4) return fail(K::Malformed);
    const std::string_view text(reinterpret_cast<const char*>(plaintext.data() + at), size);
    at += size;
    const std::uint32_t code = sealed_segment_body_get_u32(plaintext, at);
    at += 4;
    // Together with the loop this makes the codes exactly 0 to count - 1, without gaps.
    if (code != i || !sql::is_valid_utf8(text)) return fail(K::Malformed);
    // A repeated text makes try_emplace report no insertion; accepting it would leave one code
    // without a kind.
    if (!out.kinds.try_emplace(std::string(text), code).second) return fail(K::Malformed);
  }
  if (is_cancelled(token)) return fail(K::Cancelled);
  auto decoded = vector::decode_segment(plaintext.subspan(at), token.get(), vector::SegmentVectors::Omitted);
  if (!decoded.ok()) {
    const vector::SegmentError& e = decoded.error();
    if (e.kind() == vector::SegmentError::Kind::Cancelled) return fail(K::Cancelled);
    if (is_allocation(e)) return fail(K::Allocation, e.name());
    return fail(K::Decode, vector::fmt_segment_error(e));
  }
  // The dictionary size is the exclusive upper bound for the index's codes: with three kinds 0, 1
  // and 2 pass, and 3 makes the body malformed.
  const std::uint64_t sizes[] = {count};
  auto codes = vector::check_attribute_codes(decoded->attributes, sizes, token.get());
  if (!codes.ok()) return fail(K::Cancelled);
  if (!*codes) return fail(K::Malformed);
  out.index = std::move(decoded).value();
  return out;
}

}  // namespace viduvurar::memory
