/*
 * Copies a database by compaction and by backup and judges each copy by opening it again. A test
 * fills a source through write transactions, copies its committed state into a new store, then
 * compares rows, commit slots and page accounting with the source. File destinations that are
 * opened again are written inside an inner scope, so the writing handle is gone before a second
 * manager opens the path. Memory destinations are shared pointers because the copy is opened over
 * the same store object.
 */
#include <gtest/gtest.h>

#include <random>

#include "storage/io/file_header.hpp"
#include "storage/support/engine.hpp"
#include "storage/support/temp_dir.hpp"

namespace viduvurar::testing_support {
namespace {

// A store that another manager can open with the same keys.
std::unique_ptr<PageIo> new_file_store(const std::filesystem::path& path) {
  // True is passed for a path that does not exist yet; open_copy passes false because its file has
  // already been written.
  auto fd = open_data_file(path, true);
  EXPECT_TRUE(fd.ok());
  auto io = MmapPageIo::open(std::move(*fd));
  EXPECT_TRUE(io.ok());
  return std::move(*io);
}

// Opens a finished copy under a manager of its own with the source's keys, so whatever a test
// reads through it comes from the file and not from the source's memory.
std::shared_ptr<TxnManager> open_copy(const std::filesystem::path& path, const TestKeys& keys) {
  auto fd = open_data_file(path, false);
  EXPECT_TRUE(fd.ok());
  auto io = MmapPageIo::open(std::move(*fd));
  EXPECT_TRUE(io.ok());
  auto m =
      TxnManager::open_file(std::move(*io), keys.dek, keys.mac, kDefaultMacDomain, 256, SyncMode::Full, true);
  EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().message());
  return std::move(*m);
}

// Scans the whole table in one read transaction, the empty start key meaning the first row. The
// map owns copies of the bytes, so it outlives the transaction, and two tables compare equal
// whatever their page layout.
std::map<std::string, std::string> all_rows(TxnManager& m, std::string_view table) {
  std::map<std::string, std::string> rows;
  ReadTxn r = m.begin_read();
  auto done = r.for_each_from(table, ByteView(), [&](ByteView k, ByteView v) {
    rows.emplace(as_text(k), as_text(v));
    return ScanStep::Continue;
  });
  EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().message());
  return rows;
}

// Judges the copy from its raw bytes, because a manager opens from one slot and would not show
// trouble in the other. Both slots must verify under the MAC key and be equal.
void expect_valid_slot_pair(const std::filesystem::path& path, const TestKeys& keys) {
  const std::string bytes = read_file(path);
  // ASSERT ends the helper for a file shorter than the header; the span below would otherwise
  // reach past the bytes read.
  ASSERT_GE(bytes.size(), kFileHeaderSize);
  const FileHeader h = take(parse_header(std::span<const std::uint8_t, kFileHeaderSize>(
      reinterpret_cast<const std::uint8_t*>(bytes.data()), kFileHeaderSize)));
  EXPECT_EQ(h.header_flags, 0);
  for (const CommitSlot& s : h.slots) EXPECT_TRUE(slot_is_valid(s, true, keys.mac.span()));
  EXPECT_EQ(h.slots[0], h.slots[1]);
}

