/*
 * Converts commit slots between their bytes and the CommitSlot struct, and computes the checksum
 * and tag that validate them. Decoding accepts any input and marks what it cannot represent, and
 * the checks later refuse a slot so marked. Both checks encode the struct again and compare the
 * result with the stored value, so decode_slot and encode_slot have to agree on the covered
 * fields. A writer fills in a slot, calls seal_slot and then encodes; changing a tagged field
 * afterwards needs a new seal.
 */
#include "storage/io/commit_slot.hpp"

#include <openssl/crypto.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "common/bytes.hpp"
#include "common/panic.hpp"

namespace viduvurar::storage {

namespace {

std::uint64_t fixed_fields_checksum(const EncodedSlot& enc) {
  return XXH64(enc.data(), kSlotChecksummedLen, 0);
}

// An Unrecognised slot gets the smaller V1 limit of 6, which bounds the entry loops whatever count
// was read: a stored 9000 yields 6 entries.
std::size_t entry_capacity(SlotFormat format) {
  return format == SlotFormat::Legacy ? kLegacySlotMaxTables : kV1SlotMaxTables;
}

}  // namespace

CommitSlot decode_slot(std::span<const std::uint8_t, kCommitSlotSize> bytes) {
  const std::uint8_t* b = bytes.data();
  CommitSlot slot;
  const std::uint16_t count = load_le16(b + kSlotNamedTableCountOffset);
  const std::uint16_t marker = load_le16(b + kSlotFormatMarkerOffset);
  // The count is judged before the marker: 8 or more fits neither format, and exactly 7 fits only
  // Legacy, whatever the marker bytes hold. Below 7 the marker decides: a count of 3 is Legacy
  // with marker 0, V1 with 0x7E2B and Unrecognised with another value.
  if (count > kLegacySlotMaxTables) {
    slot.slot_format = SlotFormat::Unrecognised;
  } else if (count == kLegacySlotMaxTables || marker == 0) {
    slot.slot_format = SlotFormat::Legacy;
  } else if (marker == kSlotV1Marker) {
    slot.slot_format = SlotFormat::V1;
  } else {
    slot.slot_format = SlotFormat::Unrecognised;
  }

  slot.txn_id = load_le64(b + kSlotTxnIdOffset);
  slot.root = load_le32(b + kSlotRootOffset);
  slot.tree_depth = load_le16(b + kSlotTreeDepthOffset);
  const std::uint16_t scheme = load_le16(b + kSlotMerkleSchemeOffset);
  // The range test runs on all 16 bits before narrowing; a plain cast would turn 0x0100 into the
  // valid scheme 0.
  slot.merkle_scheme = scheme <= 1 ? static_cast<std::uint8_t>(scheme) : kMerkleSchemeUnrecognised;
  slot.entry_count = load_le64(b + kSlotEntryCountOffset);
  slot.directory_root = load_le32(b + kSlotDirectoryRootOffset);
  slot.total_pages = load_le32(b + kSlotTotalPagesOffset);
  slot.high_water_mark = load_le32(b + kSlotHighWaterMarkOffset);
  slot.pending_free_head = load_le32(b + kSlotPendingFreeHeadOffset);
  slot.mac_domain = load_le32(b + kSlotMacDomainOffset);
  std::memcpy(slot.key_check.data(), b + kSlotKeyCheckOffset, kKeyCheckSize);
  slot.checksum = load_le64(b + kSlotChecksumOffset);
  std::memcpy(slot.merkle_root.data(), b + kSlotMerkleRootOffset, kMerkleRootSize);

  const std::size_t n = std::min<std::size_t>(count, entry_capacity(slot.slot_format));
  slot.named_tables.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* e = b + kSlotNamedTablesOffset + i * kNamedTableEntrySize;
    slot.named_tables.push_back({load_le64(e + 4), load_le32(e), load_le32(e + 12), load_le16(e + 16)});
  }
  if (slot.slot_format == SlotFormat::V1) {
    std::memcpy(slot.tag.data(), b + kSlotTagOffset, kSlotTagSize);
    // The struct does not keep these bytes and encode_slot writes zeros in their place, so a tag
    // recomputed from the struct cannot reflect them. The flag carries the finding to
    // verify_slot_tag.
    const std::uint8_t* unused = b + kSlotNamedTablesOffset + n * kNamedTableEntrySize;
    slot.padding_clean =
        std::all_of(unused, b + kSlotFormatMarkerOffset, [](std::uint8_t x) { return x == 0; });
  }
  return slot;
}

