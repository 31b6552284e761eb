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

inline std::span<const std::uint8_t> pass_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace viduvurar::fuzz
