// The 512-byte header at the start of every data file: identification
// fields, the flags byte naming the active commit slot, the slot policy,
// the file id shared with the key file, and the two commit slots.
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
