// The key-slot store format shared by the atom key store and the region key
// store: a side file of numbered slots, each holding one wrapped 32-byte key.
//
//   offset 0     header copy A (512)      offset 1024 + 1024 s  slot s, copy A (512)
//   offset 512   header copy B (512)      offset 1536 + 1024 s  slot s, copy B (512)
//
// Header copy: u32 magic | u32 version 1 | u64 file id | u32 slot count |
//   u64 header generation | HMAC-SHA256 (store MAC key) of bytes 0..27 | zeros.
// Slot copy: u32 state (0 Free, 1 Live, 2 Tombstone) | u64 owner |
//   u64 generation | 40-byte wrapped key | HMAC-SHA256 of bytes 0..59 | zeros.
//
// Every change of a slot writes generation g + 1 into one copy at a time, so
// the valid copy with the larger generation is always the slot's state. The
// store never sees an unwrapped key.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/result.hpp"
#include "common/secret.hpp"
#include "storage/crypto/hmac.hpp"
#include "storage/crypto/key_wrap.hpp"
#include "storage/error.hpp"
#include "storage/format.hpp"

namespace viduvurar::storage {

enum class SlotState : std::uint8_t { Free = 0, Live = 1, Tombstone = 2 };
enum class SlotCopy : std::uint8_t { A = 0, B = 1 };

inline SlotCopy other_copy(SlotCopy c) { return c == SlotCopy::A ? SlotCopy::B : SlotCopy::A; }

using StoreCopyBytes = std::array<std::uint8_t, kSlotCopySize>;

// One slot as a reader sees it (the chosen copy's fields).
struct SlotRecord {
  std::uint64_t owner = 0;
  std::uint64_t generation = 0;
  WrappedKey wrapped_key{};
  SlotState state = SlotState::Free;

  bool operator==(const SlotRecord&) const = default;
};

// A slot record together with the copy it came from, which steers the writes.
struct ChosenSlot {
  SlotRecord record;
  SlotCopy chosen = SlotCopy::A;
};

struct KeyStoreHeader {
  std::uint32_t magic = 0;
  std::uint32_t version = kKeyStoreVersion;
  std::uint64_t file_id = 0;
  std::uint32_t slot_count = 0;
  std::uint64_t generation = 0;
};

// File offsets of the copies.
inline constexpr std::uint64_t header_copy_offset(SlotCopy c) { return c == SlotCopy::A ? 0 : kSlotCopySize; }
inline constexpr std::uint64_t slot_copy_offset(std::uint32_t slot, SlotCopy c) {
  return kKeyStoreHeaderArea + static_cast<std::uint64_t>(kKeyStoreSlotSize) * slot +
         (c == SlotCopy::A ? 0 : kSlotCopySize);
}
// The length of a store of `slots` slots.
inline constexpr std::uint64_t key_store_length(std::uint64_t slots) {
  return kKeyStoreHeaderArea + static_cast<std::uint64_t>(kKeyStoreSlotSize) * slots;
}

// A slot copy's bytes with its tag.
StoreCopyBytes encode_slot_copy(const SlotRecord& content, const SecretKey32& mac_key);
// The copy's content when its tag matches and its state is at most 2.
std::optional<SlotRecord> decode_slot_copy(std::span<const std::uint8_t, kSlotCopySize> bytes,
                                           const SecretKey32& mac_key);
// A Tombstone copy: owner 0, zero key.
SlotRecord tombstone_at(std::uint64_t generation);

StoreCopyBytes encode_store_header(const KeyStoreHeader& header, const SecretKey32& mac_key);
// The header copy when its magic, version, tag and file id are right.
std::optional<KeyStoreHeader> valid_header_copy(std::span<const std::uint8_t, kSlotCopySize> bytes,
                                                std::uint32_t magic, std::uint64_t file_id,
                                                const SecretKey32& mac_key);
// The valid copy with the larger header generation (A on a tie), or none.
std::optional<KeyStoreHeader> effective_header(const std::optional<KeyStoreHeader>& a,
                                               const std::optional<KeyStoreHeader>& b);
// The effective header of the two header copies `a` and `b`.
std::optional<KeyStoreHeader> effective_header_of(std::span<const std::uint8_t, kSlotCopySize> a,
                                                  std::span<const std::uint8_t, kSlotCopySize> b,
                                                  std::uint32_t magic, std::uint64_t file_id,
                                                  const SecretKey32& mac_key);

// The store MAC key as a keyed HMAC state: a reader of many slots keys it
// once, and each tag then costs the message's compressions only.
class SlotMac {
 public:
  explicit SlotMac(const SecretKey32& mac_key) noexcept : keyed_(mac_key.span()) {}
  // Whether `tag` is the HMAC of `message` (constant-time comparison).
  bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t, 32> tag) const noexcept;

 private:
  HmacSha256 keyed_;
};

// The valid copy with the larger generation (A on a tie), or none when
// neither copy is valid. The copy whose stored generation is the larger (A
// on a tie) is checked first; when it is valid it is the answer and the
// other copy's tag is not computed, so a sound slot costs one tag.
std::optional<ChosenSlot> choose_slot_copy(std::span<const std::uint8_t, kSlotCopySize> a,
                                           std::span<const std::uint8_t, kSlotCopySize> b, const SlotMac& mac);
std::optional<ChosenSlot> choose_slot_copy(std::span<const std::uint8_t, kSlotCopySize> a,
                                           std::span<const std::uint8_t, kSlotCopySize> b,
                                           const SecretKey32& mac_key);

// min(header slot count, (length - 1024) / 1024) for a file of at least 1024 bytes.
std::uint32_t effective_slot_count(std::uint32_t header_slots, std::uint64_t file_length);
// The slot count a reader of a store that was not opened uses: min(header
// slot count, length / 1024 - 1), 0 for a file shorter than 1024 bytes.
std::uint32_t unopened_slot_count(std::uint32_t header_slots, std::uint64_t file_length);

// A whole new store: both header copies (generation 1) and `slots` Free slots.
std::vector<std::uint8_t> new_key_store_image(std::uint32_t magic, std::uint64_t file_id, std::uint32_t slots,
                                              const SecretKey32& mac_key);
// `slots` Free slots (two Free copies each at generation 0): a growth block.
std::vector<std::uint8_t> free_slot_block(std::uint32_t slots, const SecretKey32& mac_key);

// The store file of a data file: its path with the extension replaced (or
// added after a dot when the name has none).
std::filesystem::path key_store_path(const std::filesystem::path& data_path, std::string_view extension);

// The 512 bytes at `offset` of an in-memory file image (the caller checked the bounds).
std::span<const std::uint8_t, kSlotCopySize> copy_at(const std::vector<std::uint8_t>& image,
                                                     std::uint64_t offset);
// The copy at `offset` of an image when it lies inside the image and is valid.
std::optional<SlotRecord> decode_copy_at(const std::vector<std::uint8_t>& image, std::uint64_t offset,
                                         const SecretKey32& mac_key);

// RegionStoreCorrupt ("region key store is corrupt: {}") with a formatted text.
template <class... A>
StorageError store_corrupt(fmt::format_string<A...> text, A&&... args) {
  return StorageError::region_store_corrupt(fmt::format(text, std::forward<A>(args)...));
}

}  // namespace viduvurar::storage
