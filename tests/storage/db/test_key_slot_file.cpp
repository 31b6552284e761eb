// The key-slot file under both kinds of store (the atom kind's free-slot
// stack and the region kind's scan): one table of damaged stores, opened and
// grown, each case run against both kinds with the kind's own texts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <string>

#include "storage/db/key_slot_file.hpp"
#include "store_support.hpp"

namespace viduvurar::storage {
namespace {

using namespace store_testing;

struct Kind {
  const char* name;
  const KeySlotKind* kind;
  std::string_view extension;
};
const Kind kKinds[] = {{"atom", &kAtomKeySlots, kAtomStoreExtension},
                       {"region", &kRegionKeySlots, kRegionStoreExtension}};

std::string corrupt_text(const char* text, std::uint32_t slot = 0) {
  return "region key store is corrupt: " + fmt::format(fmt::runtime(text), slot);
}

Result<KeySlotFile, StorageError> open_file(const Kind& k, const StoreDir& d, bool create = false,
                                            std::uint64_t file_id = kFileId) {
  return KeySlotFile::open(*k.kind, d.path(), file_id, d.mac(), create);
}

TEST(KeySlotFile, DamagedStoresAtOpen) {
  struct Case {
    const char* name;
    std::function<void(const StoreDir&)> damage;
    std::uint64_t file_id;
    const char* KeySlotTexts::*text;  // null: opens
    std::uint32_t slot;               // the text's slot
    std::uint32_t slots;              // when it opens: the slot count
  };
  const auto slot_count_header = [](std::uint32_t count, std::uint64_t generation) {
    return [=](const StoreDir& d) {
      const std::uint32_t magic = d.path().extension() == ".reduvez-regions" ? kRegionStoreMagic : kAtomStoreMagic;
      d.forge(0, encode_store_header({magic, 1, kFileId, count, generation}, d.mac()));
    };
  };
  const Case cases[] = {
      {"header copy A damaged, B holds", [](const StoreDir& d) { d.damage(0); }, kFileId, nullptr, 0, 0},
      {"both header copies damaged",
       [](const StoreDir& d) {
         d.damage(0);
         d.damage(512);
       },
       kFileId, &KeySlotTexts::no_header_copy, 0, 0},
      {"another database's store", [](const StoreDir&) {}, kFileId + 1, &KeySlotTexts::no_header_copy, 0, 0},
      {"both copies of slot 9 damaged",
       [](const StoreDir& d) {
         d.damage(slot_copy_offset(9, SlotCopy::A));
         d.damage(slot_copy_offset(9, SlotCopy::B));
       },
       kFileId, &KeySlotTexts::no_valid_copy, 9, 0},
      {"one copy of slot 9 damaged", [](const StoreDir& d) { d.damage(slot_copy_offset(9, SlotCopy::A)); },
       kFileId, nullptr, 0, 0},
      {"shorter than the header area",
       [](const StoreDir& d) { std::filesystem::resize_file(d.path(), 1000); }, kFileId,
       &KeySlotTexts::smaller_than_header, 0, 0},
      {"copy A newer with fewer slots", slot_count_header(10, 2), kFileId, nullptr, 0, 10},
      {"copy A equal generation, more slots than the file", slot_count_header(100000, 1), kFileId, nullptr, 0, 0},
  };
  for (const Kind& k : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(k.name) + ": " + c.name);
      StoreDir d(k.extension);
      ASSERT_TRUE(open_file(k, d, true).ok());
      c.damage(d);
      auto opened = open_file(k, d, false, c.file_id);
      if (c.text != nullptr) {
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().message(), corrupt_text(k.kind->texts.*c.text, c.slot));
        continue;
      }
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      const std::uint32_t slots = c.slots ? c.slots : k.kind->slot_block;
      EXPECT_EQ(opened->slot_count(), slots);
      EXPECT_EQ(size_of(d.path()), key_store_length(slots));
    }
  }
}

