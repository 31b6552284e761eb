// The fixed limits of the replication protocol, shared by the message codec,
// the patch format, the transport and the tree walks. Every received length
// and count is checked against the bytes present and one of these before
// anything is reserved.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace viduvurar::replication {

// One message frame, its 5-byte head included (64 MiB).
inline constexpr std::uint64_t kMaxFrameSize = 67108864;
inline constexpr std::uint64_t kFrameHeadSize = 5;
// The largest frame body, and so the largest patch byte form.
inline constexpr std::uint64_t kSyncPayloadLimit = kMaxFrameSize - kFrameHeadSize;  // 67108859
// The largest key of a table entry.
inline constexpr std::uint64_t kMaxSyncKey = 2048;
// The largest value that travels: the frame limit less a frame head, a
// patch head (18), a patch entry head with its replication metadata (27)
// and the largest key.
inline constexpr std::uint64_t kSyncValueLimit = kMaxFrameSize - kFrameHeadSize - 18 - 27 - kMaxSyncKey;
static_assert(kSyncValueLimit == 67106766);
// The most entries, pages or tables one message, patch or walk may hold.
inline constexpr std::uint64_t kMaxSyncItems = 1000000;
// The most children a branch page digest may list.
inline constexpr std::uint64_t kMaxBranchChildren = 1013;
// The largest table name.
inline constexpr std::uint64_t kMaxTableName = 2048;

// A page's 28-byte Merkle digest; all zero means "unknown".
inline constexpr std::size_t kDigestSize = 28;
using PageDigestBytes = std::array<std::uint8_t, kDigestSize>;
// The root page of a table that a side does not have.
inline constexpr std::uint32_t kAbsentRoot = 0xFFFFFFFFu;

inline bool is_zero_digest(const PageDigestBytes& d) noexcept {
  for (std::uint8_t b : d)
    if (b != 0) return false;
  return true;
}

}  // namespace viduvurar::replication