TEST(Compaction, ShrinksTheFileAndKeepsEveryRecord) {
  TempDir dir;
  TestDb db = TestDb::file(dir / "big.db", SyncMode::Full, 2048);
  std::mt19937_64 rng(5);
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("rows"));
    ASSERT_OK(w.create_table("blobs"));
    for (std::uint64_t i = 0; i < 100000; ++i)
      ASSERT_OK(w.insert("rows", bytes_of(key_of(i)), bytes_of(value_of(i, 60))));
    // Values of 10000 bytes and up do not fit one overflow page, so the copy must carry overflow
    // chains as well as leaves.
    for (std::uint64_t i = 0; i < 20; ++i)
      ASSERT_OK(w.insert("blobs", bytes_of(key_of(i)), bytes_of(value_of(i, 10000 + i))));
    ASSERT_OK(w.commit());
  }
  {
    WriteTxn w = take(db.m().begin_write());
    for (std::uint64_t i = 0; i < 100000; ++i) {
      // Multiples of ten survive: 0, 10, up to 99990, which makes the 10000 rows asserted below.
      if (i % 10 != 0) {
        ASSERT_TRUE(take(w.delete_key("rows", bytes_of(key_of(i)))));
      }
    }
    ASSERT_OK(w.commit());
  }
  const auto rows = all_rows(db.m(), "rows");
  const auto blobs = all_rows(db.m(), "blobs");
  ASSERT_EQ(rows.size(), 10000u);

  const std::filesystem::path out = dir / "compact.db";
  {
    auto dest = new_file_store(out);
    ASSERT_OK(db.m().compact_into(*dest));
  }
  // Deletes do not merge leaves, so the copy keeps the live pages as they
  // are; it leaves behind every freed page and the free space.
  EXPECT_LT(std::filesystem::file_size(out), std::filesystem::file_size(dir / "big.db") * 2 / 3);
  expect_valid_slot_pair(out, db.keys());
  std::shared_ptr<TxnManager> copy = open_copy(out, db.keys());
  const CommitSlot s = copy->committed_state();
  EXPECT_EQ(s.pending_free_head, kNoPage);
  // The file is the header plus one frame for each page below the high-water mark, with no unused
  // tail.
  EXPECT_EQ(std::filesystem::file_size(out),
            kFileHeaderSize + std::uint64_t{s.high_water_mark} * kPageFrameSize);
  EXPECT_EQ(all_rows(*copy, "rows"), rows);
  EXPECT_EQ(all_rows(*copy, "blobs"), blobs);
  // The helper answers with a description of the problem, so an empty string is the passing
  // result.
  EXPECT_EQ(check_page_accounting(*copy), "");
  {
    ReadTxn r = copy->begin_read();
    std::string problem;
    // The first digest must equal the slot's Merkle root. The second call's digest is dropped: it
    // runs for what it writes to `problem`, which both calls share.
    EXPECT_EQ(recompute_tree_digest(r, s.root, problem), s.merkle_root);
    recompute_tree_digest(r, take(r.open_table("rows")).root, problem);
    EXPECT_EQ(problem, "");
  }
  // The copy takes new commits.
  WriteTxn w = take(copy->begin_write());
  ASSERT_OK(w.insert("rows", bytes_of("new"), bytes_of("row")));
  ASSERT_OK(w.commit());
  EXPECT_EQ(check_page_accounting(*copy), "");
}

// A new database compacts to its one page: the empty root leaf, with both
// slots holding the same commit and no pending-free chain.
TEST(Compaction, OfANewDatabase) {
  TestDb db = TestDb::memory();
  const CommitSlot source = db.m().committed_state();
  auto dest = std::make_shared<MemoryPageIo>();
  ASSERT_OK(db.m().compact_into(*dest));
  EXPECT_EQ(take(dest->len()), kFileHeaderSize + kPageFrameSize);
  EncodedHeader raw{};
  // The header is read from the store before any manager opens it, so the checks see what the
  // compaction itself wrote.
  ASSERT_OK(dest->read_at(0, raw));
  const FileHeader h = take(parse_header(raw));
  EXPECT_EQ(h.header_flags, 0);
  EXPECT_EQ(h.slots[0], h.slots[1]);
  const CommitSlot& s = h.slots[0];
  // A copy keeps the source's transaction id instead of starting again from one.
  EXPECT_EQ(s.txn_id, source.txn_id);
  EXPECT_EQ(s.high_water_mark, 1u);
  EXPECT_EQ(s.total_pages, 1u);
  EXPECT_EQ(s.root, 0u);
  EXPECT_EQ(s.pending_free_head, kNoPage);
  EXPECT_EQ(s.directory_root, kNoPage);
  EXPECT_EQ(s.merkle_scheme, 1);
  EXPECT_EQ(s.merkle_root, source.merkle_root);
  EXPECT_TRUE(slot_is_valid(s, true, db.keys().mac.span()));
  TestDb copy = take(TestDb::open_store(dest, db.shared_keys()));
  EXPECT_EQ(copy.m().committed_state().txn_id, source.txn_id);
}

