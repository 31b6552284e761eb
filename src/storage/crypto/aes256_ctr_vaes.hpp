// AES-256-CTR on VAES: four counter blocks per 512-bit register and eight
// registers (32 blocks, 512 bytes) in flight through every round, so that
// the AES unit's latency is hidden and each instruction does four blocks'
// work; on CPUs with VAES but without AVX-512, two blocks per 256-bit
// register and eight registers (16 blocks, 256 bytes) in flight. The counter
// rule is the one of aes_ctr.hpp: the 16-byte IV is one 128-bit big-endian
// integer and every block adds one, the carry running across all 128 bits
// (and wrapping modulo 2^128). The output is byte for byte OpenSSL's
// AES-256-CTR, whichever register width runs.
//
// The expanded key lives in an Aes256Schedule owned by the caller; it is key
// material, and the owner wipes it (OPENSSL_cleanse) before its memory goes.
// The kernel keeps round keys and keystream in registers only (the 256-bit
// kernel's last, partial register passes through a stack block it wipes):
// it leaves no key-derived data anywhere but `out`, and the key expansion
// and the kernel both clear the vector registers they used before returning.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/secret.hpp"

namespace viduvurar::storage {

inline constexpr std::size_t kAes256Rounds = 14;

// The 15 round keys of AES-256 encryption, in the byte order AESENC takes.
struct alignas(64) Aes256Schedule {
  std::uint8_t round_key[kAes256Rounds + 1][16];
};

// True when the CPU has VAES and AES-NI with AVX-512F/BW or AVX2, and the
// kernel has not been switched off. VIDUVURAR_AES_VAES=0 in the environment
// switches it off for the process (read once): for hosts where wide vector
// code slows its neighbours more than it gains, and for timing the kernel
// against OpenSSL.
bool aes256_ctr_vaes_supported() noexcept;

// True when the kernel runs on 512-bit registers (AVX-512F/BW), false when
// on 256-bit ones or not at all.
bool aes256_ctr_vaes_wide() noexcept;

// Switches the kernel off (or back on where the CPU has it) for every caller
// that asks aes256_ctr_vaes_supported() from then on; for tests of the
// OpenSSL path. Objects already keyed for one path keep it.
void aes256_ctr_vaes_set_disabled(bool disabled) noexcept;

// Expands `key` into `schedule` (AES-NI key-generation assist). Requires
// aes256_ctr_vaes_supported().
void aes256_expand_key(const SecretKey32& key, Aes256Schedule& schedule) noexcept;

// out = in xor keystream(schedule, iv16) for any len; in and out may be the
// same buffer (but may not overlap otherwise). Reentrant: the schedule is
// only read. Requires aes256_ctr_vaes_supported().
void aes256_ctr_vaes(const Aes256Schedule& schedule, const std::uint8_t* iv16, const std::uint8_t* in,
                     std::uint8_t* out, std::size_t len) noexcept;

}  // namespace viduvurar::storage
