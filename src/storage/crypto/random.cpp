/*
 * Draws the salt, integer and key values through one loop over RAND_bytes, which asserts that each
 * draw succeeded.
 */
#include "storage/crypto/random.hpp"

#include <openssl/rand.h>

#include <climits>

#include "common/bytes.hpp"
#include "common/panic.hpp"

namespace viduvurar::storage {

void random_bytes(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // RAND_bytes takes an int length, so a longer span is filled in pieces of at most INT_MAX
    // bytes.
    const std::size_t n = out.size() < static_cast<std::size_t>(INT_MAX) ? out.size() : INT_MAX;
    VIDU_ASSERT(RAND_bytes(out.data(), static_cast<int>(n)) == 1,
                "the secure random generator delivers bytes");
    out = out.subspan(n);
  }
}

Salt16 random_salt16() {
  Salt16 salt;
  random_bytes(salt);
  return salt;
}

std::uint64_t random_u64() {
  std::uint8_t b[8];
  random_bytes(b);
  return load_le64(b);
}

SecretKey32 random_key32() {
  SecretKey32 key;
  random_bytes(key.span());
  return key;
}

}  // namespace viduvurar::storage