// In the off sync mode, tables whose depth did not change are described by
// the commit slot alone; the compacted copy moves them into the directory.
TEST(Compaction, SlotOnlyTablesMoveIntoTheDirectory) {
  TempDir dir;
  TestDb db = TestDb::file(dir / "off.db", SyncMode::Off);
  {
    WriteTxn w = take(db.m().begin_write());
    for (const char* t : {"a", "b"}) {
      ASSERT_OK(w.create_table(t));
      ASSERT_OK(w.insert(t, bytes_of("k"), bytes_of("v1")));
    }
    ASSERT_OK(w.commit());
  }
  {
    WriteTxn w = take(db.m().begin_write());
    // Table a has its only row replaced and b gains a second, which gives the counts 1 and 2
    // checked at the end.
    ASSERT_OK(w.insert("a", bytes_of("k"), bytes_of("v2")));
    ASSERT_OK(w.insert("b", bytes_of("k2"), bytes_of("v3")));
    ASSERT_OK(w.commit());
  }
  const CommitSlot before = db.m().committed_state();
  ASSERT_EQ(before.named_tables.size(), 2u);
  // raw_count holds a flag bit beside the count, hence the mask. Without the flag on both entries
  // the source would not be in the state this test is about.
  for (const NamedTableEntry& e : before.named_tables) EXPECT_NE(e.raw_count & kNamedTableCountFlag, 0u);

  const std::filesystem::path out = dir / "compact.db";
  {
    auto dest = new_file_store(out);
    ASSERT_OK(db.m().compact_into(*dest));
  }
  std::shared_ptr<TxnManager> copy = open_copy(out, db.keys());
  // Root 0 with depth 0 means the entry no longer locates its table, so the reads below must find
  // it through the directory.
  for (const NamedTableEntry& e : copy->committed_state().named_tables) {
    EXPECT_EQ(e.root, 0u);
    EXPECT_EQ(e.depth, 0u);
  }
  EXPECT_EQ(all_rows(*copy, "a"), (std::map<std::string, std::string>{{"k", "v2"}}));
  EXPECT_EQ(all_rows(*copy, "b"), (std::map<std::string, std::string>{{"k", "v1"}, {"k2", "v3"}}));
  const std::vector<NamedTableInfo> listed = take(copy->list_named_tables());
  ASSERT_EQ(listed.size(), 2u);
  for (const NamedTableInfo& t : listed) EXPECT_EQ(t.entry_count, t.name == "a" ? 1u : 2u);
}

