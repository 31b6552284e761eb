// What the code that runs SHA-256's compression itself (the lane-wise and
// interleaved kernels, and the HMACs laid out for them) shares: the round
// constants, the padding of a message's last blocks, and the message length
// an OpenSSL mid-state has absorbed.
#pragma once

#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.hpp"

namespace viduvurar::storage {

inline constexpr std::size_t kShaBlock = 64;

// The 64 round constants (FIPS 180-4, 4.2.2), aligned so that a kernel may
// load any four or sixteen consecutive ones as one vector.
alignas(64) inline constexpr std::uint32_t kSha256RoundK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The bits a mid-state has absorbed, pending bytes included.
inline std::uint64_t sha256_bits(const SHA256_CTX& ctx) noexcept {
  return (std::uint64_t{ctx.Nh} << 32) | ctx.Nl;
}

// Pads the last bytes of a message in place: `filled` bytes of it are at
// the start of buf (any number, a whole block included), followed by 0x80,
// zeros and the big-endian bit length of the whole message, up to the next
// block boundary with room for the length. Returns the padded length, a
// multiple of 64 (buf must hold it).
inline std::size_t sha256_pad(std::uint8_t* buf, std::size_t filled, std::uint64_t message_bits) noexcept {
  const std::size_t padded = (filled + 9 + kShaBlock - 1) / kShaBlock * kShaBlock;
  buf[filled] = 0x80;
  std::memset(buf + filled + 1, 0, padded - filled - 1 - 8);
  store_be<std::uint64_t>(buf + padded - 8, message_bits);
  return padded;
}

}  // namespace viduvurar::storage
