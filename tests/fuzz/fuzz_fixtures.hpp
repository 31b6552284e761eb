// Fixed secrets shared by the fuzz targets and the seed generator: the seeds
// are made under them so that the targets get past the tag and unwrap checks.
// Test values only; no file outside the corpora uses them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace viduvurar::fuzz {

// The MAC key that commit-slot tags of the header seeds are made with.
inline constexpr std::array<std::uint8_t, 32> kSlotMacKey = {
    0x6b, 0x1f, 0x8e, 0x22, 0x90, 0x4d, 0x37, 0xa5, 0x0c, 0x5e, 0xd1, 0x73, 0x28, 0xbb, 0x46, 0xf9,
    0x81, 0x3a, 0x6c, 0xe4, 0x15, 0x9f, 0x50, 0x2d, 0xc7, 0x08, 0x7e, 0xb3, 0x64, 0x99, 0x2f, 0xd0};

// Passphrases of the key-file and key-backup seeds; the wrong ones differ in one byte.
inline constexpr std::string_view kKeyFilePass = "fuzz passphrase";
inline constexpr std::string_view kKeyFileWrongPass = "fuzz passphrasf";
inline constexpr std::string_view kBackupPass = "fuzz backup passphrase";
inline constexpr std::string_view kBackupWrongPass = "fuzz backup passphrasf";
inline constexpr std::string_view kNewPass = "fuzz new passphrase";

// The audit key of the audit segment and rotation record seeds.
inline constexpr std::array<std::uint8_t, 32> kAuditKey = {
    0x3c, 0x91, 0x07, 0xee, 0x52, 0x18, 0xa4, 0x6d, 0xf0, 0x2b, 0x99, 0x41, 0xc5, 0x7a, 0x0e, 0x63,
    0xd8, 0x14, 0xb2, 0x5f, 0x87, 0x30, 0xeb, 0x26, 0x4c, 0xa9, 0x71, 0x0d, 0xf6, 0x38, 0x9e, 0x55};

// The store MAC key and data-file id of the key-store seeds.
inline constexpr std::array<std::uint8_t, 32> kStoreMacKey = {
    0xa2, 0x5e, 0x19, 0xc0, 0x7b, 0x33, 0xf4, 0x88, 0x06, 0xdd, 0x41, 0x9a, 0x2c, 0x75, 0xe1, 0x1f,
    0x68, 0xb7, 0x0a, 0x93, 0x4e, 0xc9, 0x27, 0x50, 0xfd, 0x12, 0x8b, 0x64, 0x3a, 0xe7, 0x05, 0xbc};
inline constexpr std::uint64_t kStoreFileId = 0x5107e5107e5107e5ull;

inline std::span<const std::uint8_t> pass_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace viduvurar::fuzz
