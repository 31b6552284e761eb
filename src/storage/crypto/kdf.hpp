// Passphrase key derivation: PBKDF2-HMAC-SHA256 and Argon2id with the limits
// the engine enforces, and the Argon2id profiles offered at creation.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "storage/crypto/random.hpp"
#include "storage/error.hpp"

namespace viduvurar::storage {

// The KDF byte of the key file and the key backup.
enum class KdfKind : std::uint8_t { Argon2id = 0, Pbkdf2 = 1 };

// The three KDF words stored with the salt. PBKDF2: p1 = iterations, p2 = p3 =
// 0. Argon2id: p1 = memory cost in KiB, p2 = time cost, p3 = parallelism.
struct KdfParams {
  KdfKind kind = KdfKind::Argon2id;
  std::uint32_t p1 = 0;
  std::uint32_t p2 = 0;
  std::uint32_t p3 = 0;
};

// A create-time choice of Argon2id costs; the time cost is index + 2.
struct Argon2Profile {
  std::string_view name;
  std::uint8_t index;
  std::uint32_t memory_kib;
  std::uint32_t time_cost;
  std::uint32_t parallelism;

  KdfParams params() const { return {KdfKind::Argon2id, memory_kib, time_cost, parallelism}; }
};

inline constexpr std::array<Argon2Profile, 3> kArgon2Profiles = {{
    {"iot", 0, 19456, 2, 1},
    {"desktop", 1, 65536, 3, 4},
    {"server", 2, 131072, 4, 4},
}};

// The profile of that name ("iot", "desktop", "server"), or none.
std::optional<Argon2Profile> argon2_profile(std::string_view name);

// The largest Argon2id memory cost any key file or key backup of this system
// holds: that of the most expensive creation profile.
inline constexpr std::uint32_t kArgon2MaxStoredMemoryKib = [] {
  std::uint32_t most = 0;
  for (const Argon2Profile& p : kArgon2Profiles) most = p.memory_kib > most ? p.memory_kib : most;
  return most;
}();

inline KdfParams pbkdf2_params(std::uint32_t iterations) { return {KdfKind::Pbkdf2, iterations, 0, 0}; }

// The KEK of a passphrase. Failures are StorageError::Io carrying the KDF's
// message (kind "invalid input", or "out of memory" for Argon2's memory).
Result<SecretKey32, StorageError> pbkdf2_hmac_sha256(std::span<const std::uint8_t> passphrase,
                                                     const Salt16& salt, std::uint32_t iterations);
Result<SecretKey32, StorageError> argon2id_derive(std::span<const std::uint8_t> passphrase,
                                                  const Salt16& salt, std::uint32_t memory_kib,
                                                  std::uint32_t time_cost, std::uint32_t parallelism);
// Argon2id version 0x13 as the engine runs it (all lanes on the calling thread,
// 64-byte aligned zeroed blocks), with optional secret and associated data, of
// which argon2id_derive passes none. Only libargon2's own parameter checks
// apply; its failures carry the engine's texts.
Result<void, StorageError> argon2id_hash(std::span<const std::uint8_t> passphrase,
                                         std::span<const std::uint8_t> salt,
                                         std::span<const std::uint8_t> secret,
                                         std::span<const std::uint8_t> ad, std::uint32_t memory_kib,
                                         std::uint32_t time_cost, std::uint32_t parallelism,
                                         std::span<std::uint8_t> out);

// PBKDF2 with p1 iterations for KdfKind::Pbkdf2, Argon2id with p1, p2, p3
// otherwise. The parameters come from a key file or key backup, read before
// that file can be authenticated (its tag needs the key derived here), so
// an Argon2id memory cost above kArgon2MaxStoredMemoryKib is refused before
// anything is allocated: an altered file cannot make the derivation take
// the machine's memory.
Result<SecretKey32, StorageError> derive_kek(const KdfParams& params,
                                             std::span<const std::uint8_t> passphrase, const Salt16& salt);

}  // namespace viduvurar::storage
