// Page checksums stored for many bodies at once: the commit fills in the
// checksum of every page it writes, eight per lane-wise pass (xxh64_x8.hpp)
// where the CPU has it. Each stored checksum equals Page::store_checksum's.
#pragma once

#include <cstdint>
#include <span>

namespace viduvurar::storage {

// Page::store_checksum of each body.
void store_page_checksums(std::span<std::uint8_t* const> bodies) noexcept;

}  // namespace viduvurar::storage
