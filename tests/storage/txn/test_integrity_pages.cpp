/*
 * Feeds hand-made pages, cells and page ids to the building blocks of the integrity walk and
 * checks their answers directly, without running a whole check. The helpers lay out a valid leaf
 * or branch body with the page code, and a test then patches single fields to break one rule at a
 * time. The cell checks return a reason string, or null together with a list of decoded cells; the
 * key check takes such cells and adds findings to its context. The visited-page bitmap and the
 * Merkle digests of leaves and branches are tested on their own, the digests against input bytes
 * written out by hand.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "storage/io/memory_io.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/support/engine.hpp"
#include "storage/txn/integrity_pages.hpp"
#include "storage/txn/integrity_walk.hpp"
#include "storage/txn/merkle.hpp"

namespace viduvurar::testing_support {
namespace {

// The result refers to the caller's characters, so the string behind it has to outlive any cell or
// range built from it.
ByteView key(std::string_view s) { return bytes_of(s); }

// A leaf with the given (key, value) cells, laid out by the page code.
PageBody leaf_with(const std::vector<std::pair<std::string, std::string>>& cells) {
  PageBody body = Page::init(5, PageType::Leaf, 1);
  for (std::size_t i = 0; i < cells.size(); ++i) {
    // Inserting at index i appends, so the pointers keep the order of the argument. EXPECT is used
    // because a gtest ASSERT returns void and cannot appear in a function that returns a value.
    EXPECT_TRUE(
        leaf_insert_at(PageSpan(body), i, key(cells[i].first), ValueType::Inline, key(cells[i].second)));
  }
  return body;
}

// Each pair is a child and its key. The right-most child has no key and goes into the page link
// instead of a cell, so two pairs give three children but a cell count of 2.
PageBody branch_with(const std::vector<std::pair<PageId, std::string>>& cells, PageId right) {
  PageBody body = Page::init(6, PageType::Branch, 1);
  std::vector<std::vector<std::uint8_t>> raw;
  for (const auto& [child, k] : cells) raw.push_back(branch_cell_new(child, key(k)));
  rebuild_cells(PageSpan(body), raw);
  Page::set_link(PageSpan(body), right);
  return body;
}

// These write little-endian values straight into the body, past the page code that would keep the
// header fields consistent. That is how a case breaks one field and leaves the others as they
// were.
void set16(PageBody& b, std::size_t at, std::uint16_t v) { store_le16(b.data() + at, v); }
void set32(PageBody& b, std::size_t at, std::uint32_t v) { store_le32(b.data() + at, v); }
// Reads the offset through pointer slot 0, so call it before a patch changes that slot.
std::size_t cell0(const PageBody& b) { return Page::cell_offset(ConstPageSpan(b), 0); }

// One body and the verdict it must get. The body comes from a function, so each case patches a
// fresh page of its own.
struct CellCase {
  const char* name;
  bool branch;
  std::function<PageBody()> make;
  const char* reason;  // null: accepted
  std::size_t cells;   // cells returned when accepted
};

TEST(IntegrityPageChecks, CellStructureCases) {
  // The offsets follow from a 64-byte header, where the pointer array starts, and an 8160-byte
  // body filled with cells from its end. A leaf cell is a 6-byte header, the key, a type byte and
  // the value, so "a" with "1" takes 9 bytes and starts at 8151. The order of the checks matters
  // too, since a body may break several rules and only one reason is returned.
  const std::vector<CellCase> cases = {
      {"fresh empty leaf", false, [] { return Page::init(1, PageType::Leaf, 1); }, nullptr, 0},
      {"two touching cells", false,
       [] {
         return leaf_with({{"a", "1"}, {"b", "22"}});
       },
       nullptr, 2},
      {"type byte is the body's last byte", false,
       [] {
         return leaf_with({{std::string(300, 'k'), ""}});
       },
       nullptr, 1},
      {"4049 pointers", false,
       [] {
         PageBody b = Page::init(1, PageType::Leaf, 1);
         // 64 + 2 * 4049 = 8162 runs past the 8160-byte body.
         set16(b, kPageCellCountOffset, 4049);
         return b;
       },
       "cell pointer array exceeds the page body", 0},
      {"4048 pointers leave no room for cells", false,
       [] {
         PageBody b = Page::init(1, PageType::Leaf, 1);
         // 64 + 2 * 4048 = 8160 fits exactly, so the array check passes and it is the pointers
         // that get rejected.
         set16(b, kPageCellCountOffset, 4048);
         return b;
       },
       "cell offset lies outside the cell area", 0},
      {"cell area start below the pointer array", false,
       [] {
         PageBody b = leaf_with({{"a", "1"}, {"b", "2"}});
         // Two pointers end at 64 + 4 = 68, so 67 is the largest start that still overlaps them.
         set16(b, kPageCellAreaStartOffset, 67);
         return b;
       },
       "cell area start overlaps the cell pointer array", 0},
      {"cell area start past the body", false,
       [] {
         PageBody b = Page::init(1, PageType::Leaf, 1);
         set16(b, kPageCellAreaStartOffset, 8161);
         return b;
       },
       "cell area start overlaps the cell pointer array", 0},
      {"pointer below the cell area", false,
       [] {
         PageBody b = leaf_with({{"a", "1"}});
         set16(b, kPageHeaderSize, static_cast<std::uint16_t>(Page::cell_area_start(ConstPageSpan(b)) - 1));
         return b;
       },
       "cell offset lies outside the cell area", 0},
      {"pointer 8159 passes the pointer check, not the cell check", false,
       [] {
         PageBody b = leaf_with({{"a", "1"}});
         // The offset itself is inside the body, but the 6-byte header would end at 8165.
         set16(b, kPageHeaderSize, 8159);
         return b;
       },
       "leaf cell header exceeds the page body", 0},
      {"leaf key past the body", false,
       [] {
         PageBody b = leaf_with({{"a", "1"}});
         set16(b, cell0(b), 60);
         return b;
       },
       "leaf cell key exceeds the page body", 0},
      {"leaf value past the body", false,
       [] {
         PageBody b = leaf_with({{"a", "1"}});
         // The value length sits after the two-byte key length. The cell ends exactly at the
         // body's end, so raising the length from 1 to 2 goes one byte too far, to 8161.
         set32(b, cell0(b) + 2, 2);
         return b;
       },
       "leaf cell value exceeds the page body", 0},
      {"leaf value type 3", false,
       [] {
         PageBody b = leaf_with({{"a", "1"}});
         // The type byte follows the header and the one-byte key, hence the + 1.
         b[cell0(b) + kLeafCellHeaderSize + 1] = 3;
         return b;
       },
       "leaf cell value type is invalid", 0},
      {"two pointers to one cell", false,
       [] {
         PageBody b = leaf_with({{"a", "1"}, {"b", "2"}});
         // Both cells have the same size, so the sum of live cell bytes stays right and only a
         // comparison of their positions reveals the problem.
         set16(b, kPageHeaderSize + 2, static_cast<std::uint16_t>(cell0(b)));
         return b;
       },
       "leaf cells overlap", 0},
      {"free space one short", false,
       [] {
         PageBody b = leaf_with({{"a", "1"}, {"b", "2"}});
         set16(b, kPageFreeSpaceOffset, static_cast<std::uint16_t>(Page::free_space(ConstPageSpan(b)) - 1));
         return b;
       },
       "free-space accounting does not match live cells", 0},
      {"valid branch", true,
       [] {
         return branch_with({{2, "m"}, {3, "t"}}, 4);
       },
       nullptr, 2},
      {"branch header past the body", true,
       [] {
         PageBody b = branch_with({{2, "m"}}, 4);
         // A branch cell header is 6 bytes, a four-byte child and a two-byte key length, so 8155 +
         // 6 = 8161 is one byte too far.
         set16(b, kPageHeaderSize, 8155);
         return b;
       },
       "branch cell header exceeds the page body", 0},
      {"branch key past the body", true,
       [] {
         PageBody b = branch_with({{2, "m"}}, 4);
         set16(b, cell0(b) + 4, 9);
         return b;
       },
       "branch cell key exceeds the page body", 0},
      {"branch cells overlap", true,
       [] {
         PageBody b = branch_with({{2, "m"}, {3, "t"}}, 4);
         set16(b, kPageHeaderSize + 2, static_cast<std::uint16_t>(cell0(b)));
         return b;
       },
       "branch cells overlap", 0},
  };
  // The scratch and result vectors are shared by all cases on purpose: the one-cell leaf runs
  // after a two-cell leaf, so a check that kept old cells would return 3 instead of 1.
  CellCheckScratch scratch;
  std::vector<CheckedLeafCell> leaves;
  std::vector<CheckedBranchCell> branches;
  for (const CellCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PageBody body = c.make();
    const char* reason = c.branch ? check_branch_cells(ConstPageSpan(body), scratch, branches)
                                  : check_leaf_cells(ConstPageSpan(body), scratch, leaves);
    if (c.reason == nullptr) {
      // The reason is streamed only when the expectation fails, and then it is not null.
      EXPECT_EQ(reason, nullptr) << reason;
      EXPECT_EQ(c.branch ? branches.size() : leaves.size(), c.cells);
    } else {
      // Stops the whole test at a body that was wrongly accepted, since there is no reason text
      // left to compare.
      ASSERT_NE(reason, nullptr);
      EXPECT_STREQ(reason, c.reason);
    }
  }
}

TEST(IntegrityPageChecks, CheckedCellsExposeKeysValuesAndChildren) {
  CellCheckScratch scratch;
  std::vector<CheckedLeafCell> leaves;
  // The second cell has an empty value, so it shows that a zero length is decoded as a cell like
  // the others and does not end the list.
  const PageBody leaf = leaf_with({{"a", "xy"}, {"bc", ""}});
  ASSERT_EQ(check_leaf_cells(ConstPageSpan(leaf), scratch, leaves), nullptr);
  ASSERT_EQ(leaves.size(), 2u);
  EXPECT_EQ(as_text(leaves[0].key), "a");
  EXPECT_EQ(as_text(leaves[0].value), "xy");
  EXPECT_EQ(as_text(leaves[1].key), "bc");
  // leaf_with writes its cells as Inline, which is stored as type 0.
  EXPECT_EQ(leaves[1].value_type, 0);

  std::vector<CheckedBranchCell> branches;
  const PageBody branch = branch_with({{7, "k"}, {9, "q"}}, 11);
  ASSERT_EQ(check_branch_cells(ConstPageSpan(branch), scratch, branches), nullptr);
  // The right-most child, 11, is not among the cells; a caller has to take it from the page link.
  ASSERT_EQ(branches.size(), 2u);
  EXPECT_EQ(branches[0].child, 7u);
  EXPECT_EQ(as_text(branches[1].key), "q");
}

TEST(IntegrityPageChecks, KeyOrderAndRange) {
  MemoryPageIo io;
  TestKeys keys;
  const PageMacState mac = hmac_sha256_start_u32(keys.mac, kDefaultMacDomain);
  std::vector<IntegrityFinding> findings;
  std::uint64_t pages = 0;
  // The context reports into the findings vector declared above, which is why the loop can read
  // the results there and has to clear it for each case.
  IntegrityContext ctx(io, PageKeys{keys.dek, mac}, nullptr, findings, pages, 1, 100, false, false);

  // A missing bound means that side is open, as at the outer edges of a tree.
  struct KeyCase {
    std::vector<std::string> keys;
    std::optional<std::string> lower, upper;
    std::vector<std::string> expected;
  };
  // Keys must rise strictly, so a repeated key is out of order, while "a" before "ab" is fine
  // because a prefix sorts first. The range includes its lower bound and excludes its upper one:
  // with c and f, the key c passes and f is reported. In the last case both keys are in range, so
  // only their order is reported.
  const std::vector<KeyCase> cases = {
      {{"a", "b", "c"}, std::nullopt, std::nullopt, {}},
      {{"b", "a"}, std::nullopt, std::nullopt, {"page:3 has keys out of order at index 1"}},
      {{"a", "a"}, std::nullopt, std::nullopt, {"page:3 has keys out of order at index 1"}},
      {{"a", "ab"}, std::nullopt, std::nullopt, {}},
      {{"a", "c", "f"},
       "c",
       "f",
       {"page:3 has a key outside its parent range at index 0",
        "page:3 has a key outside its parent range at index 2"}},
      {{"d", "c"}, "c", "f", {"page:3 has keys out of order at index 1"}},
  };
  for (const KeyCase& c : cases) {
    findings.clear();
    std::vector<CheckedLeafCell> cells;
    for (const std::string& k : c.keys) cells.push_back({key(k), 0, ByteView()});
    const ByteView lower = c.lower ? key(*c.lower) : ByteView();
    const ByteView upper = c.upper ? key(*c.upper) : ByteView();
    // KeyRange holds pointers, so the two local views must live until the call returns. A null
    // pointer means no bound, which differs from a bound that is an empty key.
    const bool clean =
        check_cell_keys(ctx, 3, cells, KeyRange{c.lower ? &lower : nullptr, c.upper ? &upper : nullptr});
    std::vector<std::string> got;
    for (const IntegrityFinding& f : findings) got.push_back(f.message());
    EXPECT_EQ(got, c.expected) << c.keys.size();
    // The return value has to agree with the findings: true exactly when the case expects none.
    EXPECT_EQ(clean, c.expected.empty());
  }
}

TEST(IntegrityPageChecks, VisitedBitmapReportsRepeatsAndAllocatesLazily) {
  // Covers ids 0 to 2^24 - 1. A chunk of 8192 bytes holds 65536 bits, so page 5 falls in chunk 0
  // and the last page in chunk 255; a full bitmap would take 2 MiB.
  PageBitmap seen(1u << 24);
  EXPECT_EQ(seen.allocated_bytes(), 0u);
  // The result is the state before the call, so the first visit gives false and a repeat gives
  // true.
  EXPECT_FALSE(seen.test_and_set(5));
  EXPECT_TRUE(seen.test_and_set(5));
  EXPECT_FALSE(seen.test_and_set((1u << 24) - 1));
  EXPECT_TRUE(seen.contains(5));
  EXPECT_FALSE(seen.contains(6));
  EXPECT_FALSE(seen.contains(1u << 24));  // at the limit: never present
  EXPECT_FALSE(seen.contains(kNoPage));
  // Two pages far apart cost two chunks of 8 KiB, not a bitmap of the whole range.
  EXPECT_EQ(seen.allocated_bytes(), 2u * 8192u);
}

// The leaf and branch digests, built by hand from their documented input
// (plain BLAKE3, first 28 bytes): per cell the key length (u16), the key,
// the value type, then the value length (u32) and value, or for an overflow
// reference its declared length (u32) and the chain's payload digest; a
// branch hashes its children's digests in order.
TEST(IntegrityPageChecks, LeafAndBranchDigestsFromTheirDocumentedInput) {
  const std::vector<std::uint8_t> ref = {5, 0, 0, 0, 0x28, 0x23, 0, 0};  // page 5, 9000 bytes
  // One cell for each of the types 0, 2 and 1, so that the inline, the empty and the overflow form
  // all enter a single digest.
  const std::vector<CheckedLeafCell> cells = {
      {key("ab"), 0, key("xyz")},
      {key("c"), 2, ByteView()},
      {key("d"), 1, ByteView(ref.data(), ref.size())},
  };
  MerkleDigest payload;
  payload.fill(0x11);
  const std::vector<std::uint8_t> input = [&] {
    // The first cell takes 12 bytes and the other two 8 each, before the 28-byte payload digest.
    // The last cell contributes its length 0x2328 = 9000 but not its page number 5, so the digest
    // does not depend on where the chain is stored.
    std::vector<std::uint8_t> in = {2,   0, 'a', 'b', 0, 3, 0, 0, 0,   'x', 'y',  'z',  1, 0,
                                    'c', 2, 0,   0,   0, 0, 1, 0, 'd', 1,   0x28, 0x23, 0, 0};
    in.insert(in.end(), payload.begin(), payload.end());
    return in;
  }();
  const auto first28 = [](std::span<const std::uint8_t> bytes) {
    Blake3 h;
    h.update(bytes);
    const auto full = h.finalize();
    MerkleDigest d;
    // BLAKE3 gives 32 bytes by default; the size of the destination cuts them to 28.
    std::copy_n(full.begin(), d.size(), d.begin());
    return d;
  };
  const MerkleDigest leaf = first28(input);
  // Holds one entry per overflow reference, not per cell: the single entry belongs to the third
  // cell.
  const std::vector<OverflowDigest> overflow = {payload};
  EXPECT_EQ(checked_leaf_digest(cells, overflow), leaf);

  // No digest without a usable payload digest for every reference.
  EXPECT_EQ(checked_leaf_digest(cells, std::vector<OverflowDigest>{std::nullopt}), std::nullopt);
  // The three refusals differ: an unknown payload digest, a list shorter than the references, and
  // an all-zero digest, which counts as absent.
  EXPECT_EQ(checked_leaf_digest(cells, std::vector<OverflowDigest>{}), std::nullopt);
  EXPECT_EQ(checked_leaf_digest(cells, std::vector<OverflowDigest>{MerkleDigest{}}), std::nullopt);

  MerkleDigest other;
  other.fill(0x22);
  BranchDigest branch;
  // Children are added from left to right. Swapping the two calls would hash other bytes and no
  // longer match the concatenation below.
  branch.add(leaf);
  branch.add(other);
  std::vector<std::uint8_t> children(leaf.begin(), leaf.end());
  children.insert(children.end(), other.begin(), other.end());
  EXPECT_EQ(branch.finish(), first28(children));
}

}  // namespace
}  // namespace viduvurar::testing_support
