// Reads of a key-slot store that was not opened, of either kind, against a
// model that decides each answer from the file's bytes alone: the header
// copies (the valid one with the larger generation, A on a tie), the slot
// count (the smaller of the header's and what the length holds) and each
// slot's chosen copy. The reads fetch the header and the first slots in one
// piece and take the length from the open, so the cases are files whose
// ends and damaged copies fall on each side of what that piece holds.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "storage/db/key_slot_file.hpp"
#include "storage/io/fs.hpp"
#include "store_support.hpp"

namespace viduvurar::storage {
namespace {

using namespace store_testing;
using testing_support::write_file;

constexpr const char* kCorrupt = "region key store is corrupt: ";

// What the model expects of one request: the whole call's failure, or one
// text per slot ("owner N gen G state S", or the slot's failure).
std::vector<std::string> model(const KeySlotKind& kind, const std::string& bytes, const SecretKey32& mac,
                               const std::vector<std::uint32_t>& slots) {
  if (bytes.size() < kKeyStoreHeaderArea) return {"I/O error: failed to fill whole buffer"};
  const auto copy = [&](std::uint64_t at) {
    StoreCopyBytes raw;
    std::memcpy(raw.data(), bytes.data() + at, kSlotCopySize);
    return raw;
  };
  const auto header = effective_header(valid_header_copy(copy(0), kind.magic, kFileId, mac),
                                       valid_header_copy(copy(kSlotCopySize), kind.magic, kFileId, mac));
  if (!header) return {std::string(kCorrupt) + kind.texts.no_header_copy};
  const std::uint64_t in_file = bytes.size() / kKeyStoreSlotSize - 1;
  const std::uint64_t count = std::min<std::uint64_t>(header->slot_count, in_file);
  std::vector<std::string> out;
  for (std::uint32_t s : slots) {
    if (s >= count) {
      out.push_back(kCorrupt + fmt::format(fmt::runtime(kind.texts.out_of_bounds), s));
      continue;
    }
    const auto chosen = choose_slot_copy(copy(slot_copy_offset(s, SlotCopy::A)),
                                         copy(slot_copy_offset(s, SlotCopy::B)), mac);
    out.push_back(chosen ? fmt::format("owner {} gen {} state {}", chosen->record.owner, chosen->record.generation,
                                       static_cast<int>(chosen->record.state))
                         : kCorrupt + fmt::format(fmt::runtime(kind.texts.no_valid_copy), s));
  }
  return out;
}

std::vector<std::string> read(const KeySlotKind& kind, const StoreDir& d, const std::vector<std::uint32_t>& slots) {
  auto r = read_key_slots_unopened(kind, d.path(), kFileId, d.mac(), slots);
  if (!r.ok()) return {r.error().message()};
  std::vector<std::string> out;
  for (const auto& slot : *r) {
    out.push_back(slot.ok() ? fmt::format("owner {} gen {} state {}", slot->owner, slot->generation,
                                          static_cast<int>(slot->state))
                            : slot.error().message());
  }
  return out;
}

TEST(UnopenedKeySlotReads, AgreeWithTheFileBytes) {
  struct Shape {
    const char* name;
    std::function<void(const StoreDir&, const KeySlotKind&)> edit;
  };
  const auto header = [](const StoreDir& d, const KeySlotKind& k, SlotCopy c, std::uint32_t slots,
                         std::uint64_t gen) {
    d.forge(header_copy_offset(c), encode_store_header({k.magic, kKeyStoreVersion, kFileId, slots, gen}, d.mac()));
  };
  const auto cut = [](const StoreDir& d, std::uint64_t length) {
    std::string bytes = read_file(d.path());
    bytes.resize(length);
    write_file(d.path(), bytes);
  };
  const Shape shapes[] = {
      {"as written", [](const StoreDir&, const KeySlotKind&) {}},
      {"ends inside slot 5", [&](const StoreDir& d, const KeySlotKind&) { cut(d, slot_copy_offset(5, SlotCopy::B)); }},
      {"one byte past slot 2", [&](const StoreDir& d, const KeySlotKind&) { cut(d, slot_copy_offset(3, SlotCopy::A) + 1); }},
      {"header copies only", [&](const StoreDir& d, const KeySlotKind&) { cut(d, kKeyStoreHeaderArea); }},
      {"ends inside header copy B", [&](const StoreDir& d, const KeySlotKind&) { cut(d, kSlotCopySize + 100); }},
      {"ends inside header copy A", [&](const StoreDir& d, const KeySlotKind&) { cut(d, 100); }},
      {"copy A damaged (its generation bytes the larger)",
       [](const StoreDir& d, const KeySlotKind&) { d.damage(header_copy_offset(SlotCopy::A)); }},
      {"copy B newer, 4 slots", [&](const StoreDir& d, const KeySlotKind& k) { header(d, k, SlotCopy::B, 4, 2); }},
      {"copy A newer, 6 slots", [&](const StoreDir& d, const KeySlotKind& k) { header(d, k, SlotCopy::A, 6, 3); }},
      {"a tie: A's 3 slots", [&](const StoreDir& d, const KeySlotKind& k) {
         header(d, k, SlotCopy::A, 3, 1);
         header(d, k, SlotCopy::B, 9, 1);
       }},
      {"both header copies damaged", [](const StoreDir& d, const KeySlotKind&) {
         d.damage(header_copy_offset(SlotCopy::A));
         d.damage(header_copy_offset(SlotCopy::B));
       }},
      {"slot 2 and slot 9 unreadable", [](const StoreDir& d, const KeySlotKind&) {
         for (std::uint32_t s : {2u, 9u}) {
           d.damage(slot_copy_offset(s, SlotCopy::A));
           d.damage(slot_copy_offset(s, SlotCopy::B));
         }
       }},
      {"slot 6 copy B newer and valid, copy A damaged", [](const StoreDir& d, const KeySlotKind&) {
         SlotRecord live;
         live.state = SlotState::Live;
         live.owner = 77;
         live.generation = 5;
         d.forge(6, SlotCopy::B, live);
         d.damage(slot_copy_offset(6, SlotCopy::A));
       }},
  };
  const std::vector<std::vector<std::uint32_t>> requests = {
      {0}, {2}, {5}, {6}, {7}, {9}, {3, 3}, {0, 2, 5, 6, 7, 9, 100}, {255, 256, 1}, {},
  };
  for (const KeySlotKind* kind : {&kAtomKeySlots, &kRegionKeySlots}) {
    for (const Shape& shape : shapes) {
      StoreDir d(kind == &kAtomKeySlots ? kAtomStoreExtension : kRegionStoreExtension);
      const std::vector<std::uint8_t> image = new_key_store_image(kind->magic, kFileId, 256, d.mac());
      write_file(d.path(), std::string(image.begin(), image.end()));
      // Live keys in the slots the head holds and in ones it does not.
      for (std::uint32_t s : {0u, 3u, 6u, 7u, 100u}) {
        SlotRecord live;
        live.state = SlotState::Live;
        live.owner = 10 + s;
        live.generation = 1;
        live.wrapped_key = d.wrapped(static_cast<std::uint8_t>(s));
        d.forge(s, SlotCopy::B, live);
      }
      shape.edit(d, *kind);
      const std::string bytes = read_file(d.path());
      for (const auto& slots : requests) {
        EXPECT_EQ(read(*kind, d, slots), model(*kind, bytes, d.mac(), slots))
            << fmt::format("{:#x}, {}, slots [{}]", kind->magic, shape.name, fmt::join(slots, ", "));
      }
    }
  }
}

}  // namespace
}  // namespace viduvurar::storage
