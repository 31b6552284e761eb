// Sealed blobs: single values encrypted under a content key pair and bound to
// the id of their owner (IV || AES-256-CTR ciphertext || HMAC-SHA256 tag), and
// the short HMACs that authenticate key-store slots.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "storage/crypto/hmac.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/error.hpp"
#include "storage/format.hpp"

namespace viduvurar::storage {

// IV (fresh) || ciphertext || HMAC(MAC key, bound id u64 LE || IV || ciphertext):
// plaintext.size() + 48 bytes.
std::vector<std::uint8_t> seal(const ContentKeys& keys, std::uint64_t bound_id,
                               std::span<const std::uint8_t> plaintext);
// The same with an IV the caller drew from the secure random generator for
// this blob alone (a batch draws its IVs at once); never pass an IV twice.
std::vector<std::uint8_t> seal_with_iv(const ContentKeys& keys, std::uint64_t bound_id,
                                       std::span<const std::uint8_t, kIvLen> iv,
                                       std::span<const std::uint8_t> plaintext);

// The plaintext of a blob sealed for bound_id under keys, or
// RegionSealTampered (short blob, wrong key or id, any changed byte); nothing
// is decrypted unless the tag matches.
Result<std::vector<std::uint8_t>, StorageError> open_sealed(const ContentKeys& keys, std::uint64_t bound_id,
                                                            std::span<const std::uint8_t> blob);

// HMAC-SHA256 of a key-store slot copy (fewer than 64 bytes) under key.
Tag32 slot_mac(const SecretKey32& key, std::span<const std::uint8_t> message);

// Whether slot_mac(key, message) equals tag, compared in constant time.
bool verify_slot_mac(const SecretKey32& key, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t, 32> tag);

}  // namespace viduvurar::storage
