// Commit slots: the 240-byte records in the file header that name the
// committed state (transaction id, tree roots, page counters, Merkle root,
// key-check value and up to 6 or 7 named tables). Commits write the inactive
// slot and then flip the active bit, so the previous slot stays intact.
//
// Two formats share the layout: legacy slots carry only an XXH64 checksum of
// their fixed fields; V1 slots (marker 0x7E2B at 222) also carry a 16-byte
// HMAC-SHA256 tag over bytes 0..223 under the database's MAC key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "storage/crypto/hmac.hpp"
#include "storage/format.hpp"
#include "storage/page_id.hpp"

namespace viduvurar::storage {

// In memory only: how a slot was (or will be) encoded.
enum class SlotFormat : std::uint8_t { Legacy = 0, V1 = 1, Unrecognised = 2 };

// In-memory merkle_scheme for a value other than 0 or 1 on disk (encoded as 0xFFFF).
inline constexpr std::uint8_t kMerkleSchemeUnrecognised = 2;

using MacKeyView = std::span<const std::uint8_t, 32>;
using SlotTag = std::array<std::uint8_t, kSlotTagSize>;
using EncodedSlot = std::array<std::uint8_t, kCommitSlotSize>;

struct NamedTableEntry {
  std::uint64_t raw_count = 0;  // entry count, top bit a flag of the commit
  std::uint32_t name_hash = 0;
  PageId root = 0;
  std::uint16_t depth = 0;

  std::uint64_t count() const noexcept { return raw_count & ~kNamedTableCountFlag; }
  bool operator==(const NamedTableEntry&) const = default;
};

struct CommitSlot {
  std::uint64_t txn_id = 0;
  PageId root = 0;
  std::uint16_t tree_depth = 0;
  std::uint8_t merkle_scheme = 1;  // 0, 1, or kMerkleSchemeUnrecognised
  std::uint64_t entry_count = 0;
  PageId directory_root = kNoPage;
  std::uint32_t total_pages = 0;
  std::uint32_t high_water_mark = 0;
  PageId pending_free_head = kNoPage;
  std::uint32_t mac_domain = 1;
  std::array<std::uint8_t, kKeyCheckSize> key_check{};
  std::uint64_t checksum = 0;  // as read; encode_slot writes a fresh one
  std::array<std::uint8_t, kMerkleRootSize> merkle_root{};
  std::vector<NamedTableEntry> named_tables;
  SlotTag tag{};
  SlotFormat slot_format = SlotFormat::V1;
  // In memory only: false when a decoded V1 slot held non-zero bytes after
  // its last named-table entry, where the format has none. The tag covers
  // every byte of 0..223, so such a slot fails verify_slot_tag.
  bool padding_clean = true;

  bool operator==(const CommitSlot&) const = default;
};

// Never fails; validity is checked by slot_checksum_ok and verify_slot_tag.
CommitSlot decode_slot(std::span<const std::uint8_t, kCommitSlotSize> bytes);
EncodedSlot encode_slot(const CommitSlot& slot);

// The stored checksum matches the slot's fixed fields (false for an
// Unrecognised slot or Merkle scheme).
bool slot_checksum_ok(const CommitSlot& slot);
// True for a Legacy slot, the constant-time tag comparison for a V1 slot
// (false when it held stray bytes), false for an Unrecognised slot or Merkle
// scheme.
bool verify_slot_tag(const CommitSlot& slot, MacKeyView mac_key);
// The first 16 bytes of HMAC-SHA256 (mac_key, label || encoded[0..224)).
SlotTag commit_slot_mac(MacKeyView mac_key, std::span<const std::uint8_t, kCommitSlotSize> encoded);
// HMAC-SHA256 keyed with a file's MAC key with the slot label absorbed: the
// common start of every slot tag of that file, so that a writer keys it once
// rather than once per commit. Key material (wiped on destruction).
using SlotMacState = HmacSha256;
SlotMacState slot_mac_state(MacKeyView mac_key) noexcept;
// commit_slot_mac continued from a prepared state (the same tag).
SlotTag commit_slot_mac(const SlotMacState& keyed, std::span<const std::uint8_t, kCommitSlotSize> encoded);
// Makes the slot V1 with a fresh tag when it holds at most 6 named tables,
// Legacy with a zero tag otherwise. The commit refuses a Legacy result on a
// file that requires V1 slots.
void seal_slot(CommitSlot& slot, MacKeyView mac_key);
void seal_slot(CommitSlot& slot, const SlotMacState& keyed);

// Whether the open path may use the slot: a recognised format and Merkle
// scheme, V1 when required, a good checksum and a good tag.
bool slot_is_valid(const CommitSlot& slot, bool require_v1, MacKeyView mac_key);
// A Legacy slot with a recognised Merkle scheme and a good checksum: on a
// file that requires V1 slots, evidence of a downgrade.
bool is_intact_legacy_slot(const CommitSlot& slot);

// The low 32 bits of XXH64 (seed 0x7461626C) of the name.
std::uint32_t named_table_hash(std::string_view name) noexcept;

struct NamedTableRoot {
  PageId root;
  std::uint16_t depth;
};

// The entry count (flag bit cleared) of the first entry with the name's hash.
std::optional<std::uint64_t> find_named_table(std::span<const NamedTableEntry> entries,
                                              std::string_view name);
// Root and depth of the first entry with the name's hash; absent when that
// entry carries only a count (root and depth both 0).
std::optional<NamedTableRoot> find_named_table_root(std::span<const NamedTableEntry> entries,
                                                    std::string_view name);

}  // namespace viduvurar::storage
