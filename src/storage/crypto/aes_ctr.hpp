// AES-256 in counter mode, as the page cipher and sealed blobs use it: the
// initial counter block is the 16-byte IV read as one 128-bit big-endian
// integer, and each following block adds one with the carry running across
// all 128 bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/secret.hpp"

namespace viduvurar::storage {

// out = in xor keystream(key, iv); in and out may be the same buffer. Uses a
// cipher context kept per thread (no allocation per call); after the call it
// holds neither buffered keystream nor the key schedule.
void aes256_ctr(const SecretKey32& key, const std::uint8_t* iv16, const std::uint8_t* in, std::uint8_t* out,
                std::size_t len);

}  // namespace viduvurar::storage
