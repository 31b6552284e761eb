/*
 * Damages database files in one precise way at a time and checks that the integrity check reports
 * the findings that follow from it. Each case in the table gets a new fixture, changes pages,
 * slots or reads through it, and returns the findings it expects, built from ids, counts and
 * digests taken from that same file. The loop at the end runs the check and compares. Within a
 * case, order matters: a value that the damage would change or hide has to be read first. Separate
 * tests ahead of the table cover undamaged files and files altered while closed.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage/crypto/hex.hpp"
#include "storage/txn/integrity_support.hpp"
#include "storage/txn/merkle.hpp"
#include "storage/txn/overflow.hpp"

namespace viduvurar::testing_support {
namespace {

using Finding = std::pair<std::string, std::string>;
using storage::testing::hex;

std::string page(PageId id) { return fmt::format("page:{}", id); }
// Eight hex digits with leading zeros, so 0xBEEF becomes 0x0000beef, as in the messages.
std::string hash_text(std::uint32_t h) { return fmt::format("0x{:08x}", h); }

// The digest the page itself stores, as opposed to one recomputed from its contents.
MerkleDigest digest_at(const PageBody& body) { return stored_digest(ConstPageSpan(body)); }

// The payload digest of `payload` as a chain of `declared` bytes, spelled
// out from the format (context, 4-byte length, data) rather than through the
// engine's hasher, so a fault in the engine's seeding shows here.
MerkleDigest payload_digest(std::uint32_t declared, std::string_view payload) {
  Blake3 h = Blake3::derive_key(kOverflowDigestContext);
  std::uint8_t len[4];
  // The declared length is hashed and not payload.size(), because a case may pair a length with
  // data that does not match it, such as a chain of which no page was read.
  store_le32(len, declared);
  h.update(std::span<const std::uint8_t>(len, 4));
  h.update(payload);
  return finish_payload_digest(h);
}

// Slot entries are found by the hash of the table name. When there is no match the failure is
// recorded and 0 returned, so the caller still gets a number while the test already counts as
// failed.
std::size_t slot_entry_index(const CommitSlot& s, std::string_view name) {
  const std::uint32_t h = named_table_hash(name);
  for (std::size_t i = 0; i < s.named_tables.size(); ++i) {
    if (s.named_tables[i].name_hash == h) return i;
  }
  ADD_FAILURE() << "no slot entry for " << name;
  return 0;
}

// ---------------------------------------------------------------------------
// Clean files
// ---------------------------------------------------------------------------

TEST(IntegrityCheck, FreshFileIsClean) {
  TempDir dir;
  TestDb db = TestDb::file(dir / "fresh.db");
  const IntegrityReport report = take(db.m().integrity_check());
  EXPECT_TRUE(report.ok()) << describe(report);
  // A new file holds just its empty root leaf, and its two identical slots are walked once.
  EXPECT_EQ(report.pages_checked, 1u);
  EXPECT_EQ(report.error_count(), 0u);
  EXPECT_EQ(report.tampered_count(), 0u);
}

// After a commit the slots differ and both are walked, so pages shared by
// the two commits are counted once per slot; identical slots are walked once.
TEST(IntegrityCheck, CountsPagesOncePerDistinctSlot) {
  DamageFixture fx;
  const IntegrityReport mirrored = fx.check();
  ASSERT_TRUE(mirrored.ok()) << describe(mirrored);

  {
    // One small insert is enough to make the slots differ while they go on sharing nearly all
    // their pages.
    WriteTxn w = take(fx.db().m().begin_write());
    ASSERT_OK(w.insert("beta", bytes_of("zz"), bytes_of("tail")));
    ASSERT_OK(w.commit());
  }
  // Walking two slots that share nearly all pages comes close to doubling the count; the bound of
  // one and a half leaves some room. If the first check saw 20 pages, this one must see more than
  // 30.
  const IntegrityReport both = fx.check();
  ASSERT_TRUE(both.ok()) << describe(both);
  // The new commit copies beta's leaf, the catalog leaf and the chain's head page.
  EXPECT_GT(both.pages_checked, mirrored.pages_checked + mirrored.pages_checked / 2);

  // Equal slots must bring the count down again although the pages themselves stay in the file, so
  // the number follows the distinct slots walked.
  fx.surgeon().mirror_slots();
  const IntegrityReport once = fx.check();
  ASSERT_TRUE(once.ok()) << describe(once);
  EXPECT_LT(once.pages_checked, both.pages_checked);
}

// ---------------------------------------------------------------------------
// Tampering with a closed file
// ---------------------------------------------------------------------------

TEST(IntegrityCheck, FlippedCiphertextByteOfPageZero) {
  TempDir dir;
  TestDb db = TestDb::file(dir / "t.db");
  // The bytes are changed while the database is closed, then it is opened again, so the check
  // meets them as it would in a file altered from outside.
  db.close();
  FileSurgeon(db).flip_frame_byte(0, kFrameBodyOffset + 100);
  ASSERT_OK(db.reopen());
  const IntegrityReport report = take(db.m().integrity_check());
  EXPECT_EQ(findings_of(report),
            (std::vector<Finding>{
                {"page_tampered", "page:0 failed its authentication tag; contents were altered"}}));
  EXPECT_EQ(report.tampered_count(), 1u);
  // A tampering finding counts in both totals. The page that failed is not counted as checked,
  // hence the zero below.
  EXPECT_EQ(report.error_count(), 1u);
  EXPECT_EQ(report.pages_checked, 0u);
}

TEST(IntegrityCheck, FlippedByteOfCommitSlotOne) {
  TempDir dir;
  TestDb db = TestDb::file(dir / "t.db");
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    ASSERT_OK(w.insert("t", bytes_of("k"), bytes_of("v")));
    ASSERT_OK(w.commit());
  }
  db.close();
  FileSurgeon surgeon(db);
  // The commit above went to slot 1, so the damage hits the newest state and slot 0 still holds
  // the new file's commit, transaction 1.
  ASSERT_EQ(surgeon.active_slot(), 1u);
  // The entry count is covered by both the slot's checksum and its authentication tag, so a single
  // flipped byte gives two findings.
  surgeon.flip_file_byte(commit_slot_offset(1) + kSlotEntryCountOffset);
  ASSERT_OK(db.reopen());
  EXPECT_EQ(db.m().active_slot(), 0u);  // opened from the other slot
  EXPECT_EQ(db.m().committed_state().txn_id, 1u);

  const IntegrityReport report = take(db.m().integrity_check());
  EXPECT_EQ(findings_of(report),
            (std::vector<Finding>{
                {"commit_slot_checksum_mismatch",
                 "commit slot 1 failed its checksum; its write was torn or altered"},
                {"commit_slot_mac_mismatch",
                 "commit slot 1 failed its authentication tag; its contents were altered"},
            }));
  EXPECT_EQ(report.tampered_count(), 2u);
  EXPECT_EQ(report.pages_checked, 1u);  // slot 0's state, still walked
}

// ---------------------------------------------------------------------------
// Every kind of finding from a damaged file
// ---------------------------------------------------------------------------

struct Expected {
  // Given in the order the check reports them. An empty list with `exact` left true demands a
  // report without findings.
  std::vector<Finding> findings;
  bool exact = true;  // otherwise these must appear in this order, among others
};

// `damage` alters the fixture's file and also works out what the check must say, since the page
// ids and row counts in the messages are known only once the fixture exists.
struct DamageCase {
  const char* name;
  std::function<Expected(DamageFixture&)> damage;
};

// The finding that follows when part of alpha cannot be walked: the slot still records kAlphaRows,
// while the tree yields fewer. If a lost leaf held 30 rows, `counted` is kAlphaRows minus 30.
Finding alpha_count(std::uint64_t counted) {
  return {"named_table_entry_count_mismatch",
          fmt::format("named table `alpha` (hash {}) records {} entries but its tree holds {}",
                      hash_text(named_table_hash("alpha")), DamageFixture::kAlphaRows, counted)};
}

// Rows held by leaf `i` of alpha.
std::uint64_t alpha_leaf_rows(DamageFixture& fx, std::size_t i) {
  // Each cell of a leaf is one row. Call this before damaging the leaf, since a leaf that no
  // longer reads cannot tell how many rows it held.
  return Page::cell_count(ConstPageSpan(fx.surgeon().read(fx.alpha().leaves[i])));
}

// Sets the page and/or freed_at of entry `index` of a pending-free chain page.
void set_pending_entry(PageSpan b, std::size_t index, std::optional<PageId> listed,
                       std::optional<std::uint64_t> at) {
  // Entries lie one after another from kPendingFreeEntriesOffset. Each begins with a 4-byte page
  // id, followed at byte 4 by the 8-byte id of the transaction that freed it, both little-endian.
  // A nullopt leaves that half as it was, so a case can spoil one without the other.
  std::uint8_t* e = b.data() + kPendingFreeEntriesOffset + kPendingFreeEntrySize * index;
  if (listed) store_le32(e, *listed);
  if (at) store_le64(e + 4, *at);
}
// Looks only in the head page of the chain, so `index` must be below the number of entries that
// page holds.
PageId pending_entry(DamageFixture& fx, std::size_t index) {
  const PageBody b = fx.surgeon().read(fx.slot().pending_free_head);
  return load_le32(b.data() + kPendingFreeEntriesOffset + kPendingFreeEntrySize * index);
}

// Makes the chain's head list `listed` first and continue at the page its
// second entry lists (a freed tree page); returns that page.
PageId link_chain_to_freed_page(DamageFixture& fx, PageId listed) {
  const PageId head = fx.slot().pending_free_head;
  // Entry 1 is read but not changed. The freed page therefore stays listed as free while it also
  // becomes a chain page, and the last case of the table expects a finding for just that.
  const PageId freed = pending_entry(fx, 1);
  fx.surgeon().edit(head, [&](PageSpan b) {
    set_pending_entry(b, 0, listed, std::nullopt);
    Page::set_link(b, freed);
  });
  return freed;
}

// The overflow reference of a beta cell, writable in place.
std::uint8_t* reference_of(PageSpan b, std::size_t cell) {
  // leaf_cell_at gives a read-only view, and the cast is allowed because the bytes belong to the
  // writable page `b`. An overflow reference holds the first page id at byte 0 and the length at
  // byte 4. The catalog cases use the same helper to reach a table descriptor, with the root at
  // byte 0 and the depth at byte 12.
  return const_cast<std::uint8_t*>(leaf_cell_at(b, cell).value.data());
}

// Rewrites the inactive slot from a copy of the active one; returns its index.
unsigned rewrite_other_slot(DamageFixture& fx, const std::function<void(CommitSlot&, EncodedSlot&)>& edit) {
  CommitSlot s = fx.slot();
  // `edit` gets the decoded slot and its encoded bytes, but only the bytes are written. An edit to
  // the slot has to encode it again, and one that needs a valid tag has to seal it first.
  EncodedSlot bytes = encode_slot(s);
  edit(s, bytes);
  // One minus the index turns 0 into 1 and 1 into 0. The active slot stays as it was, so the file
  // still opens from it.
  const unsigned other = 1 - fx.surgeon().active_slot();
  fx.surgeon().write_slot_bytes(other, bytes);
  return other;
}

// Cases are grouped by the part of the file they damage. Their functions capture nothing and reach
// the file only through the fixture passed in, so the table can be built before any fixture
// exists.
std::vector<DamageCase> damage_cases() {
  return {
      // --- commit slots -------------------------------------------------------
      {"legacy slot on a file that requires V1",
       [](DamageFixture& fx) {
         // The slot is encoded again because the bytes handed in still describe the V1 format. One
         // finding is expected: the slot's cleared tag is not reported as well.
         const unsigned other = rewrite_other_slot(fx, [](CommitSlot& s, EncodedSlot& bytes) {
           s.slot_format = SlotFormat::Legacy;
           s.tag.fill(0);
           bytes = encode_slot(s);
         });
         return Expected{
             {{"commit_slot_downgrade",
               fmt::format("commit slot {} uses the legacy format after V1 became mandatory", other)}}};
       }},
      {"unknown slot format marker",
       [](DamageFixture& fx) {
         // The marker is patched into the encoded bytes, as 0x1234 is no format that could be set
         // on the slot. A slot whose format is unknown gets this finding and no other.
         const unsigned other = rewrite_other_slot(fx, [](CommitSlot&, EncodedSlot& bytes) {
           store_le16(bytes.data() + kSlotFormatMarkerOffset, 0x1234);
         });
         return Expected{{{"commit_slot_unknown_format",
                           fmt::format("commit slot {} has an unrecognized format marker", other)}}};
       }},
      {"unknown Merkle scheme",
       [](DamageFixture& fx) {
         // Other cases here use scheme 0 and new files carry scheme 1; 5 is neither, and the slot
         // is again reported once.
         const unsigned other = rewrite_other_slot(fx, [](CommitSlot&, EncodedSlot& bytes) {
           store_le16(bytes.data() + kSlotMerkleSchemeOffset, 5);
         });
         return Expected{{{"commit_slot_unknown_merkle_scheme",
                           fmt::format("commit slot {} has an unrecognized Merkle-scheme marker", other)}}};
       }},
      {"total pages differ from the high-water mark",
       [](DamageFixture& fx) {
         const std::uint32_t hwm = fx.slot().high_water_mark;
         // Only the total moves and the mark stays, so a file with a mark of 40 now claims 41
         // pages.
         fx.surgeon().edit_slot([](CommitSlot& s) { s.total_pages += 1; });
         // Reported for each slot; the identical inactive one is not walked again.
         const Finding f{
             "page_count_metadata_mismatch",
             fmt::format("commit slot records total_pages {}, but high_water_mark is {}", hwm + 1, hwm)};
         return Expected{{f, f}};
       }},
      {"slot entry count",
       [](DamageFixture& fx) {
         // The tree still holds kDefaultRows rows, so the two numbers in the message differ by
         // exactly five.
         fx.surgeon().edit_slot([](CommitSlot& s) { s.entry_count += 5; });
         return Expected{{{"entry_count_mismatch",
                           fmt::format("the commit slot records {} entries but the tree holds {}",
                                       DamageFixture::kDefaultRows + 5, DamageFixture::kDefaultRows)}}};
       }},
      {"slot Merkle root",
       [](DamageFixture& fx) {
         const MerkleDigest real = fx.slot().merkle_root;
         MerkleDigest forged = real;
         // Flipping one bit of the real root makes a digest that is sure to differ. The pages keep
         // their correct digests, so the slot alone disagrees.
         forged[0] ^= 0x80;
         fx.surgeon().edit_slot([&](CommitSlot& s) { s.merkle_root = forged; });
         return Expected{
             {{"slot_merkle_root_mismatch",
               fmt::format("commit slot stores Merkle root {}, but the default tree recomputes to {}",
                           hex(forged), hex(real))}}};
       }},
      {"slot records a shallower default tree",
       [](DamageFixture& fx) {
         // All leaves lie below the recorded depth of 1, yet a tree gives one finding and not one
         // for each leaf. The shape is needed to name the leaf that is reported.
         const TreeShape shape = tree_shape(fx.surgeon(), fx.slot().root);
         fx.surgeon().edit_slot([](CommitSlot& s) { s.tree_depth = 1; });
         // The deepest leaf reported is the first one the walk meets: the right-most.
         return Expected{{{"tree_depth_mismatch",
                           fmt::format("tree at {} records walk capacity 1, but {} requires depth 2",
                                       page(fx.slot().root), page(shape.leaves.back()))}}};
       }},
      {"slot entries repeat a hash",
       [](DamageFixture& fx) {
         const std::size_t a = slot_entry_index(fx.slot(), "alpha");
         // The copy is appended, so its index is the old size: with entries 0 and 1 present it
         // becomes entry 2.
         const std::size_t n = fx.slot().named_tables.size();
         fx.surgeon().edit_slot([&](CommitSlot& s) {
           NamedTableEntry copy = s.named_tables[a];
           // Root 0 and depth 0 keep the copy from locating a tree. Left as it was, it would lead
           // to alpha's pages a second time and add findings that have nothing to do with the
           // repeated hash.
           copy.root = 0;
           copy.depth = 0;
           s.named_tables.push_back(copy);
         });
         return Expected{{{"duplicate_named_table_slot_hash",
                           fmt::format("named-table slot entries {} and {} repeat hash {}", a, n,
                                       hash_text(named_table_hash("alpha")))}}};
       }},
      {"slot entry count of a named table",
       [](DamageFixture& fx) {
         const std::size_t a = slot_entry_index(fx.slot(), "alpha");
         // raw_count carries a flag beside the count, so adding one raises the count and leaves
         // the entry otherwise as it was.
         fx.surgeon().edit_slot([&](CommitSlot& s) { s.named_tables[a].raw_count += 1; });
         return Expected{
             {{"named_table_entry_count_mismatch",
               fmt::format("named table `alpha` (hash {}) records {} entries but its tree holds {}",
                           hash_text(named_table_hash("alpha")), DamageFixture::kAlphaRows + 1,
                           DamageFixture::kAlphaRows)}}};
       }},
      {"slot entry without a catalog name",
       [](DamageFixture& fx) {
         const std::size_t a = slot_entry_index(fx.slot(), "alpha");
         // Only the hash changes; the entry keeps alpha's root, depth and count. The second walk
         // stops at the root page it finds already visited, which is why the stray tree is said to
         // hold 0 entries.
         fx.surgeon().edit_slot([&](CommitSlot& s) { s.named_tables[a].name_hash = 0xBEEF; });
         // alpha is walked from its catalog record; the stray entry reaches its root again.
         return Expected{
             {{"duplicate_page_ref", page(fx.alpha_root()) + " is reachable by more than one path"},
              {"named_table_entry_count_mismatch",
               fmt::format("named table with no catalog name (hash 0x0000beef) records {} entries but "
                           "its tree holds 0",
                           DamageFixture::kAlphaRows)}}};
       }},
      {"a never-written slot is left alone",
       [](DamageFixture& fx) {
         // Walking it would report its entry count; a slot of txn 0 gets no finding and no walk.
         rewrite_other_slot(fx, [&](CommitSlot& s, EncodedSlot& bytes) {
           s.txn_id = 0;
           s.entry_count += 5;
           // The slot is sealed again after both changes and so carries a valid tag. The absence
           // of findings is then due to transaction id 0 and not to a slot refused for its tag.
           seal_slot(s, fx.db().keys().mac.span());
           bytes = encode_slot(s);
         });
         return Expected{};
       }},
      {"named table recorded shallower than its tree",
       [](DamageFixture& fx) {
         const std::size_t a = slot_entry_index(fx.slot(), "alpha");
         // The catalog record still has the right depth. The finding shows that for a table
         // located by its slot entry, the depth comes from that entry.
         fx.surgeon().edit_slot([&](CommitSlot& s) { s.named_tables[a].depth = 1; });
         return Expected{{{"tree_depth_mismatch",
                           fmt::format("tree at {} records walk capacity 1, but {} requires depth 2",
                                       page(fx.alpha_root()), page(fx.alpha().leaves.back()))}}};
       }},

      // --- reading pages --------------------------------------------------------
      {"tampered leaf",
       [](DamageFixture& fx) {
         const PageId leaf = fx.alpha().leaves[2];
         // Counted before the flip, since the damaged leaf can no longer be read. Its rows are
         // then missing from the walk. No digest finding is expected for the parent, although one
         // of its children could not be read.
         const std::uint64_t rows = alpha_leaf_rows(fx, 2);
         fx.surgeon().flip_frame_byte(leaf, kFrameBodyOffset + 4000);
         return Expected{
             {{"page_tampered", page(leaf) + " failed its authentication tag; contents were altered"},
              alpha_count(DamageFixture::kAlphaRows - rows)}};
       }},
      {"leaf changed without its checksum",
       [](DamageFixture& fx) {
         const PageId leaf = fx.alpha().leaves[1];
         const std::uint64_t rows = alpha_leaf_rows(fx, 1);
         // The last argument stops the surgeon from renewing the page checksum, which it does in
         // the other edits. The page is still stored with a valid authentication tag, so the
         // checksum is what fails.
         fx.surgeon().edit(
             leaf, [](PageSpan b) { b[kPageBodySize - 3] ^= 0x20; }, false);
         return Expected{{{"checksum_mismatch",
                           page(leaf) + " failed its checksum; contents were altered or a write was torn"},
                          alpha_count(DamageFixture::kAlphaRows - rows)}};
       }},
      {"unreadable page",
       [](DamageFixture& fx) {
         const PageId leaf = fx.alpha().leaves[0];
         const std::uint64_t rows = alpha_leaf_rows(fx, 0);
         // Nothing changes in the file: the hook fails the read itself. It stays installed after
         // this function returns and so captures the leaf id by value. Matching the frame offset
         // lets reads of other pages through.
         fx.db().io().fail = [leaf](IoOp op, std::uint64_t offset) -> std::optional<StorageError> {
           if (op == IoOp::ReadPage && offset == page_frame_offset(leaf)) return injected_io_error();
           return std::nullopt;
         };
         return Expected{
             {{"page_read_failed", page(leaf) + " could not be read: I/O error: injected failure"},
              alpha_count(DamageFixture::kAlphaRows - rows)}};
       }},
      {"page embeds another id",
       [](DamageFixture& fx) {
         const PageId leaf = fx.alpha().leaves[3];
         // The page is reported but still walked, so there is no count finding. Nor is there a
         // digest finding: the embedded id is not part of what the Merkle digest covers.
         fx.surgeon().edit(leaf, [&](PageSpan b) { Page::set_page_id(b, leaf + 1000); });
         return Expected{{{"page_id_mismatch", fmt::format("physical {} embeds the different id {}",
                                                           page(leaf), page(leaf + 1000))}}};
       }},
      {"page from a future transaction",
       [](DamageFixture& fx) {
         const PageId leaf = fx.alpha().leaves[3];
         const std::uint64_t txn = fx.slot().txn_id;
         // Five past the commit, so under commit 3 the leaf would claim transaction 8. As with the
         // wrong id, the leaf is still walked and its rows are counted.
         fx.surgeon().edit(leaf, [&](PageSpan b) { Page::set_txn_id(b, txn + 5); });
         return Expected{
             {{"page_transaction_out_of_bounds",
               fmt::format("{} belongs to future txn:{}, beyond commit txn:{}", page(leaf), txn + 5, txn)}}};
       }},

      // --- tree structure ---------------------------------------------------------
      {"branch child beyond the high-water mark",
       [](DamageFixture& fx) {
         const std::uint32_t hwm = fx.slot().high_water_mark;
         // The link field of a branch holds its right child, which is the last leaf, so
         // overwriting the link loses that leaf's rows.
         const std::uint64_t rows = alpha_leaf_rows(fx, fx.alpha().leaves.size() - 1);
         // Page ids run from 0 to the mark minus one. With a mark of 50 the link names page 57,
         // which must be refused without being read.
         fx.surgeon().edit(fx.alpha_root(), [&](PageSpan b) { Page::set_link(b, hwm + 7); });
         return Expected{
             {{"reachable_page_out_of_bounds",
               fmt::format("reachable {} lies beyond commit high-water mark {}", page(hwm + 7), hwm)},
              alpha_count(DamageFixture::kAlphaRows - rows)}};
       }},
      {"branch without a right child",
       [](DamageFixture& fx) {
         const std::uint64_t rows = alpha_leaf_rows(fx, fx.alpha().leaves.size() - 1);
         // kNoPage is treated as a missing child and makes the branch malformed; it is not
         // reported as an id beyond the mark.
         fx.surgeon().edit(fx.alpha_root(), [&](PageSpan b) { Page::set_link(b, kNoPage); });
         // Its digest now covers the cells' children only.
         return Expected{
             {{"malformed_page", page(fx.alpha_root()) +
                                     " has malformed cell metadata: branch right-child reference is invalid"},
              {"page_merkle_mismatch", ""},
              alpha_count(DamageFixture::kAlphaRows - rows)}};
       }},
      {"two branch cells name one child",
       [](DamageFixture& fx) {
         const TreeShape shape = fx.alpha();
         const std::uint64_t rows = alpha_leaf_rows(fx, 1);
         // Cell 1 also names leaf 2: the later cell is walked first, so cell 1 meets the repeat.
         fx.surgeon().edit(fx.alpha_root(), [&](PageSpan b) {
           // A branch cell starts with its child's page id, so writing at the cell's offset
           // redirects it and leaves its key alone. Leaf 1 is then reached by no path: its rows
           // are the ones missing, and the lost page itself draws no finding.
           store_le32(b.data() + Page::cell_offset(ConstPageSpan(b), 1), shape.leaves[2]);
         });
         return Expected{
             {{"duplicate_page_ref", page(shape.leaves[2]) + " is reachable by more than one path"},
              alpha_count(DamageFixture::kAlphaRows - rows)}};
       }},
      {"free-space field off by one",
       [](DamageFixture& fx) {
         const PageId leaf = fx.alpha().leaves[4];
         const std::uint64_t rows = alpha_leaf_rows(fx, 4);
         fx.surgeon().edit(leaf, [](PageSpan b) {
           // One byte of difference is enough. A leaf whose accounting does not add up is turned
           // away whole, so all its rows drop out of the count, unlike the leaf with a wrong id.
           store_le16(b.data() + kPageFreeSpaceOffset, static_cast<std::uint16_t>(Page::free_space(b) - 1));
         });
         return Expected{
             {{"malformed_page",
               page(leaf) + " has malformed cell metadata: free-space accounting does not match live cells"},
              alpha_count(DamageFixture::kAlphaRows - rows)}};
       }},
      {"keys out of order",
       [](DamageFixture& fx) {
         const PageId leaf = fx.alpha().leaves[2];
         fx.surgeon().edit(leaf, [](PageSpan b) {
           // The cell pointers follow the page header, two bytes each. Swapping the first two
           // reverses keys 0 and 1 without moving a cell, so index 1 is where a key is first found
           // below the one before it. The first pointer is saved here because the next line
           // overwrites it.
           const std::uint16_t p0 = Page::cell_offset(b, 0);
           store_le16(b.data() + kPageHeaderSize, Page::cell_offset(b, 1));
           store_le16(b.data() + kPageHeaderSize + 2, p0);
         });
         return Expected{{{"key_order_violation", page(leaf) + " has keys out of order at index 1"},
                          {"page_merkle_mismatch", ""}},
                         false};
       }},
      {"key outside its parent's range",
       [](DamageFixture& fx) {
         const PageId leaf = fx.alpha().leaves[0];
         const std::size_t last = alpha_leaf_rows(fx, 0) - 1;
         // The key's first byte comes right after the cell header. 0xFF lifts the leaf's last key
         // past the range its parent allows, and because it was the last key, the order inside the
         // leaf is kept.
         fx.surgeon().edit(leaf,
                           [&](PageSpan b) { b[Page::cell_offset(b, last) + kLeafCellHeaderSize] = 0xFF; });
         return Expected{
             {{"key_range_violation",
               fmt::format("{} has a key outside its parent range at index {}", page(leaf), last)}},
             false};
       }},
      {"leaf of the wrong type",
       [](DamageFixture& fx) {
         const PageId leaf = fx.alpha().leaves[5];
         const std::uint64_t rows = alpha_leaf_rows(fx, 5);
         // The rest of the page is still a proper leaf. The type alone makes the walk turn away,
         // and the leaf's rows are lost to the count.
         fx.surgeon().edit(leaf, [](PageSpan b) { store_le16(b.data() + kPageTypeOffset, 4); });
         return Expected{{{"invalid_page_type", page(leaf) + " is not a Leaf or Branch page"},
                          alpha_count(DamageFixture::kAlphaRows - rows)}};
       }},

      // --- Merkle digests --------------------------------------------------------------
      {"leaf stores a wrong digest",
       [](DamageFixture& fx) {
         const PageId leaf = tree_shape(fx.surgeon(), fx.slot().root).leaves[1];
         // The digest field is not part of what it covers, so after the forgery the contents still
         // recompute to this value, read while it was in place.
         const MerkleDigest real = digest_at(fx.surgeon().read(leaf));
         MerkleDigest forged;
         forged.fill(0xAB);
         fx.surgeon().edit(leaf, [&](PageSpan b) {
           std::copy(forged.begin(), forged.end(), b.begin() + kPageMerkleOffset);
         });
         // Its parent is checked against what the leaf really holds: no finding there.
         return Expected{{{"page_merkle_mismatch",
                           fmt::format("{} stores Merkle hash {}, but its contents recompute to {}",
                                       page(leaf), hex(forged), hex(real))}}};
       }},
      {"changed value under the default tree",
       [](DamageFixture& fx) {
         const TreeShape shape = tree_shape(fx.surgeon(), fx.slot().root);
         // The hand calculation below covers one level: a single branch whose children are all
         // leaves. A deeper default tree would need its inner branches recomputed as well.
         EXPECT_EQ(shape.branches.size(), 1u);
         const PageId leaf = shape.leaves[2];
         const MerkleDigest leaf_stored = digest_at(fx.surgeon().read(leaf));
         // The edit renews checksum and tag, so the changed byte can be told only by the digests,
         // from the leaf up to the slot.
         fx.surgeon().edit(leaf, [](PageSpan b) { b[kPageBodySize - 1] ^= 0x01; });
         const MerkleDigest leaf_now = leaf_digest_standalone(ConstPageSpan(fx.surgeon().read(leaf)));
         // The root's digest is rebuilt from its children in order: the changed leaf gives its new
         // digest and the others the ones they store.
         BranchDigest branch;
         for (PageId child : shape.leaves)
           branch.add(child == leaf ? leaf_now : digest_at(fx.surgeon().read(child)));
         const MerkleDigest root_now = branch.finish();
         const MerkleDigest root_stored = digest_at(fx.surgeon().read(shape.branches[0]));
         // Children before parents, then the slot's root.
         return Expected{
             {{"page_merkle_mismatch",
               fmt::format("{} stores Merkle hash {}, but its contents recompute to {}", page(leaf),
                           hex(leaf_stored), hex(leaf_now))},
              {"page_merkle_mismatch",
               fmt::format("{} stores Merkle hash {}, but its contents recompute to {}",
                           page(shape.branches[0]), hex(root_stored), hex(root_now))},
              {"slot_merkle_root_mismatch",
               fmt::format("commit slot stores Merkle root {}, but the default tree recomputes to {}",
                           hex(fx.slot().merkle_root), hex(root_now))}}};
       }},

      {"a slot without a Merkle root verifies no digest",
       [](DamageFixture& fx) {
         // The same kind of damage gives a finding in the wrong-digest case above. Here the slot's
         // Merkle root is cleared too, and without a recorded root the check compares no page
         // digest, so nothing is reported.
         fx.surgeon().edit(tree_shape(fx.surgeon(), fx.slot().root).leaves[0],
                           [](PageSpan b) { b[kPageMerkleOffset] ^= 0x01; });
         fx.surgeon().edit_slot([](CommitSlot& s) { s.merkle_root.fill(0); });
         return Expected{};
       }},

      // --- overflow chains -------------------------------------------------------------
      {"overflow reference of 40 bytes",
       [](DamageFixture& fx) {
         fx.surgeon().edit(fx.beta_root(), [](PageSpan b) {
           const std::size_t o = Page::cell_offset(b, 0);
           // A cell is its header, the key, one value-type byte and then the value. The key length
           // is the cell's first two bytes, so a 5-byte key puts the type byte 5 bytes past the
           // header. Type 1 makes the 40-byte inline value be read as an overflow reference.
           b[o + kLeafCellHeaderSize + load_le16(b.data() + o)] = 1;
         });
         return Expected{{{"malformed_overflow_reference",
                           page(fx.beta_root()) + " cell 0 stores 40 overflow-reference bytes; exactly 8 "
                                                  "are required"}}};
       }},
      {"overflow length above the maximum",
       [](DamageFixture& fx) {
         const auto ref = fx.beta_overflow()[0];
         // 0x40000001 is 1073741825, one above the maximum. The chain is walked even so, and its
         // true length gives the second finding.
         fx.surgeon().edit(fx.beta_root(),
                           [&](PageSpan b) { store_le32(reference_of(b, ref.cell) + 4, 0x40000001); });
         return Expected{
             {{"overflow_length_out_of_bounds",
               fmt::format("{} cell {} declares an overflow value of 1073741825 bytes; the maximum is "
                           "1073741824",
                           page(fx.beta_root()), ref.cell)},
              {"overflow_chain_length_mismatch",
               fmt::format("overflow chain at {} declares 1073741825 bytes but contains {}", page(ref.first),
                           DamageFixture::kBigValue)}},
             false};
       }},
      {"overflow page declares too many bytes",
       [](DamageFixture& fx) {
         const auto ref = fx.beta_overflow()[1];
         const PageId second = fx.chain(ref.first)[1];
         // 9000 bytes cannot lie in a page with room for 8092. This is the only finding: no length
         // or digest mismatch is reported on top of it for the same chain.
         fx.surgeon().edit(second, [](PageSpan b) { store_le32(b.data() + kOverflowCountOffset, 9000); });
         return Expected{
             {{"overflow_page_data_length_out_of_bounds",
               page(second) + " declares 9000 overflow-data bytes; at most 8092 fit in one page"}}};
       }},
      {"overflow chain too short for its declared length",
       [](DamageFixture& fx) {
         const auto ref = fx.beta_overflow()[2];
         // One byte more than the chain holds. The list is not exact because the declared length
         // also enters the payload digest, so the digest can disagree too.
         fx.surgeon().edit(fx.beta_root(),
                           [&](PageSpan b) { store_le32(reference_of(b, ref.cell) + 4, ref.length + 1); });
         return Expected{{{"overflow_chain_length_mismatch",
                           fmt::format("overflow chain at {} declares {} bytes but contains {}",
                                       page(ref.first), ref.length + 1, ref.length)}},
                         false};
       }},
      {"overflow chain too long for its declared length",
       [](DamageFixture& fx) {
         const auto ref = fx.beta_overflow()[0];
         // 8092 bytes fill exactly one overflow page, so a chain of two pages is one too long. The
         // whole chain is still measured, which gives its full length in the second message.
         fx.surgeon().edit(fx.beta_root(),
                           [&](PageSpan b) { store_le32(reference_of(b, ref.cell) + 4, 8092); });
         return Expected{
             {{"overflow_chain_page_count_out_of_bounds",
               fmt::format("overflow chain at {} uses 2 pages; at most 1 are valid for its declared length",
                           page(ref.first))},
              {"overflow_chain_length_mismatch",
               fmt::format("overflow chain at {} declares 8092 bytes but contains {}", page(ref.first),
                           ref.length)}},
             false};
       }},
      {"overflow reference to page 0",
       [](DamageFixture& fx) {
         const auto ref = fx.beta_overflow()[1];
         // Only the page half of the reference is overwritten. The length stays and therefore
         // appears in the message and goes into the recomputed digest.
         fx.surgeon().edit(fx.beta_root(), [&](PageSpan b) { store_le32(reference_of(b, ref.cell), 0); });
         // No page is read: no bytes, and no stored digest to compare with.
         return Expected{
             {{"overflow_chain_length_mismatch",
               fmt::format("overflow chain at page:0 declares {} bytes but contains 0", ref.length)},
              {"overflow_digest_mismatch",
               fmt::format("overflow chain at page:0 has no payload digest; its payload recomputes to {}",
                           hex(payload_digest(ref.length, "")))}},
             false};
       }},
      {"overflow payload changed",
       [](DamageFixture& fx) {
         const auto ref = fx.beta_overflow()[1];
         const MerkleDigest stored = digest_at(fx.surgeon().read(ref.first));
         // Builds the stored value again; the first argument has to match the one the fixture used
         // for this row. The head page carries the start of the value, so byte 5 of its data is
         // byte 5 here, and flipping both keeps the expected digest in step with the file.
         std::string payload = value_of(3, DamageFixture::kBigValue);
         fx.surgeon().edit(ref.first, [](PageSpan b) { b[kOverflowDataOffset + 5] ^= 0x01; });
         payload[5] ^= 0x01;
         return Expected{
             {{"overflow_digest_mismatch",
               fmt::format("overflow chain at {} stores payload digest {}, but its payload recomputes to {}",
                           page(ref.first), hex(stored), hex(payload_digest(ref.length, payload)))}},
             false};
       }},
      {"overflow head without a payload digest",
       [](DamageFixture& fx) {
         const auto ref = fx.beta_overflow()[1];
         // Read before it is cleared. The payload does not change, so the check must recompute
         // this very digest.
         const MerkleDigest stored = digest_at(fx.surgeon().read(ref.first));
         fx.surgeon().edit(
             ref.first, [](PageSpan b) { std::fill_n(b.begin() + kPageMerkleOffset, kMerkleRootSize, 0); });
         return Expected{
             {{"overflow_digest_mismatch",
               fmt::format("overflow chain at {} has no payload digest; its payload recomputes to {}",
                           page(ref.first), hex(stored))}}};
       }},
      {"legacy scheme accepts a chain without a payload digest",
       [](DamageFixture& fx) {
         const auto ref = fx.beta_overflow()[1];
         fx.surgeon().edit(
             ref.first, [](PageSpan b) { std::fill_n(b.begin() + kPageMerkleOffset, kMerkleRootSize, 0); });
         // The scheme is the only difference from the case above, and it turns a finding into
         // none: under scheme 0 a chain may lack its digest.
         fx.surgeon().edit_slot([](CommitSlot& s) { s.merkle_scheme = 0; });
         return Expected{};
       }},
      {"legacy scheme still compares a stored payload digest",
       [](DamageFixture& fx) {
         const auto ref = fx.beta_overflow()[1];
         // The payload changes while the head keeps its digest. Scheme 0 excuses a missing digest,
         // not a wrong one.
         fx.surgeon().edit(ref.first, [](PageSpan b) { b[kOverflowDataOffset] ^= 0x01; });
         fx.surgeon().edit_slot([](CommitSlot& s) { s.merkle_scheme = 0; });
         return Expected{{{"overflow_digest_mismatch", ""}}};
       }},
      {"two references to one chain",
       [](DamageFixture& fx) {
         const auto refs = fx.beta_overflow();
         // Reference 2 now leads to the chain of reference 0, and the second walk stops at the
         // first page it has already seen. The chain that reference 2 used to name is reached by
         // nothing, and that is not reported.
         fx.surgeon().edit(fx.beta_root(),
                           [&](PageSpan b) { store_le32(reference_of(b, refs[2].cell), refs[0].first); });
         return Expected{
             {{"duplicate_page_ref", page(refs[0].first) + " is reachable by more than one path"}}};
       }},
      {"overflow chain runs into a freed leaf",
       [](DamageFixture& fx) {
         const auto ref = fx.beta_overflow()[0];
         const std::vector<PageId> chain = fx.chain(ref.first);
         const PageId freed = pending_entry(fx, 0);
         // The last page of the chain is linked on to a page that the pending-free list holds.
         // That page has the wrong type for a chain, and being reached at all contradicts its
         // listing, which makes two findings.
         fx.surgeon().edit(chain[1], [&](PageSpan b) { Page::set_link(b, freed); });
         return Expected{
             {{"invalid_page_type", page(freed) + " is not a Overflow page"},
              {"pending_free_entry_still_reachable",
               fmt::format("pending-free page {} is still reachable in the same commit", page(freed))}}};
       }},

      // --- the catalog ----------------------------------------------------------------------
      {"descriptor stored as an overflow reference",
       [](DamageFixture& fx) {
         const PageId catalog = fx.slot().directory_root;
         fx.surgeon().edit(catalog, [](PageSpan b) {
           const std::size_t o = Page::cell_offset(b, 0);
           // The catalog is a leaf keyed by table name, so cell 0 is alpha and cell 1 is beta.
           // Making the type byte 1 spoils alpha's 20-byte descriptor twice over, as an overflow
           // reference and as a descriptor. Alpha's tree is still found through the slot, so its
           // count draws no finding.
           b[o + kLeafCellHeaderSize + load_le16(b.data() + o)] = 1;
         });
         return Expected{
             {{"malformed_overflow_reference",
               page(catalog) + " cell 0 stores 20 overflow-reference bytes; exactly 8 are required"},
              {"malformed_table_descriptor",
               page(catalog) +
                   " uses Overflow with 20 bytes for table descriptor `alpha`; an Inline value of "
                   "exactly 20 bytes is required"}}};
       }},
      {"descriptor with depth zero",
       [](DamageFixture& fx) {
         const PageId catalog = fx.slot().directory_root;
         // Byte 12 of the descriptor is the depth. The root is left valid, so the depth is the
         // first fault met.
         fx.surgeon().edit(catalog, [](PageSpan b) { store_le16(reference_of(b, 1) + 12, 0); });
         return Expected{
             {{"invalid_table_descriptor",
               page(catalog) + " has an invalid descriptor for table `beta`: tree depth is zero"}},
             false};
       }},
      {"descriptor without a root",
       [](DamageFixture& fx) {
         const PageId catalog = fx.slot().directory_root;
         fx.surgeon().edit(catalog, [](PageSpan b) {
           store_le32(reference_of(b, 0), kNoPage);
           store_le16(reference_of(b, 0) + 12, 0);
         });
         // Only the first fault of a descriptor is reported.
         return Expected{
             {{"invalid_table_descriptor",
               page(catalog) + " has an invalid descriptor for table `alpha`: root page is invalid"},
              {"page_merkle_mismatch", ""}}};
       }},
      {"descriptor root beyond the high-water mark",
       [](DamageFixture& fx) {
         const PageId catalog = fx.slot().directory_root;
         const std::uint32_t hwm = fx.slot().high_water_mark;
         fx.surgeon().edit(catalog, [&](PageSpan b) { store_le32(reference_of(b, 1), hwm + 3); });
         return Expected{
             {{"invalid_table_descriptor",
               page(catalog) + " has an invalid descriptor for table `beta`: root page lies beyond the "
                               "commit high-water mark"}},
             false};
       }},
      {"tombstoned catalog entry",
       [](DamageFixture& fx) {
         const PageId catalog = fx.slot().directory_root;
         fx.surgeon().edit(catalog, [](PageSpan b) {
           const std::size_t o = Page::cell_offset(b, 1);
           // Type 2 marks the cell as deleted while the name and the descriptor bytes stay where
           // they were.
           b[o + kLeafCellHeaderSize + load_le16(b.data() + o)] = 2;
         });
         // Skipped without a finding; beta is still walked from its slot entry. Only the
         // catalog leaf's own digest tells.
         return Expected{{{"page_merkle_mismatch", ""}}};
       }},
      {"catalog page of the wrong type",
       [](DamageFixture& fx) {
         const PageId catalog = fx.slot().directory_root;
         fx.surgeon().edit(catalog, [](PageSpan b) { store_le16(b.data() + kPageTypeOffset, 3); });
         // The slot's entries still name both tables, so both are walked.
         return Expected{{{"invalid_page_type", page(catalog) + " is not a Leaf or Branch (catalog) page"}}};
       }},

      // --- the pending-free chain -----------------------------------------------------------
      {"chain head beyond the high-water mark",
       [](DamageFixture& fx) {
         const std::uint32_t hwm = fx.slot().high_water_mark;
         // The slot is what names the head, so the slot is edited and no page is. The chain cannot
         // be entered, and none of its entries is looked at.
         fx.surgeon().edit_slot([&](CommitSlot& s) { s.pending_free_head = hwm + 2; });
         return Expected{{{"pending_free_page_out_of_bounds",
                           fmt::format("pending-free chain page {} lies beyond high-water mark {}",
                                       page(hwm + 2), hwm)}}};
       }},
      {"chain page of the wrong type",
       [](DamageFixture& fx) {
         const PageId head = fx.slot().pending_free_head;
         // The walk ends at the head, so its entries are not examined and give no findings of
         // their own.
         fx.surgeon().edit(head, [](PageSpan b) { store_le16(b.data() + kPageTypeOffset, 2); });
         return Expected{{{"invalid_page_type", page(head) + " is not a PendingFree page"}}};
       }},
      {"chain page with 675 entries",
       [](DamageFixture& fx) {
         const PageId head = fx.slot().pending_free_head;
         // One more than a page can hold. The count is refused as a whole, so the entries that do
         // exist are not reported on either.
         fx.surgeon().edit(head, [](PageSpan b) { store_le32(b.data() + kPendingFreeCountOffset, 675); });
         return Expected{
             {{"pending_free_entry_count_out_of_bounds",
               page(head) + " records 675 pending-free entries, but at most 674 fit in one page"}}};
       }},
      {"entry beyond the high-water mark",
       [](DamageFixture& fx) {
         const PageId head = fx.slot().pending_free_head;
         const std::uint32_t hwm = fx.slot().high_water_mark;
         // Only the page id changes; the freeing transaction stays valid, which keeps this to a
         // single finding.
         fx.surgeon().edit(head, [&](PageSpan b) { set_pending_entry(b, 0, hwm + 1, std::nullopt); });
         return Expected{{{"pending_free_entry_out_of_bounds",
                           fmt::format("{} pending-free entry 0 names {}, beyond high-water mark {}",
                                       page(head), page(hwm + 1), hwm)}}};
       }},
      {"entry freed by a later commit",
       [](DamageFixture& fx) {
         const PageId head = fx.slot().pending_free_head;
         const std::uint64_t txn = fx.slot().txn_id;
         // An entry may carry any transaction from 1 up to the commit that lists it. Under commit
         // 3, an entry freed at 4 is out of range.
         fx.surgeon().edit(head, [&](PageSpan b) { set_pending_entry(b, 2, std::nullopt, txn + 1); });
         return Expected{{{"pending_free_transaction_out_of_bounds",
                           fmt::format("{} pending-free entry 2 was freed at txn:{}, outside committed range "
                                       "txn:1..=txn:{}",
                                       page(head), txn + 1, txn)}}};
       }},
      {"entry listed twice",
       [](DamageFixture& fx) {
         const PageId head = fx.slot().pending_free_head;
         const PageId first = pending_entry(fx, 0);
         // Both entries lie on the head page, so the message names the head twice. Across two
         // chain pages it would name each of them.
         fx.surgeon().edit(head, [&](PageSpan b) { set_pending_entry(b, 1, first, std::nullopt); });
         return Expected{
             {{"duplicate_pending_free_entry", fmt::format("pending-free page {} is listed by both {} and {}",
                                                           page(first), page(head), page(head))}}};
       }},
      {"entry still reachable",
       [](DamageFixture& fx) {
         const PageId head = fx.slot().pending_free_head;
         const PageId live = fx.alpha_root();
         // Alpha's root is in use by the same commit. A page must not be both live and listed as
         // free, or it would be handed out again while the table still needs it.
         fx.surgeon().edit(head, [&](PageSpan b) { set_pending_entry(b, 0, live, std::nullopt); });
         return Expected{
             {{"pending_free_entry_still_reachable",
               fmt::format("pending-free page {} is still reachable in the same commit", page(live))}}};
       }},
      {"chain page listed by its own chain",
       [](DamageFixture& fx) {
         const PageId head = fx.slot().pending_free_head;
         // The chain's own pages count as reachable, so the head may not list itself any more than
         // it may list a tree page.
         fx.surgeon().edit(head, [&](PageSpan b) { set_pending_entry(b, 0, head, std::nullopt); });
         return Expected{
             {{"pending_free_entry_still_reachable",
               fmt::format("pending-free page {} is still reachable in the same commit", page(head))}}};
       }},
      {"chain that loops back to its head",
       [](DamageFixture& fx) {
         const PageId head = fx.slot().pending_free_head;
         // Without noticing the repeat the walk would never end. The head's entries are not read a
         // second time, so no duplicate entry is reported.
         fx.surgeon().edit(head, [&](PageSpan b) { Page::set_link(b, head); });
         return Expected{{{"duplicate_page_ref", page(head) + " is reachable by more than one path"}}};
       }},
      {"unreadable chain page: no still-reachable check",
       [](DamageFixture& fx) {
         const PageId live = fx.alpha_root();
         const PageId freed = link_chain_to_freed_page(fx, live);
         // Entry 0 names a live page, which a readable chain would report. With one chain page
         // unreadable the list is incomplete, and the still-reachable check is left out for the
         // whole chain, so the damaged page is the only finding.
         fx.surgeon().flip_frame_byte(freed, kFrameBodyOffset + 500);
         return Expected{
             {{"page_tampered", page(freed) + " failed its authentication tag; contents were altered"}}};
       }},
      {"chain page of the wrong type after a readable one",
       [](DamageFixture& fx) {
         const PageId live = fx.alpha_root();
         // In contrast to the case above, the linked page can be read and only its type is wrong.
         const PageId freed = link_chain_to_freed_page(fx, live);
         // The walk ends at the freed tree page, but the entries already read are still checked:
         // the live page and the freed page itself, now a chain page (in page order).
         const auto reachable = [](PageId p) -> Finding {
           return {"pending_free_entry_still_reachable",
                   fmt::format("pending-free page {} is still reachable in the same commit", page(p))};
         };
         return Expected{{{"invalid_page_type", page(freed) + " is not a PendingFree page"},
                          reachable(std::min(freed, live)),
                          reachable(std::max(freed, live))}};
       }},
  };
}

TEST(IntegrityCheck, DamagedFilesGiveTheirFindings) {
  for (const DamageCase& c : damage_cases()) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, because the damage stays in the file and would show up in the
    // findings of the next one.
    DamageFixture fx;
    // Has to run before the check, as it makes the damage as well as the expected findings.
    const Expected expected = c.damage(fx);
    const IntegrityReport report = fx.check();
    const std::vector<Finding> got = findings_of(report);
    // An expected finding with an empty message names only its kind.
    auto matches = [](const Finding& g, const Finding& want) {
      return g.first == want.first && (want.second.empty() || g.second == want.second);
    };
    if (expected.exact) {
      // EXPECT and not ASSERT, so a wrong count does not end the test and hide the cases that
      // follow. The loop below stops at the shorter of the two lists and so never reads past
      // either.
      EXPECT_EQ(got.size(), expected.findings.size()) << describe(report);
      for (std::size_t i = 0; i < std::min(got.size(), expected.findings.size()); ++i) {
        EXPECT_TRUE(matches(got[i], expected.findings[i]))
            << "want " << expected.findings[i].first << ": " << expected.findings[i].second << "\n"
            << describe(report);
      }
      continue;
    }
    // Otherwise each expected finding appears, in this order, among others.
    std::size_t at = 0;
    // `at` only moves forward, so each wanted finding must come after the match before it. With A,
    // B, C reported and A, C wanted, A matches at 0, the search goes on from 1, passes B and stops
    // at 2.
    for (const Finding& want : expected.findings) {
      while (at < got.size() && !matches(got[at], want)) ++at;
      EXPECT_LT(at, got.size()) << "missing " << want.first << ": " << want.second << "\n"
                                << describe(report);
      // Steps past the match so that one finding cannot satisfy two expectations. After a miss
      // `at` lies beyond the end, and the expectations still to come are reported as missing too.
      ++at;
    }
  }
}

}  // namespace
}  // namespace viduvurar::testing_support
