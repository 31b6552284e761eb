// Keeps the passphrase KDF of a fuzzed key file or key backup cheap. KDF
// parameters that the engine refuses before doing any work are left as they
// are (the refusal is part of what is fuzzed); parameters it would accept are
// replaced by the cheapest Argon2id costs, so that every execution gets past
// the KDF in microseconds and reaches the tag and unwrap checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/bytes.hpp"

#include "storage/crypto/kdf.hpp"
#include "storage/format.hpp"

namespace viduvurar::fuzz {

// The costs the seeds are made with and that accepted parameters become.
inline constexpr std::uint32_t kCheapMemoryKib = 8;
inline constexpr std::uint32_t kCheapTimeCost = 1;
inline constexpr std::uint32_t kCheapParallelism = 1;

struct KdfFields {
  std::uint8_t kind;
  std::uint32_t p1, p2, p3;
};

inline bool refused_before_work(const KdfFields& f) {
  using namespace viduvurar::storage;
  if (f.kind > 1) return true;  // unsupported KDF: the parser refuses it
  if (f.kind == static_cast<std::uint8_t>(KdfKind::Pbkdf2)) {
    return f.p1 < kPbkdf2MinIterations || f.p1 > kPbkdf2MaxIterations;
  }
  return f.p1 > kArgon2MaxStoredMemoryKib || f.p2 > kArgon2MaxTimeCost || f.p3 > kArgon2MaxParallelism ||
         f.p1 < kArgon2MinMemoryKib || std::uint64_t{f.p1} < std::uint64_t{kArgon2MinMemoryKib} * f.p3 ||
         f.p2 == 0 || f.p3 == 0;
}

// Parameters that cost no more than a few dozen 1 KiB Argon2 blocks.
inline bool cheap_enough(const KdfFields& f) {
  return f.kind == static_cast<std::uint8_t>(viduvurar::storage::KdfKind::Argon2id) && f.p1 <= 64 &&
         f.p2 <= 2 && f.p3 <= 2;
}

// Rewrites accepted, costly parameters to cheap Argon2id costs (picked by the
// old values, so the KDF still sees varied inputs); cheap ones stay.
inline KdfFields cheap(KdfFields f) {
  if (refused_before_work(f) || cheap_enough(f)) return f;
  const std::uint32_t lanes = kCheapParallelism + f.p3 % 2;
  return {static_cast<std::uint8_t>(viduvurar::storage::KdfKind::Argon2id),
          kCheapMemoryKib * lanes + f.p1 % 8, kCheapTimeCost + f.p2 % 2, lanes};
}

// Makes the KDF fields of an encoded record cheap in place: the KDF byte at
// kind_offset and the three u32 words from p1_offset on (the layout of both
// the key file and the key backup).
inline void cheapen_kdf_fields(std::span<std::uint8_t> record, std::size_t kind_offset,
                               std::size_t p1_offset) {
  std::uint8_t* p = record.data() + p1_offset;
  const KdfFields f = cheap({record[kind_offset], load_le32(p), load_le32(p + 4), load_le32(p + 8)});
  record[kind_offset] = f.kind;
  store_le32(p, f.p1);
  store_le32(p + 4, f.p2);
  store_le32(p + 8, f.p3);
}

}  // namespace viduvurar::fuzz
