// The input format of the audit_recovery target, shared with the seed
// generator: the files beside a data file's audit log, each as a record
//
//   u8 control | { u8 slot | u16 length | length bytes }...
//
// where slot (mod kRecoverySlots) names the file: the live segment, rotated
// generations 1..3, the upgrade image, and in the rotation work directory
// "prepared", "committed", "new", "generation-0" and "generation-1". A later
// record of the same slot replaces the earlier one. Control bit 0 creates the
// work directory even when no record puts a file into it; bit 1 opens the log
// with a tiny segment size, so that the append after the recovery rotates.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "storage/audit/format.hpp"

namespace viduvurar::fuzz {

inline constexpr std::size_t kRecoverySlots = 10;
inline constexpr std::size_t kFirstWorkSlot = 5;

// The file of `slot` for the log whose live segment is `live`.
inline std::filesystem::path recovery_slot_path(const std::filesystem::path& live, std::size_t slot) {
  using namespace storage;
  static constexpr std::array<std::string_view, kRecoverySlots - kFirstWorkSlot> kWorkNames = {
      "prepared", "committed", "new", "generation-0", "generation-1"};
  if (slot < 4) return generation_path(live, static_cast<std::uint32_t>(slot));
  if (slot == 4) return audit_upgrade_image_path(live);
  return audit_rotation_work_path(live) / std::string(kWorkNames[slot - kFirstWorkSlot]);
}

}  // namespace viduvurar::fuzz
