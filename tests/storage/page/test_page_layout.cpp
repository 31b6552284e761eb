/*
 * Exercises the on-page format end to end: fresh headers, cell insertion and removal, search,
 * decoding and overflow data. Pages are built with the ordinary insert calls, or a few bytes are
 * then overwritten directly, and the result is compared with a diagnostic, a standard container or
 * a second way of computing the same answer. Byte offsets are written out as numbers in many
 * places, so a change to the header size, the body size or a cell's field order shows up here
 * first. Cells fill the body from its end downwards while two-byte pointers grow up from byte 64,
 * and the recorded free space must match both.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/page/overflow.hpp"
#include "storage/page/page.hpp"

namespace viduvurar::storage {
namespace {

using K = StorageError::Kind;

// Gives a view of the characters, not a copy, so the string behind it must outlive the result.
// Passing a temporary is fine inside a single call, because it lives until the full expression
// ends, but a view that is kept needs a named string.
ByteView page_layout_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
std::string text(ByteView b) { return std::string(b.begin(), b.end()); }

// Builds a leaf with transaction id 1 and upserts the cells in the order given. A refused cell is
// recorded with EXPECT because googletest's ASSERT macros need a function returning void, so the
// page still comes back without that cell.
PageBody leaf_with(PageId id, std::initializer_list<std::pair<std::string, std::string>> cells) {
  PageBody body = Page::init(id, PageType::Leaf, 1);
  for (const auto& [k, v] : cells) EXPECT_TRUE(leaf_upsert(body, page_layout_bytes(k), ValueType::Inline, page_layout_bytes(v)));
  return body;
}

// Branch id 5 with separators "g" (child 10) and "p" (child 11), right-most child 12.
PageBody sample_branch() {
  // The branch starts with 10 as its single, right-most child. The first insert stores cell (10,
  // "g") and moves the right-most child to 11; the second stores (11, "p") and moves it to 12. Two
  // cells therefore lead to three children.
  PageBody body = Page::init(5, PageType::Branch, 1);
  Page::set_link(body, 10);
  EXPECT_TRUE(insert_separator(body, 0, 10, page_layout_bytes("g"), 11));
  EXPECT_TRUE(insert_separator(body, 1, 11, page_layout_bytes("p"), 12));
  return body;
}

// Turns the result of a full decode into one comparable string. The decoder's error is the bare
// diagnostic text, whereas checked_decode reports a StorageError with a kind, so the cases below
// compare wording here and kinds there.
std::string leaf_diagnostic(const PageBody& body) {
  auto r = LeafNode::decode(body);
  return r.ok() ? std::string("ok") : r.error();
}
std::string branch_diagnostic(const PageBody& body) {
  auto r = BranchNode::decode(body);
  return r.ok() ? std::string("ok") : r.error();
}

TEST(PageLayout, NewPageHeaderAndChecksum) {
  const PageBody body = Page::init(42, PageType::Leaf, 77);
  EXPECT_EQ(Page::page_id(body), 42u);
  EXPECT_EQ(Page::page_type(body), 2);
  EXPECT_EQ(Page::txn_id(body), 77u);
  EXPECT_EQ(Page::cell_count(body), 0);
  // An empty page has its cell area starting at the end of the 8160-byte body, and everything
  // above the 64-byte header is free: 8160 - 64 = 8096.
  EXPECT_EQ(Page::cell_area_start(body), 8160);
  EXPECT_EQ(Page::free_space(body), 8096);
  EXPECT_EQ(Page::link(body), 0u);
  EXPECT_TRUE(Page::checksum_ok(body));
  PageBody changed = body;
  // Byte 8159 is the last one of the body, so a single flipped bit there shows that the checksum
  // reaches to the very end. Storing the checksum again makes the altered page pass, since it
  // covers content and not meaning.
  changed[8159] ^= 1;
  EXPECT_FALSE(Page::checksum_ok(changed));
  Page::store_checksum(changed);
  EXPECT_TRUE(Page::checksum_ok(changed));
}

TEST(PageLayout, NewPagesPassUnderTheirOwnIdOnly) {
  struct Case {
    PageType type;
    PageId id;
    bool passes_own_id;
  };
  const Case cases[] = {
      {PageType::Leaf, 3, true},
      {PageType::Overflow, 3, true},
      {PageType::PendingFree, 3, true},
      {PageType::Branch, 3, true},
      {PageType::Leaf, 0, true},
      // A new branch's right-most child is 0, which points back at page 0.
      {PageType::Branch, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << static_cast<int>(c.type) << " id " << c.id);
    const PageBody body = Page::init(c.id, c.type, 1);
    auto own = checked_decode(body, c.id);
    EXPECT_EQ(own.ok(), c.passes_own_id);
    if (!own.ok()) {
      EXPECT_EQ(own.error().kind(), K::DatabaseCorrupted);
    }
    // Each page records its own id, so reading it under the next id must fail even though its
    // content is intact. This catches a page that was written to or read from the wrong place.
    auto other = checked_decode(body, c.id + 1);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error().kind(), K::DatabaseCorrupted);
  }
}

TEST(PageLayout, PageTypeOutsideTheFourKindsIsInvalid) {
  PageBody body = Page::init(12, PageType::Leaf, 1);
  for (std::uint16_t type : {0, 5, 9}) {
    // Only the type field is overwritten and the checksum is left stale. The expected error is
    // still the type one, so checked_decode does not report the checksum; callers that need it
    // must ask checksum_ok separately.
    store_le16(body.data() + kPageTypeOffset, type);
    auto r = checked_decode(body, 12);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), K::InvalidPageType);
    EXPECT_EQ(r.error().message(), fmt::format("invalid page type {} on page page:12", type));
  }
  // Overflow pages skip the cell checks, whatever the cell count says.
  PageBody overflow = Page::init(4, PageType::Overflow, 1);
  // On a leaf, 60000 cells would need a pointer array ending at 64 + 2 * 60000 = 120064, far past
  // the body. An overflow page holds raw data and no cells, so the count must not be judged.
  store_le16(overflow.data() + kPageCellCountOffset, 60000);
  EXPECT_TRUE(checked_decode(overflow, 4).ok());
}

// Each case damages a leaf with id 9 in one way and pins the exact wording of the diagnostic. The
// two-cell leaf holds 9-byte cells (2 for key length, 4 for value length, 1 for the key, 1 for the
// value type, 1 for the value), so "a" starts at 8151 and "b" at 8142.
TEST(PageLayout, StructuralDamageIsCorruptionWithItsDiagnostic) {
  struct Case {
    const char* name;
    std::function<PageBody()> make;
    const char* diagnostic;
  };
  auto leaf_ab = [] { return leaf_with(9, {{"a", "1"}, {"b", "2"}}); };
  // Plants an overflow reference of any length through leaf_insert_at, which takes the value bytes
  // as given; the reference is judged when the page is decoded. A reference is the first page id
  // followed by the total length, both 32-bit little-endian.
  auto overflow_ref = [](std::uint32_t first, std::uint32_t length, std::size_t ref_len) {
    PageBody body = Page::init(9, PageType::Leaf, 1);
    std::vector<std::uint8_t> ref(ref_len, 0);
    store_le32(ref.data(), first);
    // The length occupies bytes 4 to 7, so writing it into a 7-byte reference would run past the
    // vector. The short case leaves those bytes zero, and the size is reported before the content
    // matters.
    if (ref_len >= 8) store_le32(ref.data() + 4, length);
    EXPECT_TRUE(leaf_insert_at(body, 0, page_layout_bytes("k"), ValueType::Overflow, ref));
    return body;
  };
  const Case cases[] = {
      {"free space off by one",
       [&] {
         PageBody b = leaf_ab();
         // The two cells cost 9 bytes plus a 2-byte pointer each, so the right figure is 8096 - 2
         // * 11 = 8074. Recording one more must be noticed, because inserts rely on this field to
         // decide whether a cell fits.
         store_le16(b.data() + kPageFreeSpaceOffset, Page::free_space(b) + 1);
         return b;
       },
       "free-space accounting records 8075 bytes, expected 8074"},
      {"keys out of order",
       [&] {
         PageBody b = leaf_ab();
         const std::uint16_t p0 = Page::cell_offset(b, 0);
         // Pointer 0 lives at byte 64 and pointer 1 at byte 66. Swapping them leaves cells, sizes
         // and free space intact, so key order is the one rule that breaks.
         store_le16(b.data() + 64, Page::cell_offset(b, 1));
         store_le16(b.data() + 66, p0);
         return b;
       },
       "leaf keys 0 and 1 are not strictly ordered"},
      {"equal keys",
       [&] {
         PageBody b = leaf_ab();
         // The key starts 6 bytes into a leaf cell, after the two length fields. Turning "b" into
         // "a" gives two equal keys, which must fail as well, because the order is strict and
         // duplicates are not allowed.
         b[Page::cell_offset(b, 1) + 6] = 'a';
         return b;
       },
       "leaf keys 0 and 1 are not strictly ordered"},
      {"overlapping cells",
       [&] {
         PageBody b = leaf_ab();
         store_le16(b.data() + 66, Page::cell_offset(b, 0));
         return b;
       },
       "cells 0 and 1 overlap at byte 8151"},
      {"pointer outside the cell area",
       [&] {
         PageBody b = leaf_ab();
         // Offset 100 is past the pointer array but below the cell area, which begins at 8142. A
         // pointer into the free gap would read bytes that belong to no cell.
         store_le16(b.data() + 66, 100);
         return b;
       },
       "cell 1 offset 100 lies outside cell area 8142..8160"},
      {"cell area start below the pointers",
       [&] {
         PageBody b = leaf_ab();
         // Two pointers end at 64 + 2 * 2 = 68, so a cell area starting at 66 would overlap the
         // second pointer. The lowest start allowed rises by two with every cell.
         store_le16(b.data() + kPageCellAreaStartOffset, 66);
         return b;
       },
       "cell area starts at 66, outside 68..=8160"},
      {"pointer array beyond the body",
       [&] {
         PageBody b = leaf_ab();
         // 4049 pointers would end at 64 + 2 * 4049 = 8162, two bytes past the body. The count has
         // to be judged before any pointer is read, or the reads would leave the page.
         store_le16(b.data() + kPageCellCountOffset, 4049);
         return b;
       },
       "cell pointer array ends at 8162, beyond page body 8160"},
      {"value beyond the body",
       [&] {
         PageBody b = leaf_ab();
         // The value length sits 2 bytes into the cell. Cell "a" at 8151 has 8 bytes ahead of its
         // value, so a length of 9 makes it end at 8151 + 8 + 9 = 8168.
         store_le32(b.data() + Page::cell_offset(b, 0) + 2, 9);
         return b;
       },
       "leaf cell 0 value ends at 8168, beyond page body 8160"},
      {"invalid value type",
       [&] {
         PageBody b = leaf_ab();
         // With a one-byte key the value type is at 6 + 1 = 7 bytes into the cell. The structure
         // check rejects 3, while leaf_cell_at reads an unknown type as inline, as the cell access
         // test further down shows.
         b[Page::cell_offset(b, 1) + 7] = 3;
         return b;
       },
       "leaf cell 1 has invalid value type 3"},
      {"overflow reference of 7 bytes", [&] { return overflow_ref(5, 100, 7); },
       "leaf cell 0 overflow reference has 7 bytes instead of 8"},
      {"overflow reference to page 0", [&] { return overflow_ref(0, 100, 8); },
       "leaf cell 0 overflow reference has invalid first page page:0"},
      {"overflow length above the limit", [&] { return overflow_ref(5, 1073741825, 8); },
       "leaf cell 0 overflow length 1073741825 exceeds 1073741824"},
      {"overflow length at the limit", [&] { return overflow_ref(5, 1073741824, 8); }, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PageBody body = c.make();
    EXPECT_EQ(leaf_diagnostic(body), c.diagnostic);
    auto r = checked_decode(body, 9);
    EXPECT_EQ(r.ok(), std::string(c.diagnostic) == "ok");
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), K::DatabaseCorrupted);
    }
  }
}

// A leaf whose cells were added out of key order, so its pointers are in
// no address order: the check without a diagnostic (which only asks
// whether cells overlap) agrees with the diagnosed check on every pointer
// moved onto, into or just past another cell, and on the leaf untouched.
TEST(PageLayout, CellsOutOfAddressOrderAreCheckedAlikeWithOrWithoutDiagnostic) {
  PageBody leaf = Page::init(9, PageType::Leaf, 1);
  std::vector<int> order(60);
  for (int i = 0; i < 60; ++i) order[i] = i;
  std::mt19937 rng(67);
  std::shuffle(order.begin(), order.end(), rng);
  for (int i : order) {
    const std::string key = fmt::format("k{:03d}", i);
    // Value lengths run from 10 to 99 and vary with the key, so neighbouring cells differ in size.
    // An overlap test that assumed equal cells, or compared start offsets alone, would give wrong
    // answers here.
    ASSERT_TRUE(leaf_upsert(leaf, page_layout_bytes(key), ValueType::Inline,
                            page_layout_bytes(std::string(10 + (i * 37) % 90, 'v'))));
  }
  const std::size_t n = Page::cell_count(leaf);
  bool ascending = true;
  bool descending = true;
  for (std::size_t i = 1; i < n; ++i) {
    ascending = ascending && Page::cell_offset(leaf, i) > Page::cell_offset(leaf, i - 1);
    descending = descending && Page::cell_offset(leaf, i) < Page::cell_offset(leaf, i - 1);
  }
  // If the shuffle had left the pointers sorted either way, the loops below would no longer cover
  // the unsorted case, so the test stops instead of passing without testing anything.
  ASSERT_FALSE(ascending || descending);
  std::string diagnostic;
  ASSERT_TRUE(check_cell_structure(leaf, &diagnostic)) << diagnostic;
  EXPECT_TRUE(check_cell_structure(leaf, nullptr));
  std::size_t failing = 0;
  for (std::size_t moved = 0; moved < n; moved += 7) {
    for (std::size_t onto = 0; onto < n; onto += 5) {
      // Relative to the start of the target cell, -1 lands in the byte before it, 0 exactly on it,
      // and 1 and 3 inside it. When moved equals onto, as for 0 and 35, a delta of 0 leaves the
      // page as it was, so passing pages are compared too.
      for (int delta : {-1, 0, 1, 3}) {
        PageBody b = leaf;
        const int at = Page::cell_offset(leaf, onto) + delta;
        store_le16(b.data() + kPageHeaderSize + kCellPointerSize * moved, static_cast<std::uint16_t>(at));
        diagnostic.clear();
        const bool diagnosed = check_cell_structure(b, &diagnostic);
        SCOPED_TRACE(fmt::format("cell {} moved to {} ({}): {}", moved, at, delta, diagnostic));
        EXPECT_EQ(check_cell_structure(b, nullptr), diagnosed);
        EXPECT_EQ(checked_decode(b, 9).ok(), diagnosed);
        failing += !diagnosed;
      }
    }
  }
  EXPECT_GT(failing, 0u);
  // A value grown into the cell above it, the free space kept in step: an
  // overlap and nothing else.
  std::size_t overlaps = 0;
  for (std::size_t grown = 0; grown < n; ++grown) {
    for (std::uint32_t by : {1u, 6u}) {
      PageBody b = leaf;
      const std::size_t p = Page::cell_offset(b, grown);
      // The value length is raised without moving anything, so the cell now claims bytes of
      // whatever lies above it. Lowering the recorded free space by the same amount keeps the
      // accounting correct, and the overlap has to be found on its own account.
      store_le32(b.data() + p + 2, load_le32(b.data() + p + 2) + by);
      store_le16(b.data() + kPageFreeSpaceOffset, static_cast<std::uint16_t>(Page::free_space(b) - by));
      diagnostic.clear();
      const bool diagnosed = check_cell_structure(b, &diagnostic);
      SCOPED_TRACE(fmt::format("cell {} grown by {}: {}", grown, by, diagnostic));
      EXPECT_EQ(check_cell_structure(b, nullptr), diagnosed);
      EXPECT_EQ(checked_decode(b, 9).ok(), diagnosed);
      overlaps += diagnostic.find("overlap") != std::string::npos;
    }
  }
  // The keys were inserted once each with no removals, so the cells are packed without holes.
  // Growing any cell by 1 or 6 bytes runs into the one above, except for the topmost, which runs
  // past the body instead. With 60 cells that makes at least 2 * 59 = 118 overlaps.
  EXPECT_GE(overlaps, 2 * (n - 1));
}

// Key order decided eight bytes at a time must agree with compare_keys:
// keys that are prefixes of each other, that differ in the first word, in a
// later one or in a last partial one, that end in zero bytes, empty ones;
// with the keys far from the body's end, and as the first cells, ending
// within eight bytes of it.
TEST(PageLayout, LeafKeyOrderAgreesWithCompareKeysAtEveryLength) {
  // Keys with zero bytes are given an explicit length, because a string built from a plain literal
  // stops at the first zero. "a" and "a" followed by zeros are the hard pairs: padded to a full
  // word they look alike, so the length must decide.
  const std::string keys[] = {"",
                              std::string("\0", 1),
                              std::string("\0\0", 2),
                              "a",
                              std::string("a\0", 2),
                              std::string("a\0\0\0\0\0\0\0", 8),
                              std::string("a\0\0\0\0\0\0\0\0", 9),
                              "ab",
                              "abcdefg",
                              "abcdefgh",
                              "abcdefgh\x01",
                              "abcdefgi",
                              "abcdefghijklmnop",
                              "abcdefghijklmnoq",
                              "abcdefghijklmnopq",
                              "abcdefghijklmnopqrstuvwx",
                              "abcdefghijklmnopqrstuvwy",
                              std::string("abcdefghijklmnopqrstuvwx\0", 25),
                              "abcdefghijklmnopqrstuvwxyz0123456789",
                              std::string(31, 'k'),
                              std::string(32, 'k'),
                              std::string(32, 'k') + "a",
                              std::string(33, 'k') + "a",
                              std::string(33, 'k') + "b",
                              "\xff\xff\xff\xff\xff\xff\xff\xff",
                              "\xff\xff\xff\xff\xff\xff\xff\xff\xff"};
  auto cell = [](std::string_view key, std::size_t value_len) {
    return leaf_cell_new(page_layout_bytes(key), ValueType::Inline, page_layout_bytes(std::string(value_len, 'v')));
  };
  for (const std::string& x : keys) {
    for (const std::string& y : keys) {
      // Equal keys compare as 0 and count as not ordered, so pairing each key with itself checks
      // that duplicates are rejected at every length.
      const bool ordered = compare_keys(page_layout_bytes(x), page_layout_bytes(y)) < 0;
      for (const bool far_from_end : {false, true}) {
        SCOPED_TRACE(fmt::format("{:?} then {:?}{}", x, y, far_from_end ? " after a large cell" : " at the end"));
        PageBody b = Page::init(9, PageType::Leaf, 1);
        if (far_from_end && (x.empty() || y.empty())) continue;  // the empty key leads
        std::vector<std::vector<std::uint8_t>> cells;
        // The leading cell has the empty key and a 40-byte value, 47 bytes in all, which pushes
        // the two keys under test away from the end of the body. There a whole eight-byte read
        // fits after the key, while without this cell it could cross the end.
        if (far_from_end) cells.push_back(cell("", 40));
        cells.push_back(cell(x, 0));
        cells.push_back(cell(y, 0));
        rebuild_cells(b, cells);
        std::string diagnostic;
        EXPECT_EQ(check_cell_structure(b, &diagnostic), ordered) << diagnostic;
        EXPECT_EQ(check_cell_structure(b, nullptr), ordered);
      }
    }
  }
}

// The verdict without a diagnostic against the diagnosed check, over random
// damage to valid pages of every layout: pointers descending (cells added in
// key order), ascending, in no order, out of order at a few places; keys of the lengths INTEGER and TEXT
// keys have, overflow references, tombstones; branches with few children
// and with many. Each case changes one to three bytes of the header, the
// pointer array or the cells, moves a pointer onto another cell, copies the
// first four bytes of one cell's key (a branch: its child) onto another's, or
// grows a cell.
TEST(PageLayout, VerdictWithoutDiagnosticAgreesUnderDamage) {
  std::mt19937 rng(6767);
  // Writes the low four bytes of i from the key's end backwards, repeating them in longer keys,
  // then replaces the first byte with 0x40 plus i / 4096. Id 208 at length 2 becomes 0x40 0xd0.
  // The ids used stay below 256, so keys of one length are distinct and sort in id order.
  auto key_of = [&](std::size_t i, std::size_t len) {
    std::string k(len, '\0');
    for (std::size_t j = 0; j < len; ++j) k[len - 1 - j] = static_cast<char>((i >> (8 * (j % 4))) & 0xff);
    k[0] = static_cast<char>(0x40 + i / 4096);
    return k;
  };
  std::vector<std::pair<std::string, PageBody>> pages;
  for (const std::size_t len : {2u, 5u, 9u, 14u}) {
    for (const int order : {0, 1, 2, 3}) {  // keys ascending, descending, shuffled; 3: ascending, some rewritten
      PageBody leaf = Page::init(9, PageType::Leaf, 1);
      std::vector<std::size_t> ids(70);
      // Ids are 1, 4, 7 up to 208. The remainders by 7 and 11 then decide which become overflow
      // references and which tombstones, so each leaf mixes all three value types.
      for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = 3 * i + 1;
      if (order == 1) std::reverse(ids.begin(), ids.end());
      if (order == 2) std::shuffle(ids.begin(), ids.end(), rng);
      for (const std::size_t id : ids) {
        const std::string k = key_of(id, len);
        const std::size_t at = leaf_search(leaf, page_layout_bytes(k)).index;
        if (id % 7 == 0) {
          std::uint8_t ref[8];
          store_le32(ref, 100 + static_cast<std::uint32_t>(id));
          store_le32(ref + 4, 5000);
          ASSERT_TRUE(leaf_insert_at(leaf, at, page_layout_bytes(k), ValueType::Overflow, ByteView(ref, 8)));
        } else {
          const ValueType type = id % 11 == 0 ? ValueType::Tombstone : ValueType::Inline;
          ASSERT_TRUE(leaf_insert_at(leaf, at, page_layout_bytes(k), type, page_layout_bytes(std::string(id % 23, 'v'))));
        }
      }
      if (order == 3) {
        // A longer value moves its cell below the others: pointers out of
        // address order at a few places only.
        for (std::size_t i = 5; i < Page::cell_count(leaf); i += 11) {
          const LeafCell c = leaf_cell_at(leaf, i);
          if (c.value_type != ValueType::Inline) continue;
          // The key gets a string of its own because the replace rewrites the leaf that c was read
          // from. The new 30-byte value is longer than any first one (at most 22 bytes), so the
          // cell cannot be updated in place and has to move.
          const std::string key(c.key.begin(), c.key.end());
          ASSERT_TRUE(leaf_replace_at(leaf, i, page_layout_bytes(key), ValueType::Inline,
                                      page_layout_bytes(std::string(30, 'w'))));
        }
      }
      pages.emplace_back(fmt::format("leaf, keys of {} bytes, order {}", len, order), leaf);
    }
  }
  for (const std::size_t separators : {3u, 40u}) {
    PageBody branch = Page::init(5, PageType::Branch, 1);
    Page::set_link(branch, 1000);
    for (std::size_t i = 0; i < separators; ++i) {
      const std::string key = key_of(i, 4) + std::string(i % 9, 'x');
      // Passing the current right-most child as the left one appends: cell i takes over that child
      // and 2000 + i becomes the new right-most. The children are therefore 1000, 2000, 2001 and
      // so on, all distinct, as the branch check requires.
      ASSERT_TRUE(insert_separator(branch, i, Page::link(branch), page_layout_bytes(key), static_cast<PageId>(2000 + i)));
    }
    pages.emplace_back(fmt::format("branch of {} separators", separators), branch);
  }
  for (const auto& [name, page] : pages) {
    SCOPED_TRACE(name);
    std::string diagnostic;
    ASSERT_TRUE(check_cell_structure(page, &diagnostic)) << diagnostic;
    ASSERT_TRUE(check_cell_structure(page, nullptr));
    const std::size_t n = Page::cell_count(page);
    const std::size_t area = Page::cell_area_start(page);
    std::size_t rejected = 0;
    for (int round = 0; round < 3000; ++round) {
      // Each round begins from the intact page again, so damage never adds up across rounds.
      // Within a round up to three changes do add up, which is why the cases below must cope with
      // pointers that an earlier change has already altered.
      PageBody b = page;
      const int changes = 1 + static_cast<int>(rng() % 3);
      for (int c = 0; c < changes; ++c) {
        const std::size_t where = rng() % 9;
        std::size_t at;
        if (where == 0) {
          at = kPageCellCountOffset + rng() % 8;  // count, area start, free space, link
        } else if (where <= 2) {
          at = kPageHeaderSize + rng() % (kCellPointerSize * n);
        } else if (where == 3 && n > 1) {
          const std::size_t i = rng() % n;
          // Picks a cell other than i: the step is 1 to n - 1 and wraps around. With n = 4 and i =
          // 2 it yields 3, 0 or 1, never 2.
          const std::size_t other = (i + 1 + rng() % (n - 1)) % n;
          const int delta = static_cast<int>(rng() % 9) - 4;
          store_le16(b.data() + kPageHeaderSize + kCellPointerSize * i,
                     static_cast<std::uint16_t>(Page::cell_offset(b, other) + delta));
          continue;
        } else if (where == 4 && n > 1) {
          const bool leaf = Page::page_type(b) == static_cast<std::uint16_t>(PageType::Leaf);
          const std::size_t from = Page::cell_offset(b, rng() % n) + (leaf ? kLeafCellHeaderSize : 0);
          const std::size_t to = Page::cell_offset(b, rng() % n) + (leaf ? kLeafCellHeaderSize : 0);
          // An earlier change may have sent a pointer near or past the end of the body, so both
          // four-byte ranges are checked first. They can also overlap each other, which memmove
          // allows and memcpy does not.
          if (from + 4 <= kPageBodySize && to + 4 <= kPageBodySize) std::memmove(b.data() + to, b.data() + from, 4);
          continue;
        } else if (where == 5 && n > 0) {
          // A cell grown by a few bytes, the free space kept in step: into
          // its neighbour or not, depending on the holes.
          const bool leaf = Page::page_type(b) == static_cast<std::uint16_t>(PageType::Leaf);
          const std::size_t p = Page::cell_offset(b, rng() % n);
          const std::uint16_t by = static_cast<std::uint16_t>(1 + rng() % 6);
          if (p + kLeafCellHeaderSize > kPageBodySize) continue;  // a pointer damaged before
          if (leaf) {
            store_le32(b.data() + p + 2, load_le32(b.data() + p + 2) + by);
          } else {
            // A branch cell starts with a four-byte child id, so its two-byte key length is at
            // offset 4. Growing a branch cell means lengthening its key, as it has no value.
            store_le16(b.data() + p + 4, static_cast<std::uint16_t>(load_le16(b.data() + p + 4) + by));
          }
          store_le16(b.data() + kPageFreeSpaceOffset, static_cast<std::uint16_t>(Page::free_space(b) - by));
          continue;
        } else {
          at = area + rng() % (kPageBodySize - area);
        }
        const std::uint8_t old = b[at];
        // Half of the changes write a random byte and half move the old one by a single step.
        // Small steps hit the limits that a check gets wrong by one, which random bytes would
        // rarely reach.
        b[at] = rng() % 2 ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(old + (rng() % 2 ? 1 : -1));
      }
      diagnostic.clear();
      const bool diagnosed = check_cell_structure(b, &diagnostic);
      ASSERT_EQ(check_cell_structure(b, nullptr), diagnosed) << "round " << round << ": " << diagnostic;
      // A rejection must always leave a message and a pass must leave none, so callers may treat
      // the text as equivalent to the verdict. The string is cleared before every round for that
      // reason.
      ASSERT_EQ(diagnosed, diagnostic.empty());
      rejected += !diagnosed;
    }
    // Both verdicts have to occur for every page. If all rounds passed or all failed, the
    // comparison above would hold even for a check that ignored its input.
    EXPECT_GT(rejected, 0u);
    EXPECT_LT(rejected, 3000u);
  }
}

TEST(PageLayout, BranchChildrenMustBeValidDistinctAndForeign) {
  struct Case {
    std::uint32_t right_most;
    const char* diagnostic;
  };
  const Case cases[] = {
      {12, "ok"},
      {kNoPage, "branch child 2 is invalid"},
      {5, "branch child 2 points back to page page:5"},
      {10, "branch child duplicates page page:10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.diagnostic);
    PageBody body = sample_branch();
    // The right-most child is kept in the page link and not in a cell, so with two cells it is
    // child number 2. The sample already holds 10 and 11, which makes 10 a duplicate, and 5 is the
    // branch's own id.
    Page::set_link(body, c.right_most);
    EXPECT_EQ(branch_diagnostic(body), c.diagnostic);
    EXPECT_EQ(checked_decode(body, 5).ok(), std::string(c.diagnostic) == "ok");
  }
  EXPECT_EQ(branch_diagnostic(leaf_with(1, {})), "checked branch decode received page type 2");
  EXPECT_EQ(leaf_diagnostic(sample_branch()), "checked leaf decode received page type 1");
}

// The index returned is the number of separators at or below the key, and that is also the
// position of the child to descend into. "g" itself gives 1, so a separator is the smallest key of
// the subtree on its right. Index 2 equals the cell count and selects the right-most child.
TEST(PageLayout, BranchSearchSendsEqualKeysRight) {
  const PageBody body = sample_branch();
  struct Case {
    const char* key;
    std::size_t index;
    PageId child;
  };
  const Case cases[] = {
      {"", 0, 10}, {"a", 0, 10}, {"g", 1, 11}, {"gz", 1, 11}, {"p", 2, 12}, {"z", 2, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const std::size_t i = branch_search(body, page_layout_bytes(c.key));
    EXPECT_EQ(i, c.index);
    EXPECT_EQ(branch_child_at(body, i), c.child);
  }
  auto decoded = BranchNode::decode(body);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_EQ(text((*decoded)[1].key), "p");
  EXPECT_EQ((*decoded)[1].child, 11u);
}

TEST(PageLayout, InsertSeparatorSetsTheFollowingChild) {
  // Inserted last: the right-most child becomes R.
  PageBody body = sample_branch();
  ASSERT_TRUE(insert_separator(body, 2, 12, page_layout_bytes("t"), 13));
  EXPECT_EQ(branch_child_at(body, 2), 12u);
  EXPECT_EQ(Page::link(body), 13u);
  // Inserted before an existing cell: the former cell i (now i + 1) gets R.
  body = sample_branch();
  // Splitting child 10 at "c" gives cells (10, "c"), (20, "g") and (11, "p") with 12 still on the
  // right. The new page 20 must land in the cell after the new one, or keys from "c" up to "g"
  // would lead to the wrong child.
  ASSERT_TRUE(insert_separator(body, 0, 10, page_layout_bytes("c"), 20));
  EXPECT_EQ(text(branch_cell_at(body, 0).key), "c");
  EXPECT_EQ(branch_child_at(body, 0), 10u);
  EXPECT_EQ(branch_child_at(body, 1), 20u);
  EXPECT_EQ(text(branch_cell_at(body, 1).key), "g");
  EXPECT_EQ(Page::link(body), 12u);
  EXPECT_TRUE(checked_decode(body, 5).ok());
  EXPECT_EQ(branch_cell_new(7, page_layout_bytes("ab")), (std::vector<std::uint8_t>{7, 0, 0, 0, 2, 0, 'a', 'b'}));
}

TEST(PageLayout, InsertSeparatorRefusesAFullBranchAndCompactsHoles) {
  PageBody body = Page::init(1, PageType::Branch, 1);
  Page::set_link(body, 2);
  std::string key(100, 'k');
  std::size_t n = 0;
  PageId next = 3;
  for (;; ++n) {
    key[0] = static_cast<char>(n / 26 + 'a');
    key[1] = static_cast<char>(n % 26 + 'a');
    if (!insert_separator(body, n, Page::link(body), page_layout_bytes(key), next)) break;
    ++next;
  }
  // A cell is 4 + 2 + 100 = 106 bytes, and with its pointer it takes 108. The empty page's 8096
  // bytes hold 74 of them (7992 bytes), so the loop ends with 104 bytes left, too few for another.
  EXPECT_LT(Page::free_space(body), 108);
  EXPECT_TRUE(checked_decode(body, 1).ok());
  // Removing a middle cell leaves a hole that only compaction can reuse.
  const std::string removed = text(branch_cell_at(body, 3).key);
  delete_cell_at(body, 3);
  ASSERT_EQ(Page::contiguous_gap(body), Page::free_space(body) - 108);
  // After the removal, index 3 is the former cell 4. Its child becomes the left child of the
  // separator put back, and that cell then points to 1000, so the children stay distinct and the
  // count returns to n.
  ASSERT_TRUE(insert_separator(body, 3, branch_child_at(body, 3), page_layout_bytes(removed), 1000));
  EXPECT_EQ(Page::cell_count(body), n);
  EXPECT_EQ(text(branch_cell_at(body, 3).key), removed);
}

TEST(PageLayout, LeafInsertFitsExactlyAtFreeSpacePlusPointer) {
  // Fill a leaf, punch a hole, then aim a cell at exactly the free space.
  for (const bool with_hole : {false, true}) {
    SCOPED_TRACE(with_hole ? "after a hole" : "contiguous");
    PageBody body = Page::init(2, PageType::Leaf, 1);
    const std::string value(500, 'v');
    // Each cell takes 7 + 1 + 500 bytes plus a pointer, 510 in all, so 14 of them leave 8096 -
    // 7140 = 956 bytes free. Deleting one raises that to 1466, but the freed bytes are not next to
    // the gap, so an exact fit has to compact first.
    for (char c = 'a'; c < 'a' + 14; ++c)
      ASSERT_TRUE(insert_append_direct(body, page_layout_bytes(std::string(1, c)), ValueType::Inline, page_layout_bytes(value)));
    if (with_hole) delete_cell_at(body, 5);
    const std::size_t free = Page::free_space(body);
    const std::string key = "zz";
    for (const std::size_t size : {free - 1, free - 2}) {  // s = free - 1 is one byte too many
      PageBody page = body;
      // The fixed part of a leaf cell is 7 bytes, so the value gets what remains. Without the
      // hole, size 954 means a 945-byte value, and 954 plus the 2-byte pointer uses exactly the
      // 956 free bytes; size 955 must be refused.
      const std::string v(size - 7 - key.size(), 'x');
      const bool fits = size + 2 <= free;
      EXPECT_EQ(leaf_insert_at(page, Page::cell_count(page), page_layout_bytes(key), ValueType::Inline, page_layout_bytes(v)), fits);
      if (fits) {
        EXPECT_EQ(Page::free_space(page), 0);
        EXPECT_TRUE(checked_decode(page, 2).ok());
        // Compaction kept every cell at its index.
        for (std::size_t i = 0; i + 1 < Page::cell_count(page); ++i) {
          EXPECT_EQ(leaf_cell_at(page, i).key.size(), 1u);
        }
        EXPECT_EQ(text(leaf_cell_at(page, Page::cell_count(page) - 1).key), key);
      }
    }
  }
}

TEST(PageLayout, LeafReplaceAndCellAccess) {
  PageBody body = leaf_with(3, {{"a", "111"}, {"b", "222"}, {"c", "333"}});
  const auto start = Page::cell_area_start(body);
  const auto free = Page::free_space(body);
  // The new value has the same length, so it is written over the old one: the cell area start and
  // the free space stay put while the type changes to tombstone.
  ASSERT_TRUE(leaf_replace_at(body, 1, page_layout_bytes("b"), ValueType::Tombstone, page_layout_bytes("xyz")));
  EXPECT_EQ(Page::cell_area_start(body), start);
  EXPECT_EQ(Page::free_space(body), free);
  EXPECT_EQ(leaf_cell_at(body, 1).value_type, ValueType::Tombstone);
  EXPECT_EQ(text(leaf_cell_at(body, 1).value), "xyz");
  // Another length: delete and insert at the same index.
  ASSERT_TRUE(leaf_replace_at(body, 1, page_layout_bytes("b"), ValueType::Inline, page_layout_bytes("longer value")));
  EXPECT_EQ(text(leaf_cell_at(body, 1).value), "longer value");
  // The value grows from 3 to 12 bytes, and the pointer given up by the delete is used again by
  // the insert, so the net cost is the 9 extra value bytes.
  EXPECT_EQ(Page::free_space(body), free - 9);
  EXPECT_TRUE(checked_decode(body, 3).ok());
  // Updating in place works only for a value of the same length. Cell 0 holds three bytes, so a
  // one-byte value is refused and the caller has to go through delete and insert.
  EXPECT_FALSE(leaf_update_in_place(body, 0, ValueType::Inline, page_layout_bytes("1")));

  // A value type byte above 2 reads as inline.
  body[Page::cell_offset(body, 2) + 7] = 7;
  EXPECT_EQ(leaf_cell_at(body, 2).value_type, ValueType::Inline);

  EXPECT_EQ(leaf_cell_bytes(body, 0), leaf_cell_new(page_layout_bytes("a"), ValueType::Inline, page_layout_bytes("111")));
  EXPECT_EQ(leaf_cell_new(page_layout_bytes("k"), ValueType::Overflow, page_layout_bytes("vv")),
            (std::vector<std::uint8_t>{1, 0, 2, 0, 0, 0, 'k', 1, 'v', 'v'}));
}

// Runs the same random operations on a leaf and on a std::map, which keeps its keys in the same
// order. The 300 possible keys with values of up to 39 bytes can need more room than a page has,
// so refused inserts are part of what is checked. Every successful or refused write is followed by
// a full structure check.
TEST(PageLayout, LeafOperationsMatchAnOrderedMap) {
  std::mt19937 rng(1234);
  PageBody body = Page::init(8, PageType::Leaf, 1);
  std::map<std::string, std::string> model;
  for (int step = 0; step < 4000; ++step) {
    const std::string key = fmt::format("k{}", rng() % 300);
    const std::string value(rng() % 40, static_cast<char>('a' + rng() % 26));
    const auto at = leaf_search(body, page_layout_bytes(key));
    EXPECT_EQ(at.found, model.count(key) == 1);
    // The index must be the key's rank whether or not it was found, because the operations below
    // use it as the place to insert.
    EXPECT_EQ(at.index, static_cast<std::size_t>(std::distance(model.begin(), model.lower_bound(key))));
    // Has no initial value because the delete case leaves through continue; the other three cases
    // all assign it before it is read.
    bool ok;
    switch (rng() % 4) {
      case 0:
        if (at.found) {
          delete_cell_at(body, at.index);
          model.erase(key);
        }
        continue;
      case 1:  // a hint that is usually wrong
        // The hint runs from 0 to the cell count plus 1, so it may be far off or past the end, and
        // the key must still land in its sorted place. Adding 2 also keeps the modulus above zero
        // on an empty page.
        ok = leaf_insert_ordered(body, rng() % (Page::cell_count(body) + 2), page_layout_bytes(key), ValueType::Inline,
                                 page_layout_bytes(value));
        break;
      case 2:
        ok = at.found ? leaf_replace_at(body, at.index, page_layout_bytes(key), ValueType::Inline, page_layout_bytes(value))
                      : leaf_insert_at(body, at.index, page_layout_bytes(key), ValueType::Inline, page_layout_bytes(value));
        break;
      default: ok = leaf_upsert(body, page_layout_bytes(key), ValueType::Inline, page_layout_bytes(value)); break;
    }
    if (ok) {
      model[key] = value;
    } else {
      model.erase(key);  // a replace that could not re-insert has dropped the old cell
      if (leaf_search(body, page_layout_bytes(key)).found) FAIL() << "failed insert left the key behind";
    }
    ASSERT_TRUE(checked_decode(body, 8).ok()) << leaf_diagnostic(body);
  }
  auto decoded = LeafNode::decode(body);
  ASSERT_TRUE(decoded.ok());
  ASSERT_EQ(decoded->size(), model.size());
  std::size_t i = 0;
  for (const auto& [k, v] : model) {
    EXPECT_EQ(text((*decoded)[i].key), k);
    EXPECT_EQ(text((*decoded)[i].value), v);
    ++i;
  }
  // Repacking and rebuilding keep order and accounting.
  const auto free = Page::free_space(body);
  compact_cells(body);
  EXPECT_EQ(Page::free_space(body), free);
  // Compaction leaves no holes, so all the free space lies between the pointers and the cells. The
  // cell area then starts exactly at the header, plus two bytes per cell, plus the free space.
  EXPECT_EQ(Page::cell_area_start(body), kPageHeaderSize + 2 * model.size() + free);
  std::vector<std::vector<std::uint8_t>> cells;
  for (std::size_t j = 0; j < Page::cell_count(body); ++j) cells.push_back(leaf_cell_bytes(body, j));
  PageBody rebuilt = Page::init(8, PageType::Leaf, 1);
  rebuild_cells(rebuilt, cells);
  const std::size_t ptr_end = kPageHeaderSize + 2 * model.size();
  const std::size_t start = Page::cell_area_start(body);
  // Rebuilding from the cells in index order must place them just as compaction does, so the
  // pointers and the cell area match byte for byte. The first 24 bytes and the gap between
  // pointers and cells are left out of the comparison.
  EXPECT_TRUE(std::equal(rebuilt.begin() + 24, rebuilt.begin() + ptr_end, body.begin() + 24));
  EXPECT_TRUE(std::equal(rebuilt.begin() + start, rebuilt.end(), body.begin() + start));
}

// The leaf search places its first probes by a key's rank between the
// leaf's keys: whatever the keys' spread, its answer must be bisection's.
// Each shape fills a leaf, then every stored key, every gap between two
// and both ends are looked up against the sorted model.
TEST(PageLayout, LeafSearchAgreesWithLowerBoundOnEveryKeyShape) {
  std::mt19937_64 rng(77);
  // Big-endian bytes make plain byte order equal numeric order, provided the width is the same for
  // both numbers.
  auto be = [](std::uint64_t v, std::size_t width) {
    std::string s(width, '\0');
    for (std::size_t i = width; i-- > 0; v >>= 8) s[i] = static_cast<char>(v & 0xff);
    return s;
  };
  // An INTEGER key as the SQL layer lays it out: tag, byte count, the bytes.
  auto int_key = [&](std::uint64_t v) {
    std::size_t width = 1;
    while (width < 8 && (v >> (8 * width)) != 0) ++width;
    // The width comes before the digits, so a number needing fewer bytes sorts lower whatever its
    // first digit. 1000 is 0x03e8 and becomes 03 02 03 e8. In the shape that crosses a width, 254
    // takes one byte and 257 takes two.
    return std::string("\x03", 1) + static_cast<char>(width) + be(v, width);
  };
  const std::vector<std::pair<std::string, std::function<std::string(std::size_t)>>> shapes = {
      {"dense integers", [&](std::size_t i) { return int_key(1000 + i); }},
      {"integers crossing a width", [&](std::size_t i) { return int_key(200 + 3 * i); }},
      {"sparse integers", [&](std::size_t) { return int_key(rng() % 1'000'000'000); }},
      {"clustered", [&](std::size_t i) { return int_key(i < 150 ? i : (1ull << 40) + i); }},
      {"prefix past eight bytes", [&](std::size_t) { return "common-prefix-" + be(rng() % 5000, 4); }},
      {"keys that prefix others", [&](std::size_t) { return std::string(1 + rng() % 12, 'a'); }},
      {"random bytes", [&](std::size_t) { return be(rng(), 1 + rng() % 8); }},
      {"empty key among others", [&](std::size_t i) { return i == 0 ? std::string() : be(rng() % 90, 2); }},
  };
  for (const auto& [name, make] : shapes) {
    for (std::size_t count : {1u, 15u, 16u, 17u, 40u, 400u}) {
      PageBody body = Page::init(9, PageType::Leaf, 1);
      std::vector<std::string> model;
      for (std::size_t i = 0; i < count; ++i) {
        const std::string key = make(i);
        // A full leaf simply ends the filling. Keys with the 14-byte prefix take 28 bytes each
        // with their pointer, so about 289 of them fit and the count of 400 is not reached for
        // that shape.
        if (!leaf_upsert(body, page_layout_bytes(key), ValueType::Inline, page_layout_bytes("v"))) break;
        model.push_back(key);
      }
      std::sort(model.begin(), model.end());
      // Several shapes produce the same key more than once, and an upsert keeps a single cell for
      // it. The model has to drop its repeats too before the sizes can be compared.
      model.erase(std::unique(model.begin(), model.end()), model.end());
      ASSERT_EQ(Page::cell_count(body), model.size()) << name;
      std::vector<std::string> probes = model;
      for (const std::string& k : model) {
        // For each stored key these try its closest neighbours: the key with a zero byte added is
        // the smallest string above it, and dropping or lowering the last byte gives one below. A
        // last byte of 0 is not lowered, as it would wrap round to 255.
        probes.push_back(k + '\0');
        if (!k.empty()) probes.push_back(k.substr(0, k.size() - 1));
        if (!k.empty() && static_cast<std::uint8_t>(k.back()) > 0)
          probes.push_back(k.substr(0, k.size() - 1) + static_cast<char>(k.back() - 1));
      }
      probes.push_back(std::string());
      probes.push_back(std::string(20, '\xff'));
      for (const std::string& probe : probes) {
        const auto it = std::lower_bound(model.begin(), model.end(), probe);
        const LeafSearch at = leaf_search(body, page_layout_bytes(probe));
        ASSERT_EQ(at.index, static_cast<std::size_t>(it - model.begin())) << name << " " << count;
        ASSERT_EQ(at.found, it != model.end() && *it == probe) << name << " " << count;
        // Separators from a descent place the first probe instead: tight
        // ones, loose ones, ones open on a side, and ones a damaged tree
        // could hand over (not bounding the leaf) change only the probes.
        const std::string mid = model[model.size() / 2];
        const std::string past_mid = mid + '\0';
        const std::string top = model.back() + '\0';
        const std::vector<std::pair<std::string, KeyBracket>> brackets = {
            {"tight", {page_layout_bytes(model.front()), page_layout_bytes(top), true, true}},
            {"loose", {ByteView(), page_layout_bytes(probes.back()), true, true}},
            {"open low", {ByteView(), page_layout_bytes(top), false, true}},
            {"open high", {page_layout_bytes(model.front()), ByteView(), true, false}},
            {"not bounding", {page_layout_bytes(mid), page_layout_bytes(past_mid), true, true}},
            {"reversed", {page_layout_bytes(top), page_layout_bytes(model.front()), true, true}},
        };
        for (const auto& [bracket_name, bracket] : brackets) {
          const LeafSearch placed = leaf_search(body, page_layout_bytes(probe), bracket);
          ASSERT_EQ(placed.index, at.index) << name << " " << count << " " << bracket_name;
          ASSERT_EQ(placed.found, at.found) << name << " " << count << " " << bracket_name;
        }
      }
      // A branch holding the same keys as separators sends each probe to
      // the child after every separator at or below it.
      PageBody branch = Page::init(10, PageType::Branch, 1);
      // A separator cell has 6 fixed bytes against 7 plus a one-byte value in the leaf, so
      // whatever fitted the leaf also fits here and each insert can be asserted.
      Page::set_link(branch, 1);
      for (std::size_t i = 0; i < model.size(); ++i)
        ASSERT_TRUE(insert_separator(branch, i, Page::link(branch), page_layout_bytes(model[i]), static_cast<PageId>(i + 2)));
      for (const std::string& probe : probes) {
        // The branch is compared with upper_bound where the leaf used lower_bound, because an
        // equal separator sends the key to the child after it.
        const auto it = std::upper_bound(model.begin(), model.end(), probe);
        ASSERT_EQ(branch_search(branch, page_layout_bytes(probe)), static_cast<std::size_t>(it - model.begin()))
            << name << " " << count << " " << probe.size();
      }
    }
  }
}

// Against keys out of order (a page the structure checks do not reject for
// it) the search may answer wrongly but must stay inside the page.
TEST(PageLayout, LeafSearchStaysInBoundsOnKeysOutOfOrder) {
  PageBody body = Page::init(9, PageType::Leaf, 1);
  for (int i = 0; i < 60; ++i) {
    const std::string key = fmt::format("{:04}", i);
    // Each key is added at the end without a search, which is enough as the numbers are padded to
    // four digits and therefore ascend.
    ASSERT_TRUE(leaf_insert_at(body, Page::cell_count(body), page_layout_bytes(key), ValueType::Inline, page_layout_bytes("v")));
  }
  // Reverse the pointer array: the keys now descend.
  const std::size_t n = Page::cell_count(body);
  for (std::size_t i = 0; i < n / 2; ++i) {
    // Pointers are two bytes wide and are swapped one byte at a time, the low ones here and the
    // high ones on the next line. The cells themselves do not move, so the layout stays valid and
    // only the key order is reversed.
    std::swap(body[kPageHeaderSize + 2 * i], body[kPageHeaderSize + 2 * (n - 1 - i)]);
    std::swap(body[kPageHeaderSize + 2 * i + 1], body[kPageHeaderSize + 2 * (n - 1 - i) + 1]);
  }
  const KeyBracket bracket{page_layout_bytes("0000"), page_layout_bytes("0060"), true, true};
  for (const char* key : {"", "0000", "0030", "0059", "0100", "~"}) {
    // Only the range of the index is asserted. The value n is allowed, since it means past the
    // last cell, so callers must compare it with the cell count before reading a cell there.
    EXPECT_LE(leaf_search(body, page_layout_bytes(key)).index, n) << key;
    EXPECT_LE(leaf_search(body, page_layout_bytes(key), bracket).index, n) << key;
  }
}

TEST(PageLayout, OverflowData) {
  PageBody body = Page::init(6, PageType::Overflow, 1);
  EXPECT_TRUE(overflow_data(body).empty());
  const std::string data(kOverflowMaxData, 'd');
  // Fills the page to its limit and sets the link to the next page afterwards. Reading both back
  // shows that a full page of data and the link do not overwrite each other.
  overflow_set_data(body, page_layout_bytes(data));
  Page::set_link(body, 7);
  EXPECT_EQ(text(overflow_data(body)), data);
  EXPECT_EQ(Page::link(body), 7u);
  // A stored count above the limit comes back unchanged from overflow_count, but overflow_data
  // cuts its view to kOverflowMaxData. That keeps a damaged count from producing a view that runs
  // past the page.
  store_le32(body.data() + kOverflowCountOffset, 9000);
  EXPECT_EQ(overflow_count(body), 9000u);
  EXPECT_EQ(overflow_data(body).size(), kOverflowMaxData);
}

}  // namespace
}  // namespace viduvurar::storage
