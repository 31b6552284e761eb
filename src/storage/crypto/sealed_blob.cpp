/*
 * Encrypts a value, then tags the IV and ciphertext; opening recomputes that tag before it
 * decrypts. Both directions share blob_tag, so a change to what it hashes, or in which order,
 * leaves existing blobs unopenable. The slot MACs stand apart: they authenticate a short message
 * and encrypt nothing.
 */
#include "storage/crypto/sealed_blob.hpp"

#include <algorithm>
#include <array>

#include "common/panic.hpp"
#include "storage/crypto/aes_ctr.hpp"
#include "storage/crypto/random.hpp"
#include "storage/format.hpp"

namespace viduvurar::storage {

namespace {

Tag32 blob_tag(const SecretKey32& mac_key, std::uint64_t bound_id,
               std::span<const std::uint8_t> iv_and_ciphertext) {
  HmacSha256 state(mac_key.span());
  // The id is hashed but not stored in the blob, so whoever opens it must supply the same one.
  state.update_u64_le(bound_id);
  state.update(iv_and_ciphertext);
  return state.finish();
}

}  // namespace

std::vector<std::uint8_t> seal(const ContentKeys& keys, std::uint64_t bound_id,
                               std::span<const std::uint8_t> plaintext) {
  std::array<std::uint8_t, kIvLen> iv;
  random_bytes(iv);
  return seal_with_iv(keys, bound_id, iv, plaintext);
}

std::vector<std::uint8_t> seal_with_iv(const ContentKeys& keys, std::uint64_t bound_id,
                                       std::span<const std::uint8_t, kIvLen> iv,
                                       std::span<const std::uint8_t> plaintext) {
  // For example, 10 plaintext bytes give a 58-byte blob: IV at 0..15, ciphertext at 16..25, tag at
  // 26..57.
  std::vector<std::uint8_t> blob(plaintext.size() + kSealedBlobOverhead);
  const std::span<std::uint8_t> out(blob);
  std::copy(iv.begin(), iv.end(), blob.begin());
  aes256_ctr(keys.enc_key, blob.data(), plaintext.data(), blob.data() + kIvLen, plaintext.size());
  const Tag32 tag = blob_tag(keys.mac_key, bound_id, out.first(kIvLen + plaintext.size()));
  std::copy(tag.begin(), tag.end(), blob.end() - kMacLen);
  return blob;
}

Result<std::vector<std::uint8_t>, StorageError> open_sealed(const ContentKeys& keys, std::uint64_t bound_id,
                                                            std::span<const std::uint8_t> blob) {
  // Must come before the subtraction, which would wrap around for a shorter blob; exactly 48 bytes
  // is a sealed empty plaintext, with n = 0.
  if (blob.size() < kSealedBlobOverhead) return Err{StorageError::region_seal_tampered()};
  const std::size_t n = blob.size() - kSealedBlobOverhead;
  const Tag32 expected = blob_tag(keys.mac_key, bound_id, blob.first(kIvLen + n));
  if (!ct_eq_32(expected.data(), blob.data() + kIvLen + n)) return Err{StorageError::region_seal_tampered()};
  std::vector<std::uint8_t> plaintext(n);
  aes256_ctr(keys.enc_key, blob.data(), blob.data() + kIvLen, plaintext.data(), n);
  return plaintext;
}

Tag32 slot_mac(const SecretKey32& key, std::span<const std::uint8_t> message) {
  VIDU_ASSERT(message.size() < 64, "key-store slot MACs cover fewer than 64 bytes");
  return hmac_sha256(key.span(), message);
}

bool verify_slot_mac(const SecretKey32& key, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t, 32> tag) {
  // Recomputing through slot_mac holds the checked message to the same length limit as the tagged
  // one.
  const Tag32 expected = slot_mac(key, message);
  return ct_eq_32(expected.data(), tag.data());
}

}  // namespace viduvurar::storage
