/*
 * Translates the file header between bytes and FileHeader, and manages the policy that commit
 * slots must be V1. Parsing rejects wrong identifying constants but does not judge the two slots,
 * so callers must validate a slot before using it. latch_v1_policy records the policy in the file
 * once both slots qualify, and check_slot_downgrade looks for Legacy slots when the policy
 * applies.
 */
#include "storage/io/file_header.hpp"

#include "common/bytes.hpp"

namespace viduvurar::storage {

namespace {

std::span<const std::uint8_t, kCommitSlotSize> slot_bytes(
    std::span<const std::uint8_t, kFileHeaderSize> bytes, unsigned position) {
  return bytes.subspan(commit_slot_offset(position)).first<kCommitSlotSize>();
}

}  // namespace

// The order picks the error: a foreign file reports its magic and another version its number, and
// only a header matching both can be called corrupted.
Result<void, StorageError> check_header_fields(std::span<const std::uint8_t, kFileHeaderSize> bytes) {
  const std::uint8_t* b = bytes.data();
  const std::uint32_t magic = load_le32(b + kHeaderMagicOffset);
  if (magic != kFileMagic) return Err{StorageError::invalid_magic(kFileMagic, magic)};
  const std::uint32_t version = load_le32(b + kHeaderVersionOffset);
  if (version != kFormatVersion) return Err{StorageError::unsupported_version(version)};
  if (load_le32(b + kHeaderFrameSizeOffset) != kPageFrameSize ||
      load_le32(b + kHeaderBodySizeOffset) != kPageBodySize ||
      load_le16(b + kHeaderCipherIdOffset) != kCipherId ||
      load_le16(b + kHeaderSecondFormatOffset) != kSecondFormatId) {
    return Err{StorageError::database_corrupted()};
  }
  return {};
}

Result<FileHeader, StorageError> parse_header(std::span<const std::uint8_t, kFileHeaderSize> bytes) {
  VIDU_TRY(check_header_fields(bytes));
  const std::uint8_t* b = bytes.data();
  FileHeader h;
  h.header_flags = b[kHeaderFlagsOffset];
  h.slot_policy = b[kSlotPolicyOffset];
  h.file_id = load_le64(b + kFileIdOffset);
  h.slots[0] = decode_slot(slot_bytes(bytes, 0));
  h.slots[1] = decode_slot(slot_bytes(bytes, 1));
  return h;
}

// The identifying constants come from this build, not from the struct, and bytes that no field
// claims become zero. Each slot gets a fresh checksum but keeps its tag, so seal changed slots
// first.
EncodedHeader encode_header(const FileHeader& header) {
  EncodedHeader out{};
  std::uint8_t* b = out.data();
  store_le32(b + kHeaderMagicOffset, kFileMagic);
  store_le32(b + kHeaderVersionOffset, kFormatVersion);
  store_le32(b + kHeaderFrameSizeOffset, kPageFrameSize);
  store_le32(b + kHeaderBodySizeOffset, kPageBodySize);
  store_le16(b + kHeaderCipherIdOffset, kCipherId);
  store_le16(b + kHeaderSecondFormatOffset, kSecondFormatId);
  b[kHeaderFlagsOffset] = header.header_flags;
  b[kSlotPolicyOffset] = header.slot_policy;
  store_le64(b + kFileIdOffset, header.file_id);
  for (unsigned i = 0; i < 2; ++i) {
    const EncodedSlot slot = encode_slot(header.slots[i]);
    std::copy(slot.begin(), slot.end(), out.begin() + static_cast<std::ptrdiff_t>(commit_slot_offset(i)));
  }
  return out;
}

Result<bool, StorageError> latch_v1_policy(PageIo& io, MacKeyView mac_key) {
  EncodedHeader bytes{};
  VIDU_TRY(io.read_at(0, bytes));
  const FileHeader header = VIDU_TRY(parse_header(bytes));
  if (header.requires_v1_slots()) return true;
  // Both slots must pass, not just the active one, since a Legacy slot is refused once the policy
  // is set. Nothing has been written when this returns false.
  for (const CommitSlot& slot : header.slots) {
    if (slot.slot_format != SlotFormat::V1 || !slot_is_valid(slot, true, mac_key)) return false;
  }
  // The OR keeps the other policy bits, and one byte is written so the slots stay untouched. The
  // sync comes before reporting success.
  const std::uint8_t policy = header.slot_policy | kSlotPolicyRequireV1;
  VIDU_TRY(io.write_at(kSlotPolicyOffset, std::span(&policy, 1)));
  VIDU_TRY(io.sync());
  return true;
}

Result<void, StorageError> check_slot_downgrade(const FileHeader& header,
                                                bool key_file_requires_authenticated) {
  if (!header.requires_v1_slots() && !key_file_requires_authenticated) return {};
  const unsigned active = header.active_slot();
  // Indexing relies on active being 0 or 1. A Legacy slot with a bad checksum is passed over here,
  // not reported as a downgrade.
  for (const unsigned position : {active, 1 - active}) {
    if (is_intact_legacy_slot(header.slots[position])) return Err{StorageError::slot_downgrade_detected()};
  }
  return {};
}

}  // namespace viduvurar::storage
