// The key-slot file under both kinds of store (the atom kind's free-slot
// stack and the region kind's scan): one table of damaged stores, opened and
// grown, each case run against both kinds with the kind's own texts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <functional>
#include <optional>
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

// The copy a reader takes: the valid one with the larger generation, A on a
// tie, whichever copy's tag is checked first. A damaged copy whose stored
// generation is the larger one, and a copy whose tag holds over a state
// above 2, never win.
TEST(KeySlotFile, CopyChoice) {
  const SecretKey32 mac = key_of(1);
  const auto live = [](std::uint64_t gen, std::uint8_t n) {
    SlotRecord r{7, gen, {}, SlotState::Live};
    r.wrapped_key.fill(n);
    return r;
  };
  const auto valid = [&](const SlotRecord& r) { return encode_slot_copy(r, mac); };
  // A copy whose tag fails but which claims a generation of `gen`.
  const auto forged = [&](std::uint64_t gen) {
    StoreCopyBytes b = encode_slot_copy(live(gen, 9), mac);
    b[70] ^= 1;
    return b;
  };
  // A tag that holds over the state 3.
  const auto bad_state = [&](std::uint64_t gen) {
    StoreCopyBytes b = encode_slot_copy(live(gen, 9), mac);
    b[0] = 3;
    const Tag32 tag = hmac_sha256(mac.span(), std::span<const std::uint8_t>(b.data(), kKeyStoreSlotMacLen));
    std::memcpy(b.data() + kKeyStoreSlotMacLen, tag.data(), tag.size());
    return b;
  };
  struct Case {
    const char* name;
    StoreCopyBytes a;
    StoreCopyBytes b;
    std::optional<SlotCopy> chosen;
    std::uint64_t generation;
  };
  const Case cases[] = {
      {"B newer", valid(live(5, 1)), valid(live(6, 2)), SlotCopy::B, 6},
      {"A newer", valid(live(7, 1)), valid(tombstone_at(6)), SlotCopy::A, 7},
      {"a tie goes to A", valid(live(6, 1)), valid(tombstone_at(6)), SlotCopy::A, 6},
      {"B damaged, claiming a newer generation", valid(live(3, 1)), forged(9), SlotCopy::A, 3},
      {"A damaged, claiming a newer generation", forged(9), valid(live(3, 2)), SlotCopy::B, 3},
      {"A damaged, claiming the same generation", forged(4), valid(live(4, 2)), SlotCopy::B, 4},
      {"B with state 3 under a valid tag", valid(live(2, 1)), bad_state(8), SlotCopy::A, 2},
      {"A with state 3 under a valid tag", bad_state(8), valid(tombstone_at(1)), SlotCopy::B, 1},
      {"both damaged", forged(1), forged(2), std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = choose_slot_copy(c.a, c.b, SlotMac(mac));
    // The rule itself: each copy decoded on its own, then compared.
    const auto ra = decode_slot_copy(c.a, mac);
    const auto rb = decode_slot_copy(c.b, mac);
    std::optional<SlotCopy> rule;
    if (rb && (!ra || rb->generation > ra->generation)) {
      rule = SlotCopy::B;
    } else if (ra) {
      rule = SlotCopy::A;
    }
    ASSERT_EQ(rule, c.chosen);
    ASSERT_EQ(got.has_value(), c.chosen.has_value());
    if (!got) continue;
    EXPECT_EQ(got->chosen, *c.chosen);
    EXPECT_EQ(got->record, *(*c.chosen == SlotCopy::A ? ra : rb));
    EXPECT_EQ(got->record.generation, c.generation);
    EXPECT_EQ(choose_slot_copy(c.a, c.b, mac)->record, got->record);
  }
}

// Many slots read at once give, per requested slot and in request order,
// what reading that slot alone gives: unsorted and repeated requests, runs
// longer than one read, gaps, damaged and out-of-bounds slots, and a file
// that ends inside a run (the open store's slot count is larger than what
// the file still holds).
TEST(KeySlotFile, ReadSlotsAgreeWithReadingEachAlone) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    StoreDir d(k.extension);
    auto file = open_file(k, d, true);
    ASSERT_TRUE(file.ok());
    ASSERT_TRUE(file->grow().ok());
    ASSERT_TRUE(file->grow().ok());
    const std::uint32_t count = file->slot_count();
    ASSERT_GE(count, 192u);
    for (std::uint32_t s = 0; s < count; s += 3) {
      d.forge(s, SlotCopy::B, SlotRecord{s + 1, 1, d.wrapped(static_cast<std::uint8_t>(s)), SlotState::Live});
    }
    for (std::uint32_t s = 1; s < count; s += 7) d.forge(s, SlotCopy::A, tombstone_at(4));
    d.damage(slot_copy_offset(10, SlotCopy::A));
    d.damage(slot_copy_offset(10, SlotCopy::B));
    d.damage(slot_copy_offset(12, SlotCopy::B));
    std::vector<std::uint32_t> asked;
    for (std::uint32_t s = count; s-- > 0;) {
      if (s % 5 != 2) asked.push_back(s);  // runs and gaps, backwards
    }
    for (std::uint32_t s : {3u, 10u, 3u, count, count + 40, 0u, 150u, 151u, 160u, 190u}) asked.push_back(s);
    const auto compare = [&](const std::vector<std::uint32_t>& slots) {
      auto all = file->read_slots(slots);
      ASSERT_TRUE(all.ok());
      ASSERT_EQ(all->size(), slots.size());
      for (std::size_t i = 0; i < slots.size(); ++i) {
        SCOPED_TRACE(fmt::format("request {} (slot {})", i, slots[i]));
        auto alone = file->read_slot(slots[i]);
        const auto& got = (*all)[i];
        ASSERT_EQ(got.ok(), alone.ok());
        if (got.ok()) {
          EXPECT_EQ(*got, alone->record);
        } else {
          EXPECT_EQ(got.error().message(), alone.error().message());
        }
      }
    };
    compare(asked);
    auto all = file->read_slots(asked);
    EXPECT_FALSE((*all)[asked.size() - 9].ok());  // slot 10: no valid copy
    EXPECT_TRUE((*all)[asked.size() - 10].ok());  // slot 3
    EXPECT_TRUE((*all)[0].ok());
    // The file now ends inside slot 170.
    std::filesystem::resize_file(d.path(), slot_copy_offset(170, SlotCopy::B) + 100);
    compare(asked);
    all = file->read_slots(asked);
    EXPECT_FALSE((*all)[asked.size() - 1].ok());  // slot 190
    EXPECT_TRUE((*all)[asked.size() - 4].ok());   // slot 150
  }
}

