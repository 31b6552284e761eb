// The 512-byte header at the start of every data file: identification
// fields, the flags byte naming the active commit slot, the slot policy,
// the file id shared with the key file, and the two commit slots.
//
// The data file (all integers little-endian; constants in format.hpp):
//
//   0        header (512, plaintext)
//   512      page 0 frame (8208)            page N at 512 + N * 8208
//   ...
//
// Header:
//   0  u32 magic 0x7E2B5A91   4  u32 version 1   8  u32 frame size 8208
//   12 u32 body size 8160     16 u16 cipher id 1 18 u16 second format id 1
//   20 u8 flags (bit 0 active slot, bit 1 commit in flight)
//   21 u8 slot policy (bit 0 authenticated slots required)   22 u16 reserved
//   24 u64 file id (the key file carries the same)
//   32 commit slot 0 (240)    272 commit slot 1 (240)   (commit_slot.hpp)
//
// Commit slot (240):
//   0  u64 txn id        8  u32 root        12 u16 tree depth  14 u16 Merkle scheme
//   16 u64 entry count   24 u32 directory root                  28 u32 total pages
//   32 u32 high-water mark   36 u32 pending-free head  40 u32 mac domain
//   44 key check (32)    76 u64 XXH64 of bytes 0..75            84 Merkle root (28)
//   112 u16 named-table count   114 named-table entries, 18 bytes each
//       (u64 count, top bit a flag | u32 name hash | u32 root | u16 depth)
//   222 u16 0x7E2B marks an authenticated slot (at most 6 entries)
//   224 16-byte HMAC-SHA256 tag over bytes 0..223
//
// Page frame (8208): 16-byte IV | AES-256-CTR body (8160) | 32-byte
// HMAC-SHA256 tag over mac domain, page id, IV and ciphertext (page_cipher.hpp).
//
// Page body (8160): 64-byte header
//   0  u64 XXH64 of bytes 8..8159   8  u32 page id   12 u16 type  14 u16 flags
//   16 u64 txn id (the commit that wrote it)   24 u16 cell count
//   26 u16 cell area start   28 u16 free space   30 u32 link   34 u16 reserved
//   36 28-byte Merkle digest
// then, by type:
//   1 Branch       u16 cell pointers from 64, cells (u32 child, u16 key
//                  length, key) packed down from 8160; link = right-most child
//   2 Leaf         u16 cell pointers from 64, cells (u16 key length, u32 value
//                  length, key, u8 value type, value) packed down from 8160;
//                  an Overflow value is (u32 first page, u32 total length)
//   3 Overflow     64 u32 byte count, data from 68 (at most 8092); link =
//                  next page, 0 ends; the head page's 36..63 digest the payload
//   4 PendingFree  64 u32 entry count, from 68 entries (u32 page, u64
//                  freed-at txn), at most 674; link = next chain page
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/result.hpp"
#include "storage/error.hpp"
#include "storage/format.hpp"
#include "storage/io/commit_slot.hpp"
#include "storage/io/page_io.hpp"

namespace viduvurar::storage {

using EncodedHeader = std::array<std::uint8_t, kFileHeaderSize>;

struct FileHeader {
  std::array<CommitSlot, 2> slots;
  std::uint64_t file_id = 0;
  std::uint32_t magic = kFileMagic;
  std::uint32_t version = kFormatVersion;
  std::uint32_t frame_size = kPageFrameSize;
  std::uint32_t body_size = kPageBodySize;
  std::uint16_t cipher_id = kCipherId;
  std::uint16_t second_format_id = kSecondFormatId;
  std::uint8_t header_flags = 0;  // bit 0: active slot; bit 1: commit in flight
  std::uint8_t slot_policy = 0;   // bit 0: V1 slots required

  unsigned active_slot() const noexcept { return header_flags & kHeaderFlagActiveSlot; }
  bool commit_in_flight() const noexcept { return (header_flags & kHeaderFlagCommitInFlight) != 0; }
  bool requires_v1_slots() const noexcept { return (slot_policy & kSlotPolicyRequireV1) != 0; }
};

// Magic (InvalidMagic), version (UnsupportedVersion), then frame size, body
// size, cipher id and second format id (DatabaseCorrupted). The reserved
// u16 at 22 is not checked.
Result<void, StorageError> check_header_fields(std::span<const std::uint8_t, kFileHeaderSize> bytes);

// check_header_fields, then the flags, policy, file id and both slots.
Result<FileHeader, StorageError> parse_header(std::span<const std::uint8_t, kFileHeaderSize> bytes);

// Writes the fixed identification values, the flags, policy, file id and
// both slots (encode_slot).
EncodedHeader encode_header(const FileHeader& header);

// Sets the file's V1 policy bit (and syncs) once both slots are valid V1
// slots; true when the bit is set now or was set before. Only ever sets it.
Result<bool, StorageError> latch_v1_policy(PageIo& io, MacKeyView mac_key);

// On a file that requires V1 slots (its policy bit, or the key file's
// authenticated-format flag), an intact Legacy slot in either position
// (the active one first) is a downgrade: SlotDowngradeDetected.
Result<void, StorageError> check_slot_downgrade(const FileHeader& header,
                                                bool key_file_requires_authenticated);

}  // namespace viduvurar::storage
