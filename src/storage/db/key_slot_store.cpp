/*
 * Encodes, checks and chooses between the 512-byte copies that make up a key-slot store, working
 * on bytes in memory. The encoders write little-endian fields and then a tag over them; the
 * decoders hand out a record only once its tag matches, so damage shows as nullopt. Headers and
 * slots both come as a pair of copies, and the choice goes by generation, with the other copy as
 * fallback. New stores and growth blocks are filled through the same slot encoder, so unused slots
 * carry tags too.
 */
#include "storage/db/key_slot_store.hpp"

#include <cstring>

#include "common/bytes.hpp"
#include "storage/crypto/sealed_blob.hpp"

namespace viduvurar::storage {

namespace {

constexpr std::size_t kStateOffset = 0;
constexpr std::size_t kOwnerOffset = 4;
constexpr std::size_t kGenerationOffset = 12;
constexpr std::size_t kHeaderGenerationAt = 20;  // the header generation in a header copy
// Follows 4 + 8 + 8 bytes of state, owner and generation; the 40-byte key then ends at 60, where
// the tag starts.
constexpr std::size_t kWrappedOffset = 20;

}  // namespace

StoreCopyBytes encode_slot_copy(const SlotRecord& content, const SecretKey32& mac_key) {
  StoreCopyBytes out{};
  store_le32(out.data() + kStateOffset, static_cast<std::uint32_t>(content.state));
  store_le64(out.data() + kOwnerOffset, content.owner);
  store_le64(out.data() + kGenerationOffset, content.generation);
  std::memcpy(out.data() + kWrappedOffset, content.wrapped_key.data(), kWrappedKeyLen);
  // Taken last, since the tag covers the fields written above; one stored after this line would
  // make the copy fail to decode.
  const Tag32 tag = slot_mac(mac_key, std::span<const std::uint8_t>(out.data(), kKeyStoreSlotMacLen));
  std::memcpy(out.data() + kKeyStoreSlotMacLen, tag.data(), tag.size());
  return out;
}

bool SlotMac::verify(std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t, 32> tag) const noexcept {
  // Works on a copy because update and finish change the state; keyed_ stays as it was just after
  // keying and serves the next call.
  HmacSha256 state = keyed_;
  state.update(message);
  const Tag32 expected = state.finish();
  return ct_eq_32(expected.data(), tag.data());
}

namespace {

// decode_slot_copy under a keyed state (the state test first: it needs no tag).
std::optional<SlotRecord> decode_copy_keyed(std::span<const std::uint8_t, kSlotCopySize> bytes,
                                            const SlotMac& mac) {
  const std::uint32_t state = load_le32(bytes.data() + kStateOffset);
  // Tested on the full 32-bit word, before the cast to the 8-bit SlotState: a stored 257 would
  // narrow to 1 and read as Live.
  if (state > static_cast<std::uint32_t>(SlotState::Tombstone)) return std::nullopt;
  const std::span<const std::uint8_t, 32> tag(bytes.data() + kKeyStoreSlotMacLen, 32);
  // A Free slot needs a matching tag too, so a zero-filled block, whose state word reads as Free,
  // is rejected and not taken for an empty slot.
  if (!mac.verify(bytes.first(kKeyStoreSlotMacLen), tag)) return std::nullopt;
  SlotRecord r;
  r.state = static_cast<SlotState>(state);
  r.owner = load_le64(bytes.data() + kOwnerOffset);
  r.generation = load_le64(bytes.data() + kGenerationOffset);
  std::memcpy(r.wrapped_key.data(), bytes.data() + kWrappedOffset, kWrappedKeyLen);
  return r;
}

}  // namespace

std::optional<SlotRecord> decode_slot_copy(std::span<const std::uint8_t, kSlotCopySize> bytes,
                                           const SecretKey32& mac_key) {
  return decode_copy_keyed(bytes, SlotMac(mac_key));
}

SlotRecord tombstone_at(std::uint64_t generation) {
  SlotRecord r;
  r.state = SlotState::Tombstone;
  // Has to be larger than the generation being superseded: a Tombstone at 7 in copy B loses the
  // tie to a Live copy A at 7, and the slot would still read as Live.
  r.generation = generation;
  return r;
}

StoreCopyBytes encode_store_header(const KeyStoreHeader& header, const SecretKey32& mac_key) {
  StoreCopyBytes out{};
  store_le32(out.data(), header.magic);
  store_le32(out.data() + 4, header.version);
  store_le64(out.data() + 8, header.file_id);
  store_le32(out.data() + 16, header.slot_count);
  store_le64(out.data() + kHeaderGenerationAt, header.generation);
  const Tag32 tag = slot_mac(mac_key, std::span<const std::uint8_t>(out.data(), kKeyStoreHeaderMacLen));
  std::memcpy(out.data() + kKeyStoreHeaderMacLen, tag.data(), tag.size());
  return out;
}

std::optional<KeyStoreHeader> valid_header_copy(std::span<const std::uint8_t, kSlotCopySize> bytes,
                                                std::uint32_t magic, std::uint64_t file_id,
                                                const SecretKey32& mac_key) {
  KeyStoreHeader h;
  h.magic = load_le32(bytes.data());
  h.version = load_le32(bytes.data() + 4);
  h.file_id = load_le64(bytes.data() + 8);
  h.slot_count = load_le32(bytes.data() + 16);
  h.generation = load_le64(bytes.data() + kHeaderGenerationAt);
  if (h.magic != magic || h.version != kKeyStoreVersion) return std::nullopt;
  const std::span<const std::uint8_t, 32> tag(bytes.data() + kKeyStoreHeaderMacLen, 32);
  if (!verify_slot_mac(mac_key, bytes.first(kKeyStoreHeaderMacLen), tag)) return std::nullopt;
  if (h.file_id != file_id) return std::nullopt;
  return h;
}

std::optional<KeyStoreHeader> effective_header(const std::optional<KeyStoreHeader>& a,
                                               const std::optional<KeyStoreHeader>& b) {
  // The strict comparison gives a tie to A. With one copy missing, the line below returns the
  // other, which is itself empty when neither is valid.
  if (a && b) return b->generation > a->generation ? b : a;
  return a ? a : b;
}

std::optional<KeyStoreHeader> effective_header_of(std::span<const std::uint8_t, kSlotCopySize> a,
                                                  std::span<const std::uint8_t, kSlotCopySize> b,
                                                  std::uint32_t magic, std::uint64_t file_id,
                                                  const SecretKey32& mac_key) {
  // If the copy with the larger stored generation is valid, no valid copy
  // can beat it (A wins a tie): a sound store costs one tag.
  const bool b_first =
      load_le64(b.data() + kHeaderGenerationAt) > load_le64(a.data() + kHeaderGenerationAt);
  if (auto h = valid_header_copy(b_first ? b : a, magic, file_id, mac_key)) return h;
  // Reached when the preferred copy fails: with A at 4 and a half-written B at 5, B is tried first
  // and the result is A. The generations read above are unchecked and decide only the order, not
  // validity.
  return valid_header_copy(b_first ? a : b, magic, file_id, mac_key);
}

std::optional<ChosenSlot> choose_slot_copy(std::span<const std::uint8_t, kSlotCopySize> a,
                                           std::span<const std::uint8_t, kSlotCopySize> b,
                                           const SlotMac& mac) {
  // If the copy with the larger stored generation is valid, no valid copy
  // can beat it: the other's generation is not larger (and A wins a tie).
  const bool b_first = load_le64(b.data() + kGenerationOffset) > load_le64(a.data() + kGenerationOffset);
  const SlotCopy first = b_first ? SlotCopy::B : SlotCopy::A;
  if (auto r = decode_copy_keyed(b_first ? b : a, mac)) return ChosenSlot{*r, first};
  // Names the copy that decoded, not the one with the larger number: for A at 5 and a damaged B at
  // 6 the result is A, so a writer using other_copy aims at B and keeps the good copy.
  if (auto r = decode_copy_keyed(b_first ? a : b, mac)) return ChosenSlot{*r, other_copy(first)};
  return std::nullopt;
}

std::optional<ChosenSlot> choose_slot_copy(std::span<const std::uint8_t, kSlotCopySize> a,
                                           std::span<const std::uint8_t, kSlotCopySize> b,
                                           const SecretKey32& mac_key) {
  return choose_slot_copy(a, b, SlotMac(mac_key));
}

std::uint32_t effective_slot_count(std::uint32_t header_slots, std::uint64_t file_length) {
  // Needs a length of at least kKeyStoreHeaderArea, or the subtraction wraps to a huge number. The
  // division drops a partly written last slot: 4608 bytes give (4608 - 1024) / 1024 = 3 slots even
  // if the header says 10.
  const std::uint64_t in_file = (file_length - kKeyStoreHeaderArea) / kKeyStoreSlotSize;
  return in_file < header_slots ? static_cast<std::uint32_t>(in_file) : header_slots;
}

namespace {

// Two Free copies (generation 0) per slot from `dst` on.
void fill_free_slots(std::uint8_t* dst, std::uint32_t slots, const SecretKey32& mac_key) {
  // Encoded once, as the bytes hold no slot number and are the same for each copy; one tag is
  // computed however many slots follow.
  const StoreCopyBytes free_copy = encode_slot_copy(SlotRecord{}, mac_key);
  for (std::size_t i = 0; i < 2 * static_cast<std::size_t>(slots); ++i) {
    std::memcpy(dst + i * kSlotCopySize, free_copy.data(), kSlotCopySize);
  }
}

}  // namespace

std::uint32_t unopened_slot_count(std::uint32_t header_slots, std::uint64_t file_length) {
  // The length test keeps the - 1 from wrapping for a file shorter than the header area. 4608
  // bytes give 4608 / 1024 - 1 = 3, the same as effective_slot_count.
  const std::uint64_t in_file = file_length < kKeyStoreHeaderArea ? 0 : file_length / kKeyStoreSlotSize - 1;
  return in_file < header_slots ? static_cast<std::uint32_t>(in_file) : header_slots;
}

std::vector<std::uint8_t> free_slot_block(std::uint32_t slots, const SecretKey32& mac_key) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(slots) * kKeyStoreSlotSize);
  fill_free_slots(out.data(), slots, mac_key);
  return out;
}