// In the off sync mode a table's directory record can keep naming the root
// it had when the directory was last written, while the commit slot locates
// the current tree; the old root's pages are freed and reused. The backup
// follows the slot, like reads and the compaction do, and copies a database
// that opens and checks.
TEST(Backup, FollowsTheSlotForTablesItLocates) {
  TestDb db = TestDb::memory(SyncMode::Off);
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("a"));
    ASSERT_OK(w.insert("a", bytes_of("k"), bytes_of("v")));
    ASSERT_OK(w.commit());
  }
  // Kept to prove in each round that the directory was not rewritten; otherwise its record would
  // not lag behind the slot.
  const PageId directory = db.m().committed_state().directory_root;
  // Each round replaces a 30000-byte value, so pages are freed and taken again, and a copy that
  // followed the old directory record would meet pages with other contents.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    {
      WriteTxn w = take(db.m().begin_write());
      ASSERT_OK(w.insert("a", bytes_of("k"), bytes_of(value_of(round, 30000))));
      ASSERT_OK(w.commit());
    }
    ASSERT_EQ(db.m().committed_state().directory_root, directory);
    for (const bool compact : {false, true}) {
      auto dest = std::make_shared<MemoryPageIo>();
      ASSERT_OK(compact ? db.m().compact_into(*dest) : db.m().backup_into(*dest));
      TestDb copy = take(TestDb::open_store(dest, db.shared_keys(), SyncMode::Off));
      ReadTxn r = copy.m().begin_read();
      EXPECT_EQ(text_of(*take(r.get("a", bytes_of("k")))), value_of(round, 30000));
      const IntegrityReport report = take(copy.m().integrity_check());
      // The streamed message is evaluated only when the expectation fails, so findings[0] is not
      // touched while the list is empty.
      EXPECT_TRUE(report.ok()) << report.findings[0].message();
    }
  }
}

TEST(Backup, CopiesTheCommittedStateAndRefusesDamage) {
  TempDir dir;
  TestDb db = TestDb::file(dir / "src.db");
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (std::uint64_t i = 0; i < 20000; ++i)
      ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i, 80))));
    ASSERT_OK(w.insert("t", bytes_of("blob"), bytes_of(value_of(9, 30000))));
    ASSERT_OK(w.commit());
  }
  {
    WriteTxn w = take(db.m().begin_write());
    // Deletes 0, 3, up to 19998, which is 6667 rows, leaving 13333 and the blob.
    for (std::uint64_t i = 0; i < 20000; i += 3) ASSERT_TRUE(take(w.delete_key("t", bytes_of(key_of(i)))));
    ASSERT_OK(w.commit());
  }
  const auto rows = all_rows(db.m(), "t");
  {
    // Nothing is committed here; the transaction only has to be alive during the backup. It must
    // end with this scope, or the next backup would be refused too.
    WriteTxn open_writer = take(db.m().begin_write());
    auto dest = new_file_store(dir / "refused.db");
    EXPECT_ERR(db.m().backup_into(*dest), WriteTransactionActive);
  }
  const std::filesystem::path out = dir / "backup.db";
  {
    auto dest = new_file_store(out);
    ASSERT_OK(db.m().backup_into(*dest));
  }
  expect_valid_slot_pair(out, db.keys());
  {
    std::shared_ptr<TxnManager> copy = open_copy(out, db.keys());
    EXPECT_EQ(copy->committed_state().txn_id, db.m().committed_state().txn_id);
    EXPECT_EQ(all_rows(*copy, "t"), rows);
    EXPECT_EQ(check_page_accounting(*copy), "");
  }

  // A tampered page anywhere in the live data fails the backup, naming it.
  PageId victim = 0;
  {
    ReadTxn r = db.m().begin_read();
    const std::vector<SharedPage> leaves = take(r.collect_tree_pages("t"));
    victim = Page::page_id(leaves[leaves.size() / 2]->span());
  }
  std::uint8_t byte = 0;
  // The write goes to the store beneath the manager, so the page's tag is not renewed. One flipped
  // bit must be enough, and the backup can notice it only by reading the store again.
  ASSERT_OK(db.store().read_at(page_frame_offset(victim) + 100, std::span(&byte, 1)));
  byte ^= 1;
  ASSERT_OK(db.store().write_at(page_frame_offset(victim) + 100, std::span(&byte, 1)));
  auto dest = new_file_store(dir / "damaged.db");
  auto failed = db.m().backup_into(*dest);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), StorageError::Kind::PageTampered);
  EXPECT_EQ(failed.error().page(), victim);
  // A failed backup must not leave the manager marked as having a writer, or later backups would
  // be refused as in the case above.
  EXPECT_FALSE(db.m().writer_active());
}

}  // namespace
}  // namespace viduvurar::testing_support
