// The growable output buffer of the encoding layer; borrowed input bytes are
// a ByteView (common/byte_view.hpp).
#pragma once

#include <cstdint>
#include <vector>

#include "common/byte_view.hpp"

namespace viduvurar::sql {

using ByteBuffer = std::vector<std::uint8_t>;

}  // namespace viduvurar::sql