EncodedSlot encode_slot(const CommitSlot& slot) {
  // The zero fill is relied on: unused V1 entries must read back as clean padding, and a Legacy
  // slot with fewer than 7 tables needs marker 0.
  EncodedSlot enc{};
  std::uint8_t* b = enc.data();
  store_le64(b + kSlotTxnIdOffset, slot.txn_id);
  store_le32(b + kSlotRootOffset, slot.root);
  store_le16(b + kSlotTreeDepthOffset, slot.tree_depth);
  store_le16(b + kSlotMerkleSchemeOffset,
             slot.merkle_scheme <= 1 ? slot.merkle_scheme : kMerkleSchemeUnrecognisedOnDisk);
  store_le64(b + kSlotEntryCountOffset, slot.entry_count);
  store_le32(b + kSlotDirectoryRootOffset, slot.directory_root);
  store_le32(b + kSlotTotalPagesOffset, slot.total_pages);
  store_le32(b + kSlotHighWaterMarkOffset, slot.high_water_mark);
  store_le32(b + kSlotPendingFreeHeadOffset, slot.pending_free_head);
  store_le32(b + kSlotMacDomainOffset, slot.mac_domain);
  std::memcpy(b + kSlotKeyCheckOffset, slot.key_check.data(), kKeyCheckSize);
  // The hash reads the bytes stored so far, so the fixed fields must already be in place.
  // slot.checksum is ignored, which lets slot_checksum_ok compare this fresh value with the one
  // read.
  store_le64(b + kSlotChecksumOffset, fixed_fields_checksum(enc));
  std::memcpy(b + kSlotMerkleRootOffset, slot.merkle_root.data(), kMerkleRootSize);

  const bool v1 = slot.slot_format == SlotFormat::V1;
  const std::size_t n = std::min(slot.named_tables.size(), entry_capacity(slot.slot_format));
  store_le16(b + kSlotNamedTableCountOffset, static_cast<std::uint16_t>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const NamedTableEntry& t = slot.named_tables[i];
    std::uint8_t* e = b + kSlotNamedTablesOffset + i * kNamedTableEntrySize;
    store_le32(e, t.name_hash);
    store_le64(e + 4, v1 ? t.raw_count : t.count());
    store_le32(e + 12, t.root);
    store_le16(e + 16, t.depth);
  }
  if (v1) {
    store_le16(b + kSlotFormatMarkerOffset, kSlotV1Marker);
    std::memcpy(b + kSlotTagOffset, slot.tag.data(), kSlotTagSize);
  }
  return enc;
}

bool slot_checksum_ok(const CommitSlot& slot) {
  // A stored scheme of 5 decodes to 2 and encodes as 0xFFFF, so the bytes that were hashed cannot
  // be rebuilt for comparison.
  if (slot.slot_format == SlotFormat::Unrecognised || slot.merkle_scheme > 1) return false;
  return fixed_fields_checksum(encode_slot(slot)) == slot.checksum;
}

SlotMacState slot_mac_state(MacKeyView mac_key) noexcept {
  SlotMacState state(mac_key);
  state.update(kSlotMacLabel);
  return state;
}

SlotTag commit_slot_mac(const SlotMacState& keyed, std::span<const std::uint8_t, kCommitSlotSize> encoded) {
  // Finishing a copy leaves the caller's keyed state unchanged, ready for the next slot.
  SlotMacState state = keyed;
  state.update(encoded.first<kSlotMacCoveredLen>());
  const Tag32 digest = state.finish();
  SlotTag tag;
  std::memcpy(tag.data(), digest.data(), kSlotTagSize);
  return tag;
}

SlotTag commit_slot_mac(MacKeyView mac_key, std::span<const std::uint8_t, kCommitSlotSize> encoded) {
  return commit_slot_mac(slot_mac_state(mac_key), encoded);
}

bool verify_slot_tag(const CommitSlot& slot, MacKeyView mac_key) {
  if (slot.slot_format == SlotFormat::Unrecognised || slot.merkle_scheme > 1) return false;
  // A Legacy slot has no tag to compare; slot_is_valid turns it away when require_v1 is set.
  if (slot.slot_format == SlotFormat::Legacy) return true;
  if (!slot.padding_clean) return false;
  const SlotTag expected = commit_slot_mac(mac_key, encode_slot(slot));
  return CRYPTO_memcmp(expected.data(), slot.tag.data(), kSlotTagSize) == 0;
}

// The format is settled before the tag is computed, because encode_slot derives the marker from it
// and the marker is among the tagged bytes. slot.checksum keeps its old value here.
void seal_slot(CommitSlot& slot, const SlotMacState& keyed) {
  slot.tag.fill(0);
  slot.padding_clean = true;
  if (slot.named_tables.size() > kV1SlotMaxTables) {
    slot.slot_format = SlotFormat::Legacy;
    return;
  }
  slot.slot_format = SlotFormat::V1;
  slot.tag = commit_slot_mac(keyed, encode_slot(slot));
}

void seal_slot(CommitSlot& slot, MacKeyView mac_key) { seal_slot(slot, slot_mac_state(mac_key)); }

bool slot_is_valid(const CommitSlot& slot, bool require_v1, MacKeyView mac_key) {
  if (slot.slot_format == SlotFormat::Unrecognised || slot.merkle_scheme > 1) return false;
  if (require_v1 && slot.slot_format != SlotFormat::V1) return false;
  return slot_checksum_ok(slot) && verify_slot_tag(slot, mac_key);
}

bool is_intact_legacy_slot(const CommitSlot& slot) {
  return slot.slot_format == SlotFormat::Legacy && slot.merkle_scheme <= 1 && slot_checksum_ok(slot);
}

std::uint32_t named_table_hash(std::string_view name) noexcept {
  return static_cast<std::uint32_t>(XXH64(name.data(), name.size(), kNamedTableHashSeed));
}

namespace {

// Entries store hashes, not names, so names with equal hashes look the same here. The returned
// pointer refers into the caller's entries.
const NamedTableEntry* find_entry(std::span<const NamedTableEntry> entries, std::string_view name) {
  const std::uint32_t h = named_table_hash(name);
  for (const NamedTableEntry& e : entries) {
    if (e.name_hash == h) return &e;
  }
  return nullptr;
}

}  // namespace

std::optional<std::uint64_t> find_named_table(std::span<const NamedTableEntry> entries,
                                              std::string_view name) {
  const NamedTableEntry* e = find_entry(entries, name);
  if (e == nullptr) return std::nullopt;
  return e->count();
}

std::optional<NamedTableRoot> find_named_table_root(std::span<const NamedTableEntry> entries,
                                                    std::string_view name) {
  const NamedTableEntry* e = find_entry(entries, name);
  // One non-zero value is enough: root 0 with depth 1 is still returned.
  if (e == nullptr || (e->root == 0 && e->depth == 0)) return std::nullopt;
  return NamedTableRoot{e->root, e->depth};
}

}  // namespace viduvurar::storage
