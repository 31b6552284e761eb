// Page identifiers. Page N occupies the 8208-byte frame at file offset
// 512 + N * 8208 of the data file.
#pragma once

#include <cstdint>
#include <string>

namespace viduvurar::storage {

using PageId = std::uint32_t;

// Marks an absent page in commit-slot page references; never a valid page.
inline constexpr PageId kNoPage = 0xFFFFFFFFu;

// "page:{}" with the number in decimal.
std::string page_id_text(PageId id);

}  // namespace viduvurar::storage
