// HMAC-SHA256 (RFC 2104) as a copyable state, HKDF-SHA256 (RFC 5869) with one
// output block, and the constant-time tag comparison.
//
// A state keyed once can start any number of MACs by copying it: the page
// cipher keeps one per open file (PageMacState) so that the key schedule and
// the mac_domain prefix are not recomputed for every page.
#pragma once

#include <openssl/sha.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/secret.hpp"

namespace viduvurar::storage {

// A 32-byte tag or digest that is not secret (it is stored on disk).
using Tag32 = std::array<std::uint8_t, 32>;

// HMAC-SHA256 in progress: the inner and outer SHA-256 chaining values with
// their block counters and pending block. Its bytes are equivalent to the key,
// so it is zeroed on destruction and has no printer.
class HmacSha256 {
 public:
  // Keys the computation; a key longer than 64 bytes is replaced by its
  // SHA-256 digest, a shorter one is zero-padded (the HMAC key block).
  explicit HmacSha256(std::span<const std::uint8_t> key) noexcept;
  HmacSha256(const HmacSha256&) noexcept = default;
  HmacSha256& operator=(const HmacSha256&) noexcept = default;
  ~HmacSha256() { wipe(); }

  void update(std::span<const std::uint8_t> data) noexcept;
  void update(std::string_view data) noexcept;
  void update_u32_le(std::uint32_t value) noexcept;
  void update_u64_le(std::uint64_t value) noexcept;
  // Finishes the MAC into out; the state must not be used afterwards.
  void finish(std::uint8_t* out32) noexcept;
  Tag32 finish() noexcept;
  void finish(SecretKey32& out) noexcept { finish(out.data()); }

  // Overwrites the state with zeros.
  void wipe() noexcept;

  // The inner and outer SHA-256 mid-states, for code that continues them by
  // other means (the lane-wise page MACs). Key material: copies are wiped.
  const SHA256_CTX& inner_state() const noexcept { return inner_; }
  const SHA256_CTX& outer_state() const noexcept { return outer_; }

 private:
  friend void pbkdf2_hmac_sha256_block(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                                       std::uint32_t, SecretKey32&);
  SHA256_CTX inner_;
  SHA256_CTX outer_;
};

// The HMAC-SHA256 state of a data file's page tags: keyed with the MAC key,
// mac_domain already absorbed. Prepared once per open file.
using PageMacState = HmacSha256;

// HMAC-SHA256 state keyed with key that has absorbed value as 4 LE bytes.
HmacSha256 hmac_sha256_start_u32(const SecretKey32& key, std::uint32_t value) noexcept;

// HMAC-SHA256 under a 32-byte key over a 32-byte message (the key-check value
// HMAC(MAC key, DEK) recorded in every commit slot).
Tag32 hmac_sha256_32(const SecretKey32& key, const SecretKey32& message) noexcept;

// HMAC-SHA256 of message under key.
Tag32 hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) noexcept;

// Constant-time equality of two 32-byte values: every byte pair is examined.
bool ct_eq_32(const std::uint8_t* a, const std::uint8_t* b) noexcept;
inline bool ct_eq_32(const Tag32& a, const Tag32& b) noexcept { return ct_eq_32(a.data(), b.data()); }

// HKDF-Extract: PRK = HMAC-SHA256(salt, input key) and a state keyed with PRK.
// An empty salt means 32 zero bytes (the same HMAC key as no salt at all).
struct HkdfPrk {
  SecretKey32 prk;
  HmacSha256 state;
};
HkdfPrk hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> input_key) noexcept;

// HKDF-Expand's first output block: HMAC-SHA256(PRK, info || 0x01). info must
// fit one 64-byte block with the counter byte (at most 63 bytes).
SecretKey32 hkdf_expand_block(const HmacSha256& prk_state, std::span<const std::uint8_t> info);

// The derivation used for every derived key of the engine: HKDF-SHA256 with a
// salt of 32 zero bytes and the label as info, 32 bytes of output.
SecretKey32 hkdf_derive(const SecretKey32& input_key, std::string_view label);

// One 32-byte PBKDF2-HMAC-SHA256 block (RFC 8018) without any limit on the
// iteration count: U1 = HMAC(P, salt || 00000001), Ui = HMAC(P, Ui-1), the
// result is U1 xor ... xor Un. The keyed inner and outer states are prepared
// once and copied per iteration (two SHA-256 compressions each).
void pbkdf2_hmac_sha256_block(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                              std::uint32_t iterations, SecretKey32& out);

}  // namespace viduvurar::storage
