// Random bytes from OpenSSL's per-thread DRBG, seeded by the operating system.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/secret.hpp"
#include "storage/format.hpp"

namespace viduvurar::storage {

using Salt16 = std::array<std::uint8_t, kSaltLen>;

// Fills out with cryptographically secure random bytes. The generator failing
// is treated as a broken invariant: there is no safe way to go on without it.
void random_bytes(std::span<std::uint8_t> out);

Salt16 random_salt16();
std::uint64_t random_u64();
SecretKey32 random_key32();

}  // namespace viduvurar::storage