std::vector<std::uint8_t> new_key_store_image(std::uint32_t magic, std::uint64_t file_id, std::uint32_t slots,
                                              const SecretKey32& mac_key) {
  const StoreCopyBytes header =
      encode_store_header(KeyStoreHeader{magic, kKeyStoreVersion, file_id, slots, 1}, mac_key);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(key_store_length(slots)));
  std::memcpy(out.data(), header.data(), kSlotCopySize);
  // Same bytes and generation as copy A, so A is used while it is valid and B stands in if A is
  // damaged.
  std::memcpy(out.data() + kSlotCopySize, header.data(), kSlotCopySize);
  fill_free_slots(out.data() + kKeyStoreHeaderArea, slots, mac_key);
  return out;
}

std::filesystem::path key_store_path(const std::filesystem::path& data_path, std::string_view extension) {
  std::filesystem::path p = data_path;
  // Only the last extension is replaced: a.b.db with keys gives a.b.keys. The extension may be
  // passed with or without its dot.
  p.replace_extension(extension);
  return p;
}

std::span<const std::uint8_t, kSlotCopySize> copy_at(const std::vector<std::uint8_t>& image,
                                                     std::uint64_t offset) {
  VIDU_ASSERT(offset + kSlotCopySize <= image.size(), "store copy lies inside the image");
  return std::span<const std::uint8_t, kSlotCopySize>(image.data() + offset, kSlotCopySize);
}

std::optional<SlotRecord> decode_copy_at(const std::vector<std::uint8_t>& image, std::uint64_t offset,
                                         const SecretKey32& mac_key) {
  // Tested here because copy_at asserts the same bound; an image cut short then yields nullopt,
  // just like a copy with a bad tag.
  if (offset + kSlotCopySize > image.size()) return std::nullopt;
  return decode_slot_copy(copy_at(image, offset), mac_key);
}

}  // namespace viduvurar::storage