// Copies written together land each at its own offset, whatever their
// layout: a run of adjacent copies longer than one gather write, runs broken
// by a gap, copies given out of file order and lone copies; the copies
// between them stay as they were.
TEST(KeySlotFile, WrittenCopiesLandAtTheirOffsets) {
  StoreDir d(kAtomStoreExtension);
  auto file = open_file(kKinds[0], d, true);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(file->grow().ok());
  std::vector<SlotCopyWrite> copies;
  std::vector<std::pair<std::uint32_t, SlotCopy>> where;
  const auto add = [&](std::uint32_t slot, SlotCopy c) {
    const SlotRecord r{slot + 1, 3, d.wrapped(static_cast<std::uint8_t>(slot * 2 + (c == SlotCopy::B))),
                       SlotState::Live};
    copies.emplace_back(slot_copy_offset(slot, c), encode_slot_copy(r, d.mac()));
    where.emplace_back(slot, c);
  };
  for (std::uint32_t s = 0; s < 50; ++s) {  // 100 adjacent copies
    add(s, SlotCopy::A);
    add(s, SlotCopy::B);
  }
  for (std::uint32_t s = 60; s < 70; ++s) add(s, SlotCopy::B);  // every other copy
  add(81, SlotCopy::A);                                            // out of file order
  add(80, SlotCopy::B);
  add(81, SlotCopy::B);
  add(200, SlotCopy::A);
  const std::uint64_t between[] = {slot_copy_offset(60, SlotCopy::A), slot_copy_offset(80, SlotCopy::A),
                                   slot_copy_offset(70, SlotCopy::B)};
  std::vector<std::optional<SlotRecord>> before;
  for (std::uint64_t offset : between) before.push_back(file->read_copy(offset).value());
  ASSERT_TRUE(file->write_slot_copies(copies).ok());
  for (std::size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(fmt::format("slot {} copy {}", where[i].first, where[i].second == SlotCopy::A ? "A" : "B"));
    auto got = file->read_copy(copies[i].first);
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, *decode_slot_copy(copies[i].second, d.mac()));
  }
  for (std::size_t i = 0; i < std::size(between); ++i) EXPECT_EQ(file->read_copy(between[i]).value(), before[i]);
}

}  // namespace
}  // namespace viduvurar::storage