TEST(KeySlotFile, OpenRepairsTornErasuresAndTruncatesTornGrowth) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    StoreDir d(k.extension);
    ASSERT_TRUE(open_file(k, d, true).ok());
    // Crashes between the two erase writes (the sibling still Free, or
    // damaged) and a growth whose header writes never happened.
    d.forge(0, SlotCopy::B, tombstone_at(2));
    d.forge(3, SlotCopy::A, tombstone_at(5));
    d.damage(slot_copy_offset(3, SlotCopy::B));
    ASSERT_TRUE(append_durable(d.path(), std::vector<std::uint8_t>(1024 * 3 + 100, 0)).ok());
    auto opened = open_file(k, d);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(size_of(d.path()), key_store_length(k.kind->slot_block));
    expect_erased(d, 0, 2);
    expect_erased(d, 3, 5);
    // Both kinds hand out the lowest reusable slot: slot 0 (a Tombstone at 2).
    EXPECT_EQ(opened->take_free_slot().value(), 0u);
  }
}

// A store damaged after it was opened, at its next growth: nothing is
// written unless a header copy is valid, and the valid one gives the generation.
TEST(KeySlotFile, DamagedStoresAtGrowth) {
  struct Case {
    const char* name;
    std::function<void(const StoreDir&)> damage;
    bool grows;
  };
  const Case cases[] = {
      {"header copy A damaged", [](const StoreDir& d) { d.damage(0); }, true},
      {"header copy B damaged", [](const StoreDir& d) { d.damage(512); }, true},
      {"both header copies damaged",
       [](const StoreDir& d) {
         d.damage(0);
         d.damage(512);
       },
       false},
      {"too short for header copy A", [](const StoreDir& d) { std::filesystem::resize_file(d.path(), 500); }, false},
      {"copy A whole, copy B cut short", [](const StoreDir& d) { std::filesystem::resize_file(d.path(), 600); },
       true},
  };
  for (const Kind& k : kKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(k.name) + ": " + c.name);
      StoreDir d(k.extension);
      auto opened = open_file(k, d, true);
      ASSERT_TRUE(opened.ok());
      c.damage(d);
      const std::string before = read_file(d.path());
      auto grown = opened->grow();
      if (!c.grows) {
        ASSERT_FALSE(grown.ok());
        EXPECT_EQ(grown.error().message(), corrupt_text(k.kind->texts.no_header_copy_grow));
        EXPECT_EQ(read_file(d.path()), before);
        EXPECT_EQ(opened->slot_count(), k.kind->slot_block);
        continue;
      }
      ASSERT_TRUE(grown.ok()) << grown.error().message();
      EXPECT_EQ(*grown, k.kind->slot_block);
      EXPECT_EQ(opened->slot_count(), 2 * k.kind->slot_block);
      const std::string after = read_file(d.path());
      for (std::uint64_t at : {std::uint64_t{0}, std::uint64_t{512}}) {
        StoreCopyBytes copy;
        std::memcpy(copy.data(), after.data() + at, kSlotCopySize);
        const auto header = valid_header_copy(copy, k.kind->magic, kFileId, d.mac());
        ASSERT_TRUE(header.has_value()) << at;
        EXPECT_EQ(header->generation, 2u);
        EXPECT_EQ(header->slot_count, 2 * k.kind->slot_block);
      }
    }
  }
}

TEST(KeySlotFile, PoliciesHandOutSlotsInTheSameOrder) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    StoreDir d(k.extension);
    auto file = open_file(k, d, true);
    ASSERT_TRUE(file.ok());
    std::vector<SlotGeneration> keys;
    for (std::uint64_t owner = 1; owner <= 3; ++owner) keys.push_back(file->write_key(owner, d.wrapped(1)).value());
    EXPECT_EQ(keys, (std::vector<SlotGeneration>{{0, 1}, {1, 1}, {2, 1}}));
    ASSERT_TRUE(file->forget_slot(1, 2, 1).ok());
    ASSERT_TRUE(file->forget_slot(1, 2, 1).ok());  // again: already destroyed
    EXPECT_EQ(file->write_key(4, d.wrapped(4)).value(), (SlotGeneration{1, 3}));
    EXPECT_EQ(file->write_key(5, d.wrapped(5)).value(), (SlotGeneration{3, 1}));
  }
}

}  // namespace
}  // namespace viduvurar::storage
