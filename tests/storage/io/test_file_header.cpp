/*
 * Pins the bytes of the data-file header and its two commit slots, and the rules that decide
 * whether a slot is accepted. Most tests build a slot or header with the helpers, encode it,
 * change bytes at fixed offsets, and then decode it and ask the checksum, tag or policy checks for
 * a verdict. Order matters: seal_slot settles the format and the tag from the fields as they
 * stand, and encode_slot computes the checksum later, while laying out the bytes. The last two
 * tests work on whole headers, where the slot policy decides if a legacy slot may still be
 * accepted.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "storage/io/commit_slot.hpp"
#include "storage/io/file_header.hpp"
#include "storage/io/memory_io.hpp"
#include "storage/txn/manager.hpp"

namespace viduvurar::storage {
namespace {

using K = StorageError::Kind;

// Byte i is seed + i, modulo 256, so keys from different seeds differ at every index: key_of(1) is
// 1 to 32, key_of(2) is 2 to 33.
std::array<std::uint8_t, 32> key_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> k;
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i);
  return k;
}
const std::array<std::uint8_t, 32> kMacKey = key_of(1);

// raw_count goes in as given, including its top bit, which is a flag and not part of the count.
// The name itself is not kept, just its hash.
NamedTableEntry table(std::string_view name, std::uint64_t raw_count, PageId root, std::uint16_t depth) {
  return {raw_count, named_table_hash(name), root, depth};
}

// A slot as the commit writes it, with `tables` named tables, sealed under kMacKey.
CommitSlot sealed_slot(std::uint64_t txn, std::size_t tables = 2) {
  CommitSlot s;
  s.txn_id = txn;
  s.root = 3;
  s.tree_depth = 2;
  s.entry_count = 41;
  s.directory_root = 9;
  s.total_pages = s.high_water_mark = 12;
  s.key_check = key_of(100);
  s.merkle_root[0] = 0xAB;
  for (std::size_t i = 0; i < tables; ++i) {
    // Table i has count i + 5, root 4 + i and depth 1, with the flag bit set: "t1" has count 6 and
    // root 5, which the lookup test relies on.
    s.named_tables.push_back(table(fmt::format("t{}", i), (1ull << 63) | (i + 5), 4 + i, 1));
  }
  // Last, because the tag covers the fields set above. Up to six tables give a V1 slot; with seven
  // the slot becomes Legacy and its tag stays all zero.
  seal_slot(s, kMacKey);
  return s;
}

FileHeader new_file_header() {
  FileHeader h;
  h.file_id = 0x0102030405060708ull;
  h.slot_policy = kSlotPolicyRequireV1;
  // Slot 0 has the higher txn and is the active one, since header_flags is left at its default.
  h.slots = {sealed_slot(1), sealed_slot(0)};
  return h;
}

// The first 32 bytes of the header of a new file with id 0x0102030405060708.
const std::vector<std::uint8_t> kNewFileHeaderPrefix = {
    0x91, 0x5a, 0x2b, 0x7e,                          // magic
    0x01, 0x00, 0x00, 0x00,                          // version
    0x10, 0x20, 0x00, 0x00,                          // frame size 8208
    0xe0, 0x1f, 0x00, 0x00,                          // body size 8160
    0x01, 0x00, 0x01, 0x00,                          // cipher id, second format id
    0x00, 0x01, 0x00, 0x00,                          // header_flags 0, slot_policy 1, reserved
    0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // file id
};

TEST(FileHeader, NewFileHeaderBytesAndRoundTrip) {
  const FileHeader h = new_file_header();
  const EncodedHeader bytes = encode_header(h);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 32), kNewFileHeaderPrefix);
  const EncodedSlot slot1 = encode_slot(h.slots[1]);
  // 272 is the 32-byte prefix plus one 240-byte slot.
  EXPECT_TRUE(std::equal(slot1.begin(), slot1.end(), bytes.begin() + 272));

  auto parsed = parse_header(bytes);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->file_id, h.file_id);
  EXPECT_TRUE(parsed->requires_v1_slots());
  EXPECT_EQ(parsed->active_slot(), 0u);
  for (unsigned i = 0; i < 2; ++i) {
    CommitSlot expected = h.slots[i];
    // The checksum is computed during encoding and not stored back in h, so it is taken from the
    // parsed slot. The other fields must survive the round trip by themselves.
    expected.checksum = parsed->slots[i].checksum;
    EXPECT_EQ(parsed->slots[i], expected);
    EXPECT_TRUE(slot_is_valid(parsed->slots[i], true, kMacKey));
  }
}

// The header as file creation lays it down, byte for byte, with both slots
// authenticated under the file's MAC key.
TEST(FileHeader, CreationWritesTheHeaderOfANewFile) {
  auto io = std::make_unique<MemoryPageIo>();
  // create_file takes ownership of the io, so this pointer is kept to read what reached the
  // storage. It is good only while the manager lives.
  MemoryPageIo* store = io.get();
  SecretKey32 dek;
  dek[0] = 7;
  const SecretKey32 mac{std::span<const std::uint8_t, 32>(kMacKey)};
  const KeyCheck key_check = key_of(100);
  auto manager = TxnManager::create_file(std::move(io), dek, mac, 1, 0x0102030405060708ull, key_check, 16,
                                         SyncMode::Full);
  ASSERT_TRUE(manager.ok()) << manager.error().message();
  EncodedHeader raw{};
  ASSERT_TRUE(store->read_at(0, raw).ok());
  EXPECT_EQ(std::vector<std::uint8_t>(raw.begin(), raw.begin() + 32), kNewFileHeaderPrefix);
  const FileHeader h = parse_header(raw).value();
  for (unsigned i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const CommitSlot& slot = h.slots[i];
    EXPECT_EQ(slot.slot_format, SlotFormat::V1);
    EXPECT_TRUE(slot_is_valid(slot, true, kMacKey));
    EXPECT_EQ(slot.txn_id, i == 0 ? 1u : 0u);
    EXPECT_EQ(slot.key_check, key_check);
    EXPECT_EQ(slot.mac_domain, 1u);
    EXPECT_EQ(slot.directory_root, kNoPage);
    EXPECT_EQ(slot.pending_free_head, kNoPage);
    EXPECT_TRUE(slot.named_tables.empty());
  }
}

TEST(FileHeader, ParseRefusesForeignOrDamagedHeaders) {
  struct Case {
    std::size_t offset;
    std::uint32_t value;
    int width;
    const char* message;
  };
  // Each case spoils one field of an otherwise valid header, so its message comes from that
  // field's check alone. The first value is stored as the bytes "SYEK", the start of a key file.
  const Case cases[] = {
      {0, 0x4B455953, 4, "invalid magic number: expected 0x7E2B5A91, found 0x4B455953"},
      {4, 2, 4, "unsupported format version: 2"},
      {8, 4096, 4, "database file is corrupted"},
      {12, 8192, 4, "database file is corrupted"},
      {16, 2, 2, "database file is corrupted"},
      {18, 0, 2, "database file is corrupted"},
      {22, 0xBEEF, 2, nullptr},  // reserved: not checked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    EncodedHeader bytes = encode_header(new_file_header());
    // The width must match the field: four bytes written at offset 16 would also overwrite the
    // second format id at 18, and at 22 they would run into the file id.
    if (c.width == 4) {
      store_le32(bytes.data() + c.offset, c.value);
    } else {
      store_le16(bytes.data() + c.offset, static_cast<std::uint16_t>(c.value));
    }
    auto r = parse_header(bytes);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(CommitSlot, EveryAuthenticatedByteIsCoveredByTheTag) {
  const EncodedSlot good = encode_slot(sealed_slot(7));
  ASSERT_TRUE(verify_slot_tag(decode_slot(good), kMacKey));
  EXPECT_FALSE(verify_slot_tag(decode_slot(good), key_of(2)));
  for (std::size_t i = 0; i < kCommitSlotSize; ++i) {
    EncodedSlot bad = good;
    bad[i] ^= 0x40;
    const CommitSlot slot = decode_slot(bad);
    // Legacy slots are allowed here, the laxer mode, so this also shows that no single flip turns
    // a V1 slot into an acceptable legacy one. A flipped marker byte gives neither the V1 marker
    // nor 0, and a flipped count byte gives a count above 7.
    EXPECT_FALSE(slot_is_valid(slot, false, kMacKey)) << "byte " << i;
    // The checksum covers the fixed fields 0..75 and is stored at 76..83;
    // a changed count or marker makes the slot unrecognised.
    const bool format_byte = (i >= 112 && i < 114) || (i >= 222 && i < 224);
    // At byte 90, for example, the checksum still holds and the tag alone catches the change; at
    // byte 20 the checksum fails as well.
    EXPECT_EQ(slot_checksum_ok(slot), i >= 84 && !format_byte) << "byte " << i;
  }
}

TEST(CommitSlot, TagIsTheTruncatedHmacOfLabelAndCoveredBytesFromAKeptState) {
  // One prepared state serves every slot of a file: each tag is still the
  // HMAC of its own bytes, computed here independently of the state.
  const SlotMacState keyed = slot_mac_state(kMacKey);
  for (std::uint64_t txn : {1u, 2u, 77u}) {
    for (std::size_t tables : {0u, 3u, 6u}) {
      CommitSlot slot = sealed_slot(txn, tables);
      const EncodedSlot enc = encode_slot(slot);
      std::vector<std::uint8_t> message(kSlotMacLabel.begin(), kSlotMacLabel.end());
      message.insert(message.end(), enc.begin(), enc.begin() + kSlotMacCoveredLen);
      std::uint8_t expected[32];
      unsigned int len = 0;
      ASSERT_NE(HMAC(EVP_sha256(), kMacKey.data(), static_cast<int>(kMacKey.size()), message.data(), message.size(),
                     expected, &len),
                nullptr);
      ASSERT_EQ(slot.slot_format, SlotFormat::V1);
      // The tag is shorter than the 32-byte HMAC. The comparison runs over the tag's length, so it
      // checks the leading bytes.
      EXPECT_TRUE(std::equal(slot.tag.begin(), slot.tag.end(), expected)) << txn << " " << tables;
      // The same state seals all nine slots in turn. If sealing altered it, the tags from the
      // second slot on would be wrong.
      seal_slot(slot, keyed);
      EXPECT_TRUE(std::equal(slot.tag.begin(), slot.tag.end(), expected)) << txn << " " << tables;
      EXPECT_TRUE(verify_slot_tag(slot, kMacKey));
    }
  }
}

TEST(CommitSlot, LegacySlotsCarryOnlyAChecksum) {
  CommitSlot legacy = sealed_slot(3, 7);
  ASSERT_EQ(legacy.slot_format, SlotFormat::Legacy);
  EXPECT_EQ(legacy.tag, SlotTag{});
  EncodedSlot bytes = encode_slot(legacy);
  EXPECT_TRUE(slot_is_valid(decode_slot(bytes), false, kMacKey));
  EXPECT_FALSE(slot_is_valid(decode_slot(bytes), true, kMacKey));
  bytes[90] ^= 1;  // Merkle root: outside the checksum
  EXPECT_TRUE(slot_checksum_ok(decode_slot(bytes)));
  // Applied on top of the change at byte 90, which the checksum did not notice, so this failure
  // comes from byte 20.
  bytes[20] ^= 1;  // entry count: inside it
  EXPECT_FALSE(slot_checksum_ok(decode_slot(bytes)));
  // encode_slot ignores the stored checksum: the damaged slot re-encodes with a fresh one.
  EXPECT_TRUE(slot_checksum_ok(decode_slot(encode_slot(decode_slot(bytes)))));
}

TEST(CommitSlot, FormatIsDecidedByCountAndMarker) {
  struct Case {
    std::uint16_t count;
    std::uint16_t marker;
    SlotFormat format;
    std::size_t entries_read;
  };
  // A count of 7 means Legacy whatever the marker, because the seventh entry occupies the marker's
  // bytes. Below that the marker decides: 0x7E2B is V1, 0 is Legacy, and 1 is unrecognised. A
  // count of 8 is unrecognised too, and reading stops at six entries.
  const Case cases[] = {
      {7, 0x1234, SlotFormat::Legacy, 7},  {6, 0x7E2B, SlotFormat::V1, 6},
      {6, 0, SlotFormat::Legacy, 6},       {6, 1, SlotFormat::Unrecognised, 6},
      {8, 0, SlotFormat::Unrecognised, 6}, {0, 0x7E2B, SlotFormat::V1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << "/" << c.marker);
    EncodedSlot bytes = encode_slot(sealed_slot(1, 0));
    for (std::size_t i = 0; i < 7; ++i) {
      std::uint8_t* e = bytes.data() + kSlotNamedTablesOffset + i * kNamedTableEntrySize;
      store_le32(e, static_cast<std::uint32_t>(1000 + i));
      store_le64(e + 4, i);
    }
    store_le16(bytes.data() + kSlotNamedTableCountOffset, c.count);
    // The marker shares offset 222 with the seventh entry's name hash. Writing it for count 7
    // would destroy the 1006 checked below, so the 0x1234 in that case is not used.
    if (c.count < 7) store_le16(bytes.data() + kSlotFormatMarkerOffset, c.marker);
    const CommitSlot slot = decode_slot(bytes);
    EXPECT_EQ(slot.slot_format, c.format);
    ASSERT_EQ(slot.named_tables.size(), c.entries_read);
    if (c.entries_read == 7) {
      EXPECT_EQ(slot.named_tables[6].name_hash, 1006u);  // read from 222..239
    }
    if (c.format == SlotFormat::Unrecognised) {
      EXPECT_FALSE(slot_checksum_ok(slot));
      EXPECT_FALSE(verify_slot_tag(slot, kMacKey));
    }
  }
  // An unrecognised Merkle scheme fails both checks and encodes as 0xFFFF.
  EncodedSlot bytes = encode_slot(sealed_slot(1));
  store_le16(bytes.data() + kSlotMerkleSchemeOffset, 5);
  const CommitSlot slot = decode_slot(bytes);
  EXPECT_EQ(slot.merkle_scheme, kMerkleSchemeUnrecognised);
  EXPECT_FALSE(slot_checksum_ok(slot));
  EXPECT_FALSE(verify_slot_tag(slot, kMacKey));
  // The value 5 is not carried through: once decoded as unrecognised, the scheme can't be written
  // back as it was.
  EXPECT_EQ(load_le16(encode_slot(slot).data() + kSlotMerkleSchemeOffset), 0xFFFF);
}

TEST(CommitSlot, NamedTablesAndTheirCountFlag) {
  const CommitSlot v1 = sealed_slot(1, 2);
  CommitSlot legacy = v1;
  // Changed after sealing, so the tag no longer fits; that doesn't matter here, where just the
  // encoded count and its flag bit are compared.
  legacy.slot_format = SlotFormat::Legacy;
  EXPECT_EQ(load_le64(encode_slot(v1).data() + kSlotNamedTablesOffset + 4), (1ull << 63) | 5);
  EXPECT_EQ(load_le64(encode_slot(legacy).data() + kSlotNamedTablesOffset + 4), 5u);
  EXPECT_EQ(find_named_table(v1.named_tables, "t1"), 6u);
  EXPECT_EQ(find_named_table(v1.named_tables, "t9"), std::nullopt);
  auto root = find_named_table_root(v1.named_tables, "t1");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->root, 5u);
  EXPECT_EQ(root->depth, 1);

  // An entry with root 0 and depth 0 carries only a count.
  const std::vector<NamedTableEntry> count_only = {table("logs", 12, 0, 0)};
  // The count is still found, but the root lookup returns nothing, so page 0 is not mistaken for
  // the table's tree.
  EXPECT_EQ(find_named_table(count_only, "logs"), 12u);
  EXPECT_EQ(find_named_table_root(count_only, "logs"), std::nullopt);

  // Beyond six tables only a legacy slot holds them all; a seventh never reaches a V1 slot.
  CommitSlot seven = sealed_slot(1, 7);
  EXPECT_EQ(seven.slot_format, SlotFormat::Legacy);
  EXPECT_EQ(decode_slot(encode_slot(seven)).named_tables.size(), 7u);
  // Forcing the format makes encode_slot drop the seventh entry, whose place now holds the marker.
  seven.slot_format = SlotFormat::V1;
  EXPECT_EQ(decode_slot(encode_slot(seven)).named_tables.size(), 6u);
}

TEST(FileHeader, LatchSetsThePolicyOnlyOverTwoValidV1Slots) {
  struct Case {
    const char* name;
    std::uint8_t policy;
    bool legacy_second;
    bool damage_second_tag;
    bool expected;
    std::uint8_t policy_after;
  };
  // The first case has a legacy second slot with a flipped byte and still returns true: once the
  // policy is set, the state of the slots doesn't change the answer. In the others a single slot
  // that is not valid V1 leaves the policy at 0.
  const Case cases[] = {
      {"already set", 1, true, true, true, 1},
      {"both valid V1", 0, false, false, true, 1},
      {"one legacy slot", 0, true, false, false, 0},
      {"one damaged tag", 0, false, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileHeader h = new_file_header();
    h.slot_policy = c.policy;
    if (c.legacy_second) h.slots[1] = sealed_slot(0, 7);
    EncodedHeader bytes = encode_header(h);
    if (c.damage_second_tag) bytes[272 + kSlotTagOffset] ^= 1;
    MemoryPageIo io;
    ASSERT_TRUE(io.write_at(0, bytes).ok());
    auto latched = latch_v1_policy(io, kMacKey);
    ASSERT_TRUE(latched.ok());
    EXPECT_EQ(*latched, c.expected);
    // Starts at a value no case expects, and is read back from storage, so the test checks the
    // stored byte and not just the returned flag.
    std::uint8_t policy = 0xFF;
    ASSERT_TRUE(io.read_at(kSlotPolicyOffset, std::span(&policy, 1)).ok());
    EXPECT_EQ(policy, c.policy_after);
  }
  MemoryPageIo empty;
  EXPECT_EQ(latch_v1_policy(empty, kMacKey).error().message(), "I/O error: read past end of memory");
  MemoryPageIo foreign;
  // 512 zero bytes are a full header's length, so the read succeeds and the magic number is what
  // fails. The empty io above fails earlier, in the read.
  ASSERT_TRUE(foreign.write_at(0, std::vector<std::uint8_t>(512, 0)).ok());
  EXPECT_EQ(latch_v1_policy(foreign, kMacKey).error().kind(), K::InvalidMagic);
}

TEST(FileHeader, IntactLegacySlotOnAV1FileIsADowngrade) {
  struct Case {
    const char* name;
    std::uint8_t policy;
    bool key_file_requires;
    bool damage_legacy_checksum;
    bool refused;
  };
  // Either the policy byte or the key file is enough to require V1. A legacy slot counts as
  // evidence of a downgrade only while its checksum holds.
  const Case cases[] = {
      {"policy bit set", 1, false, false, true},
      {"key file demands it", 0, true, false, true},
      {"not required", 0, false, false, false},
      {"damaged legacy slot is no evidence", 1, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileHeader h = new_file_header();
    h.slot_policy = c.policy;
    h.slots[1] = sealed_slot(2, 7);  // the inactive slot: legacy, whatever the active one is
    EncodedHeader bytes = encode_header(h);
    // Byte 3 of slot 1 lies in the fixed fields 0..75 that the checksum covers.
    if (c.damage_legacy_checksum) bytes[272 + 3] ^= 1;
    const FileHeader parsed = parse_header(bytes).value();
    // The check takes no MAC key: a legacy slot has just its checksum to go by.
    auto r = check_slot_downgrade(parsed, c.key_file_requires);
    EXPECT_EQ(!r.ok(), c.refused);
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), K::SlotDowngradeDetected);
      EXPECT_EQ(
          r.error().message(),
          "commit-slot downgrade detected: this file requires authenticated (V1) slots but holds a valid "
          "legacy slot; a pre-v1 binary or a rollback wrote to it - reopen with the binary that wrote it or "
          "restore from a trusted backup");
    }
  }
}

}  // namespace
}  // namespace viduvurar::storage
