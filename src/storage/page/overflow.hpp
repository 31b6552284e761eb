// Overflow pages: one link of the chain that holds a value too large to
// stay inline. A u32 byte count at offset 64, the data from offset 68 (at
// most 8092 bytes), and the next page in the header link (0 ends the chain).
#pragma once

#include <cstdint>

#include "storage/page/page.hpp"

namespace viduvurar::storage {

// The byte count as stored; a chain reader refuses a count above kOverflowMaxData.
inline std::uint32_t overflow_count(ConstPageSpan body) noexcept {
  return load_le32(body.data() + kOverflowCountOffset);
}

// The data bytes 68 .. 68 + count. A stored count above kOverflowMaxData is
// damage the chain reader reports; the view never reaches past the body.
inline ByteView overflow_data(ConstPageSpan body) noexcept {
  const std::uint32_t count = overflow_count(body);
  return ByteView(body.data() + kOverflowDataOffset, count < kOverflowMaxData ? count : kOverflowMaxData);
}

// Stores the byte count and the data of an overflow page (at most kOverflowMaxData bytes).
inline void overflow_set_data(PageSpan body, ByteView data) {
  VIDU_ASSERT(data.size() <= kOverflowMaxData, "overflow_set_data: data exceeds the page");
  store_le32(body.data() + kOverflowCountOffset, static_cast<std::uint32_t>(data.size()));
  if (!data.empty()) std::memcpy(body.data() + kOverflowDataOffset, data.data(), data.size());
}

}  // namespace viduvurar::storage
