// The SHA-256 mid-state API of OpenSSL is used on purpose: a copyable
// SHA256_CTX is what lets one keyed HMAC state serve every page of a file
// without an allocation or a key schedule per page. OpenSSL 3 marks that API
// deprecated, not removed; it runs the same assembly as the EVP digests.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "storage/crypto/hmac.hpp"

#include <openssl/crypto.h>

#include <cstring>

#include "common/bytes.hpp"
#include "common/panic.hpp"

// A unity build may have read the OpenSSL headers before the define above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace viduvurar::storage {

namespace {
constexpr std::size_t kBlock = 64;
}

// Brings the key to exactly 64 bytes: a longer one is replaced by its 32-byte digest, a shorter
// one is padded with zeros, and one of 64 is used as it is. Each context then absorbs one full
// padded block, so copying the object saves hashing the key again.
HmacSha256::HmacSha256(std::span<const std::uint8_t> key) noexcept {
  std::uint8_t block[kBlock] = {};
  if (key.size() > kBlock) {
    // inner_ serves as a scratch context here and is started afresh below.
    SHA256_Init(&inner_);
    SHA256_Update(&inner_, key.data(), key.size());
    SHA256_Final(block, &inner_);
  } else if (!key.empty()) {
    // An empty key skips the copy, as its data pointer may be null, and leaves the block all zero.
    std::memcpy(block, key.data(), key.size());
  }
  std::uint8_t pad[kBlock];
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_Init(&inner_);
  SHA256_Update(&inner_, pad, kBlock);
  for (std::size_t i = 0; i < kBlock; ++i) pad[i] = block[i] ^ 0x5c;
  SHA256_Init(&outer_);
  SHA256_Update(&outer_, pad, kBlock);
  secure_zero(pad, sizeof pad);
  secure_zero(block, sizeof block);
}

void HmacSha256::update(std::span<const std::uint8_t> data) noexcept {
  SHA256_Update(&inner_, data.data(), data.size());
}

void HmacSha256::update(std::string_view data) noexcept { SHA256_Update(&inner_, data.data(), data.size()); }

// Fixes the byte order, so the MAC does not depend on the host: 1 is hashed as 01 00 00 00.
void HmacSha256::update_u32_le(std::uint32_t value) noexcept {
  std::uint8_t b[4];
  store_le32(b, value);
  SHA256_Update(&inner_, b, sizeof b);
}

void HmacSha256::update_u64_le(std::uint64_t value) noexcept {
  std::uint8_t b[8];
  store_le64(b, value);
  SHA256_Update(&inner_, b, sizeof b);
}

// Hashes the inner digest under the outer context, then wipes both. The object is no longer keyed
// after that, so whoever needs the key state again must copy it before finishing.
void HmacSha256::finish(std::uint8_t* out32) noexcept {
  std::uint8_t inner_digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(inner_digest, &inner_);
  SHA256_Update(&outer_, inner_digest, sizeof inner_digest);
  SHA256_Final(out32, &outer_);
  secure_zero(inner_digest, sizeof inner_digest);
  wipe();
}

Tag32 HmacSha256::finish() noexcept {
  Tag32 tag;
  finish(tag.data());
  return tag;
}

void HmacSha256::wipe() noexcept {
  secure_zero(&inner_, sizeof inner_);
  secure_zero(&outer_, sizeof outer_);
}

// Returns a state that has absorbed the key and the four-byte prefix; the caller adds the rest and
// finishes it.
HmacSha256 hmac_sha256_start_u32(const SecretKey32& key, std::uint32_t value) noexcept {
  HmacSha256 state(key.span());
  state.update_u32_le(value);
  return state;
}

Tag32 hmac_sha256_32(const SecretKey32& key, const SecretKey32& message) noexcept {
  HmacSha256 state(key.span());
  state.update(message.span());
  return state.finish();
}

Tag32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) noexcept {
  HmacSha256 state(key);
  state.update(message);
  return state.finish();
}

// Both pointers must have 32 readable bytes. CRYPTO_memcmp takes the same time wherever the first
// difference lies, unlike memcmp.
bool ct_eq_32(const std::uint8_t* a, const std::uint8_t* b) noexcept { return CRYPTO_memcmp(a, b, 32) == 0; }

HkdfPrk hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input_key) noexcept {
  static constexpr std::uint8_t kZeroSalt[32] = {};
  HmacSha256 extract(salt.empty() ? std::span<const std::uint8_t>(kZeroSalt) : salt);
  extract.update(input_key);
  SecretKey32 prk;
  extract.finish(prk);
  // Must be keyed before prk is moved into the result on the next line.
  HmacSha256 state(prk.span());
  return HkdfPrk{std::move(prk), state};
}

// Computes only the first HKDF output block, so the result is always 32 bytes. The limit leaves
// room for the counter: 63 bytes of info plus one make 64.
SecretKey32 hkdf_expand_block(const HmacSha256& prk_state, std::span<const std::uint8_t> info) {
  VIDU_ASSERT(info.size() < kBlock, "HKDF info and counter fit one block");
  // Works on a copy because finish wipes its object, so one PRK state can serve many infos.
  HmacSha256 state = prk_state;
  state.update(info);
  static constexpr std::uint8_t kCounter = 0x01;
  state.update(std::span<const std::uint8_t>(&kCounter, 1));
  SecretKey32 out;
  state.finish(out);
  return out;
}

// The label is the HKDF info, so it must stay under 64 bytes; different labels give separate keys
// from one input key.
SecretKey32 hkdf_derive(const SecretKey32& input_key, std::string_view label) {
  HkdfPrk prk = hkdf_extract({}, input_key.span());
  return hkdf_expand_block(prk.state, std::span<const std::uint8_t>(
                                          reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
}

// Produces the first PBKDF2 block only, 32 bytes, by XORing together the results of a chain of
// HMACs.
void pbkdf2_hmac_sha256_block(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                              std::uint32_t iterations, SecretKey32& out) {
  VIDU_ASSERT(iterations >= 1, "PBKDF2 runs at least one iteration");
  const HmacSha256 keyed(password);
  std::uint8_t u[SHA256_DIGEST_LENGTH];
  {
    HmacSha256 first = keyed;
    first.update(salt);
    // The block index 1 as four big-endian bytes. The length is given because the literal begins
    // with zero bytes.
    first.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>("\0\0\0\1"), 4));
    first.finish(u);
  }
  std::uint8_t* acc = out.data();
  std::memcpy(acc, u, sizeof u);
  // The hot loop works on two scratch contexts that are wiped once at the end.
  SHA256_CTX ctx;
  // The first result is already in acc, so 3 iterations mean two passes here and 1 means none.
  for (std::uint32_t i = 1; i < iterations; ++i) {
    // Restoring the saved contexts avoids rehashing the password on each pass. u is fully absorbed
    // before SHA256_Final overwrites it, so one buffer serves as input and output.
    ctx = keyed.inner_;
    SHA256_Update(&ctx, u, sizeof u);
    SHA256_Final(u, &ctx);
    ctx = keyed.outer_;
    SHA256_Update(&ctx, u, sizeof u);
    SHA256_Final(u, &ctx);
    for (std::size_t j = 0; j < sizeof u; ++j) acc[j] ^= u[j];
  }
  secure_zero(&ctx, sizeof ctx);
  secure_zero(u, sizeof u);
}

}  // namespace viduvurar::storage

#pragma GCC diagnostic pop
