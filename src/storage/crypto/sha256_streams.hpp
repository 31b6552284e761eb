// SHA-256 compression of 1-4 independent messages interleaved on the SHA
// extensions (SHA-NI), and HMAC-SHA256 of equal-length messages on it.
//
// sha256rnds2 has a latency of several cycles per pair of rounds and one
// message's rounds depend on each other, so a single stream leaves the unit
// idle most of the time; the rounds of up to 4 independent messages issued
// in turn fill those cycles. This is what tags the few frames of a small
// commit (too few for the 16-lane AVX-512 kernel of sha256_x16, whose pass
// costs the same for 1 or 16 frames).
//
// Only the compression is offered at the lowest level: callers lay out
// whole 64-byte blocks (their own padding included) and keep the chaining
// values, in the usual order h[0..7] per stream. A state that started from
// a keyed mid-state is key material: wipe it after use. The kernel clears
// the vector registers it used before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "storage/crypto/hmac.hpp"

namespace viduvurar::storage {

inline constexpr std::size_t kShaStreams = 4;

struct Sha256Streams {
  std::uint32_t h[kShaStreams][8];
};

// True when the CPU has SHA-NI (and SSE4.1) and the kernel has not been
// switched off. VIDUVURAR_SHA256_STREAMS=0 in the environment switches it
// off for the process (read once): callers then take OpenSSL's one-stream
// path, which is how benchmarks compare the two from one build.
bool sha256_streams_supported() noexcept;

// Switches the kernel off (or back on where the CPU has it) for every
// caller that asks sha256_streams_supported(); for tests of the fallbacks.
void sha256_streams_set_disabled(bool disabled) noexcept;

// Absorbs `blocks` consecutive 64-byte blocks of input[s] into stream s of
// `state`, for s < streams (1 <= streams <= kShaStreams). Every input must be
// readable for blocks * 64 bytes. Requires sha256_streams_supported().
void sha256_streams_blocks(Sha256Streams& state, std::size_t streams, const std::uint8_t* const* input,
                           std::size_t blocks) noexcept;

// sha256_streams_blocks that also stores each absorbed block of input[s] to
// output[s] (blocks * 64 bytes, not overlapping the input), each 16 bytes
// as they were loaded: output[s] holds exactly the bytes hashed, whatever
// happens to input[s] meanwhile.
void sha256_streams_blocks_copying(Sha256Streams& state, std::size_t streams, const std::uint8_t* const* input,
                                   std::uint8_t* const* output, std::size_t blocks) noexcept;

// tags[s] = the HMAC that keyed[s] continues over prefixes[s] (prefix_len
// bytes, at most 64) followed by messages[s] (len bytes), for up to
// kShaStreams streams at once; each keyed state is left as it was. The
// states may differ (other keys, other bytes absorbed) but must hold the
// same number of bytes short of a whole block, so that all streams share
// one block layout. A prefix carries the few per-message bytes that do not
// sit next to the message in memory (a page id and IV before a frame's
// ciphertext). Without the kernel, each tag is computed by OpenSSL alone.
void hmac_sha256_streams(std::span<const HmacSha256* const> keyed, std::span<const std::uint8_t* const> prefixes,
                         std::size_t prefix_len, std::span<const std::uint8_t* const> messages, std::size_t len,
                         std::span<Tag32> tags) noexcept;

// hmac_sha256_streams over messages copied as they are hashed: sources[s]
// (len bytes, in memory another process may write) is copied to copies[s]
// (private, len bytes) and tags[s] is the HMAC of exactly the bytes copied.
// The source is read once: its whole blocks are stored as the kernel loads
// them, its few other bytes copied first and hashed from the copy.
void hmac_sha256_streams_copying(std::span<const HmacSha256* const> keyed,
                                 std::span<const std::uint8_t* const> prefixes, std::size_t prefix_len,
                                 std::span<const std::uint8_t* const> sources, std::span<std::uint8_t* const> copies,
                                 std::size_t len, std::span<Tag32> tags) noexcept;

}  // namespace viduvurar::storage
