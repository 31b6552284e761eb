// Fuzz target: the 512-byte data-file header and its two commit slots.
//
// Input: the header (zero-padded to 512 bytes), then one control byte: bit 0
// overwrites the identification fields with valid ones so that the run gets
// past them, bit 1 is the key file's "authenticated format required" flag
// handed to check_slot_downgrade. The slot MAC key is a fixed test key; the
// seeds carry slots sealed under it.
//
// Oracles: parse_header agrees with check_header_fields and names the first
// failing field; a slot that passes its checks re-encodes to the same bytes
// (V1: all 240; Legacy: the checksummed fields); any decoded slot survives a
// seal / encode / decode round trip as a valid slot of the format seal_slot
// chose; check_slot_downgrade and latch_v1_policy (over an in-memory file)
// decide exactly as the slot checks say, and the latch changes at most the
// policy bit.
#include <array>
#include <cstring>
#include <string_view>

#include "common/bytes.hpp"
#include "fuzz_fixtures.hpp"
#include "fuzz_support.hpp"
#include "storage/io/commit_slot.hpp"
#include "storage/io/file_header.hpp"
#include "storage/io/memory_io.hpp"

namespace viduvurar::storage {
namespace {

using fuzz::Input;

const MacKeyView kKey(fuzz::kSlotMacKey);

constexpr std::string_view kNames[] = {"", "t", "users", "__pk_users", "_schema", "memory_atoms"};

void write_identification(EncodedHeader& h) {
  store_le32(h.data() + kHeaderMagicOffset, kFileMagic);
  store_le32(h.data() + kHeaderVersionOffset, kFormatVersion);
  store_le32(h.data() + kHeaderFrameSizeOffset, kPageFrameSize);
  store_le32(h.data() + kHeaderBodySizeOffset, kPageBodySize);
  store_le16(h.data() + kHeaderCipherIdOffset, kCipherId);
  store_le16(h.data() + kHeaderSecondFormatOffset, kSecondFormatId);
}

std::span<const std::uint8_t, kCommitSlotSize> slot_bytes(const EncodedHeader& h, unsigned position) {
  return std::span<const std::uint8_t, kFileHeaderSize>(h)
      .subspan(commit_slot_offset(position))
      .first<kCommitSlotSize>();
}

void check_slot(std::span<const std::uint8_t, kCommitSlotSize> raw) {
  const CommitSlot slot = decode_slot(raw);
  const std::uint16_t count = load_le16(raw.data() + kSlotNamedTableCountOffset);
  FUZZ_CHECK(slot.named_tables.size() <= kLegacySlotMaxTables);
  FUZZ_CHECK(slot.named_tables.size() ==
             std::min<std::size_t>(
                 count, slot.slot_format == SlotFormat::Legacy ? kLegacySlotMaxTables : kV1SlotMaxTables));
  if (count > kLegacySlotMaxTables) FUZZ_CHECK(slot.slot_format == SlotFormat::Unrecognised);
  if (count == kLegacySlotMaxTables) FUZZ_CHECK(slot.slot_format == SlotFormat::Legacy);

  const bool checksum = slot_checksum_ok(slot);
  const bool tag = verify_slot_tag(slot, kKey);
  const bool valid = slot_is_valid(slot, false, kKey);
  FUZZ_CHECK(valid == (checksum && tag));
  FUZZ_CHECK(slot_is_valid(slot, true, kKey) == (valid && slot.slot_format == SlotFormat::V1));
  FUZZ_CHECK(is_intact_legacy_slot(slot) == (slot.slot_format == SlotFormat::Legacy && checksum));
  if (slot.slot_format == SlotFormat::Unrecognised || slot.merkle_scheme > 1) FUZZ_CHECK(!checksum && !tag);

  const EncodedSlot again = encode_slot(slot);
  if (valid && slot.slot_format == SlotFormat::V1) {
    FUZZ_CHECK(std::equal(again.begin(), again.end(), raw.begin()));
  }
  if (checksum) {
    FUZZ_CHECK(
        std::equal(again.begin(), again.begin() + kSlotMerkleRootOffset + kMerkleRootSize, raw.begin()));
  }

  for (std::string_view name : kNames) {
    const auto count_of = find_named_table(slot.named_tables, name);
    const auto root_of = find_named_table_root(slot.named_tables, name);
    if (!count_of) FUZZ_CHECK(!root_of);
    if (count_of) FUZZ_CHECK((*count_of & kNamedTableCountFlag) == 0);
  }

  // Sealing any decoded slot gives a valid slot that decodes to what was sealed.
  CommitSlot sealed = slot;
  if (sealed.merkle_scheme > 1) sealed.merkle_scheme = 1;
  seal_slot(sealed, kKey);
  const bool v1 = sealed.named_tables.size() <= kV1SlotMaxTables;
  FUZZ_CHECK(sealed.slot_format == (v1 ? SlotFormat::V1 : SlotFormat::Legacy));
  const EncodedSlot enc = encode_slot(sealed);
  const CommitSlot back = decode_slot(enc);
  FUZZ_CHECK(back.slot_format == sealed.slot_format);
  FUZZ_CHECK(slot_is_valid(back, v1, kKey));
  FUZZ_CHECK(back.named_tables.size() == sealed.named_tables.size());
  for (std::size_t i = 0; i < back.named_tables.size(); ++i) {
    const NamedTableEntry& a = back.named_tables[i];
    const NamedTableEntry& b = sealed.named_tables[i];
    FUZZ_CHECK(a.name_hash == b.name_hash && a.root == b.root && a.depth == b.depth);
    FUZZ_CHECK(a.raw_count == (v1 ? b.raw_count : b.count()));
  }
  FUZZ_CHECK(back.txn_id == sealed.txn_id && back.root == sealed.root &&
             back.tree_depth == sealed.tree_depth);
  FUZZ_CHECK(back.merkle_scheme == sealed.merkle_scheme && back.entry_count == sealed.entry_count);
  FUZZ_CHECK(back.key_check == sealed.key_check && back.merkle_root == sealed.merkle_root);
  FUZZ_CHECK(encode_slot(back) == enc);
}

void check_latch(const EncodedHeader& bytes, const Result<FileHeader, StorageError>& parsed) {
  MemoryPageIo io;
  FUZZ_CHECK(io.write_at(0, bytes).ok());
  const auto latched = latch_v1_policy(io, kKey);
  EncodedHeader after{};
  FUZZ_CHECK(io.read_at(0, after).ok());
  if (!parsed.ok()) {
    FUZZ_CHECK(!latched.ok() && latched.error().kind() == parsed.error().kind());
    FUZZ_CHECK(after == bytes);
    return;
  }
  FUZZ_CHECK(latched.ok());
  const FileHeader& h = parsed.value();
  bool both_v1 = true;
  for (const CommitSlot& s : h.slots)
    both_v1 = both_v1 && s.slot_format == SlotFormat::V1 && slot_is_valid(s, true, kKey);
  FUZZ_CHECK(latched.value() == (h.requires_v1_slots() || both_v1));
  EncodedHeader expected = bytes;
  if (latched.value()) expected[kSlotPolicyOffset] |= kSlotPolicyRequireV1;
  FUZZ_CHECK(after == expected);
}

}  // namespace
}  // namespace viduvurar::storage

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace viduvurar;
  using namespace viduvurar::storage;
  viduvurar::fuzz::Input in(data, size);
  EncodedHeader bytes{};
  const auto head = in.bytes(kFileHeaderSize);
  if (!head.empty()) std::memcpy(bytes.data(), head.data(), head.size());
  const std::uint8_t control = in.u8();
  if (control & 1) write_identification(bytes);
  const bool key_file_requires_authenticated = (control & 2) != 0;

  check_slot(slot_bytes(bytes, 0));
  check_slot(slot_bytes(bytes, 1));

  const auto fields = check_header_fields(bytes);
  const auto parsed = parse_header(bytes);
  FUZZ_CHECK(fields.ok() == parsed.ok());
  if (!parsed.ok()) {
    const auto kind = parsed.error().kind();
    FUZZ_CHECK(kind == fields.error().kind());
    if (load_le32(bytes.data()) != kFileMagic) FUZZ_CHECK(kind == StorageError::Kind::InvalidMagic);
  } else {
    const FileHeader& h = parsed.value();
    FUZZ_CHECK(h.header_flags == bytes[kHeaderFlagsOffset] && h.slot_policy == bytes[kSlotPolicyOffset]);
    FUZZ_CHECK(h.file_id == load_le64(bytes.data() + kFileIdOffset));
    FUZZ_CHECK(h.active_slot() <= 1);

    // Re-encoding is stable after one normalising pass.
    const EncodedHeader once = encode_header(h);
    const auto reparsed = parse_header(once);
    FUZZ_CHECK(reparsed.ok());
    FUZZ_CHECK(encode_header(reparsed.value()) == once);

    const auto downgrade = check_slot_downgrade(h, key_file_requires_authenticated);
    const bool strict = h.requires_v1_slots() || key_file_requires_authenticated;
    const bool legacy_present = is_intact_legacy_slot(h.slots[0]) || is_intact_legacy_slot(h.slots[1]);
    FUZZ_CHECK(downgrade.ok() == !(strict && legacy_present));
    if (!downgrade.ok()) FUZZ_CHECK(downgrade.error().kind() == StorageError::Kind::SlotDowngradeDetected);
  }
  check_latch(bytes, parsed);
  return 0;
}
