/*
 * Tests what a commit leaves behind: page digests, slot contents, the header flags byte, the
 * pending-free chain, zeroed frames and the batching of page writes. The usual path is to open a
 * TestDb, change it through a WriteTxn, commit, and then compare the committed slot, a fresh
 * ReadTxn or the recorded I/O with what the rules predict. Several tests reopen the database and
 * check again, so that the stored bytes are judged and not just the state in memory. Faults come
 * in two ways: a hook on the I/O layer that can fail or merely observe a call, and direct edits of
 * the store while the database is closed.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "storage/io/file_header.hpp"
#include "storage/support/engine.hpp"
#include "storage/support/temp_dir.hpp"
#include "storage/txn/integrity_support.hpp"
#include "storage/txn/pending_free.hpp"

namespace viduvurar::testing_support {
namespace {

// Writes into the default tree through the tree operations (the engine's own
// callers only store the node id there).
void put_default(WriteTxn& w, const std::string& key, const std::string& value) {
  // The append path is tried first, and a true result means the entry is already stored. Otherwise
  // the key is located from the current root and written at that leaf, with the path handed over
  // by move. An ASSERT here ends just this helper, so the calling test carries on after a failure.
  TreeState& s = w.default_tree();
  TreePages tp = w.tree_pages();
  if (take(btree::try_append(s, tp, bytes_of(key), ValueType::Inline, bytes_of(value)))) return;
  LeafLocation loc = take(w.locate(s.root, bytes_of(key)));
  ASSERT_OK(btree::put_at_leaf(s, tp, bytes_of(key), ValueType::Inline, bytes_of(value), std::move(loc.path),
                               loc.leaf, {}));
}

// Walks the tree depth first with an explicit stack and maps each leaf's page id to the digest
// stored in it. The digest is read, not recomputed, so two maps can show which leaves a commit
// replaced. The root is loaded unchecked and must therefore be a real page id.
std::map<PageId, MerkleDigest> leaf_digests(ReadTxn& r, PageId root) {
  std::map<PageId, MerkleDigest> out;
  std::vector<PageId> stack{root};
  while (!stack.empty()) {
    const ConstPageSpan b = take(r.page(stack.back()))->span();
    const PageId id = stack.back();
    stack.pop_back();
    if (Page::page_type(b) == static_cast<std::uint16_t>(PageType::Branch)) {
      // A branch has one child more than it has cells, hence the inclusive bound: a branch with 3
      // cells pushes children 0 to 3.
      for (std::size_t i = 0; i <= Page::cell_count(b); ++i) stack.push_back(branch_child_at(b, i));
    } else {
      out[id] = stored_digest(b);
    }
  }
  return out;
}

// Commits a large default tree plus a table with a 30000-byte value, and recomputes both trees'
// digests. It then changes one key and checks that the root digest moves while the untouched
// leaves stay shared between the two commits.
TEST(Merkle, DigestsCoverTheCommittedTrees) {
  TestDb db = TestDb::memory();
  {
    WriteTxn w = take(db.m().begin_write());
    for (int i = 0; i < 3000; ++i) put_default(w, key_of(i), value_of(i, 40));
    put_default(w, "zz-node-id", "");
    ASSERT_OK(w.create_table("t"));
    ASSERT_OK(w.insert("t", bytes_of("big"), bytes_of(value_of(3, 30000))));
    ASSERT_OK(w.insert("t", bytes_of("small"), bytes_of("s")));
    ASSERT_OK(w.commit());
  }
  const CommitSlot first = db.m().committed_state();
  std::map<PageId, MerkleDigest> before;
  {
    ReadTxn r = db.m().begin_read();
    std::string problem;
    EXPECT_EQ(recompute_tree_digest(r, first.root, problem), first.merkle_root);
    // The returned digest is dropped because the slot comparison above covers the default tree
    // only. For the table, a mismatch inside the tree shows up through the problem text.
    recompute_tree_digest(r, take(r.open_table("t")).root, problem);
    EXPECT_EQ(problem, "");
    before = leaf_digests(r, first.root);
  }
  {
    WriteTxn w = take(db.m().begin_write());
    // The new value is shorter than the 40 bytes it replaces, so the leaf has no need to split and
    // exactly one leaf page changes.
    put_default(w, key_of(1500), "changed");
    ASSERT_OK(w.commit());
  }
  const CommitSlot second = db.m().committed_state();
  EXPECT_NE(second.merkle_root, first.merkle_root);
  ReadTxn r = db.m().begin_read();
  std::string problem;
  EXPECT_EQ(recompute_tree_digest(r, second.root, problem), second.merkle_root);
  EXPECT_EQ(problem, "");
  // Only the changed leaf is new; every other leaf keeps its page and digest.
  const std::map<PageId, MerkleDigest> after = leaf_digests(r, second.root);
  std::size_t kept = 0;
  for (const auto& [id, digest] : after) {
    auto it = before.find(id);
    if (it != before.end()) {
      EXPECT_EQ(digest, it->second);
      ++kept;
    }
  }
  // The rewritten leaf lives under a new page id, so its old id is missing from the second map.
  // With N leaves before the change, N - 1 ids are found again.
  EXPECT_EQ(kept, before.size() - 1);
}

// The commit digests a changed branch from the remembered digests of its
// unchanged children. Many small commits that split, empty and refill
// leaves, reuse freed page ids (a reader holds some back for a while) and
// move the table's root must leave no stale digest anywhere: every page's
// stored digest matches its contents after each commit, the slot's root
// digest matches the default tree, and the integrity check stays clean,
// also after a reopen.
TEST(Merkle, DigestsStayExactThroughManySmallCommits) {
  TempDir dir;
  TestDb db = TestDb::file(dir / "small-commits.db", SyncMode::Full, 8);
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    // The keys are multiples of 4 from 0 to 5996, while the picks below range over 0 to 5999.
    // Later inserts therefore hit existing keys as well as gaps between them.
    for (int i = 0; i < 1500; ++i) ASSERT_OK(w.insert("t", bytes_of(key_of(i * 4)), bytes_of(value_of(i, 60))));
    ASSERT_OK(w.commit());
  }
  // Opens a new reader on each call and so sees the latest commit. It returns a bool to let the
  // loop stop at the first damaged tree; a wrong root digest alone is reported but does not stop
  // the loop.
  auto check_trees = [&](int round) {
    ReadTxn r = db.m().begin_read();
    std::string problem;
    EXPECT_EQ(recompute_tree_digest(r, r.snapshot().root, problem), r.snapshot().merkle_root) << round;
    recompute_tree_digest(r, take(r.open_table("t")).root, problem);
    EXPECT_EQ(problem, "") << "after commit " << round;
    return problem.empty();
  };
  std::optional<ReadTxn> held;
  std::uint64_t x = 7;
  for (int round = 0; round < 400; ++round) {
    // A linear congruential step with a fixed seed gives the same keys on every run, so a failing
    // round can be repeated. Unsigned overflow wraps by definition. The shift drops the low bits,
    // which repeat with short periods in such a generator.
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const std::uint64_t pick = (x >> 33) % 6000;
    {
      WriteTxn w = take(db.m().begin_write());
      switch (round % 5) {
        case 0:  // a new key, often splitting a full leaf
        case 1:
          ASSERT_OK(w.insert("t", bytes_of(key_of(pick)), bytes_of(value_of(pick, 60, round))));
          break;
        case 2:  // a larger value in place of a small one
          ASSERT_OK(w.insert("t", bytes_of(key_of(pick)), bytes_of(value_of(pick, 400, round))));
          break;
        case 3:  // a run of deletes empties leaves and frees pages
          // Many of the 120 keys do not exist, and a pick near 5999 runs past the largest key ever
          // inserted. The delete must still succeed for them; it only has to report an error when
          // something really fails.
          for (std::uint64_t k = pick; k < pick + 120; ++k) ASSERT_OK(w.delete_key("t", bytes_of(key_of(k))));
          break;
        default:  // the default tree changes beside the table
          put_default(w, key_of(pick), value_of(pick, 30, round));
          break;
      }
      ASSERT_OK(w.commit());
    }
    // A reader holds the freed pages back for a few commits, then lets the
    // allocator hand them out again.
    if (round % 37 == 0) held.emplace(db.m().begin_read());
    if (round % 37 == 9) held.reset();
    // Full recomputation runs on every tenth round. Stopping at the first problem keeps the round
    // number in the message close to the commit that caused it.
    if (round % 10 == 0 && !check_trees(round)) return;
  }
  held.reset();
  ASSERT_TRUE(check_trees(400));
  const IntegrityReport before = take(db.m().integrity_check());
  EXPECT_TRUE(before.ok()) << describe(before);
  ASSERT_OK(db.reopen());
  const IntegrityReport after = take(db.m().integrity_check());
  EXPECT_TRUE(after.ok()) << describe(after);
  EXPECT_EQ(check_page_accounting(db.m()), "");
}

// With sync mode Off, the slot's root digest and the digest stored in each leaf keep their default
// value, while the slot still records scheme 1. A reader therefore cannot take the scheme number
// as proof that digests were written.
TEST(Merkle, OffModeWritesNoDigestsAndKeepsTheScheme) {
  TestDb db = TestDb::memory(SyncMode::Off);
  {
    WriteTxn w = take(db.m().begin_write());
    for (int i = 0; i < 500; ++i) put_default(w, key_of(i), value_of(i, 40));
    ASSERT_OK(w.commit());
  }
  const CommitSlot s = db.m().committed_state();
  EXPECT_EQ(s.merkle_root, MerkleDigest{});
  EXPECT_EQ(s.merkle_scheme, 1u);
  ReadTxn r = db.m().begin_read();
  for (const auto& [id, digest] : leaf_digests(r, s.root)) EXPECT_EQ(digest, MerkleDigest{}) << id;
}

TEST(CommitFlags, OffModeNeverMarksACommitInFlight) {
  TestDb db = TestDb::memory(SyncMode::Off);
  // Opening the database does I/O of its own, so the counters are cleared to leave just the writes
  // made by the three commits.
  db.io().reset_counts();
  for (int round = 0; round < 3; ++round) {
    WriteTxn w = take(db.m().begin_write());
    put_default(w, key_of(round), "v");
    ASSERT_OK(w.commit());
  }
  // Off mode writes the flags byte once per commit, so three commits give three values, none with
  // the in-flight bit.
  ASSERT_EQ(db.io().flag_values.size(), 3u);
  for (std::uint8_t v : db.io().flag_values) EXPECT_EQ(v & kHeaderFlagCommitInFlight, 0);
  EXPECT_EQ(db.io().syncs, 0u);

  TestDb normal = TestDb::memory(SyncMode::Normal);
  normal.io().reset_counts();
  WriteTxn w = take(normal.m().begin_write());
  put_default(w, "k", "v");
  ASSERT_OK(w.commit());
  // In Normal mode a single commit writes the flags byte twice. Comparing the whole vector fixes
  // the order of the two writes as well as their values.
  EXPECT_EQ(normal.io().flag_values, (std::vector<std::uint8_t>{0x02, 0x01}));
}

// Fails the second sync of a Full commit, at a point where the new state may or may not have
// reached the disk. The manager must then refuse further writers until a reopen, and the reopen
// must bring back the old transaction and value.
TEST(CommitFlags, FailedFinalSyncMakesDurabilityUnknown) {
  TestDb db = TestDb::memory(SyncMode::Full);
  {
    WriteTxn w = take(db.m().begin_write());
    put_default(w, "k", "old");
    ASSERT_OK(w.commit());
  }
  // Both values are read before the failing commit, since they are the reference for the restored
  // flags byte and for the state after the reopen.
  const std::uint64_t committed = db.m().committed_state().txn_id;
  const unsigned active = db.m().active_slot();
  int syncs = 0;
  db.io().fail = [&](IoOp op, std::uint64_t) -> std::optional<StorageError> {
    // The counter rises only for sync calls because of the short circuit. Just the second one
    // fails; later syncs go through, so the commit's own recovery writes are not disturbed.
    if (op == IoOp::Sync && ++syncs == 2) return injected_io_error();
    return std::nullopt;
  };
  db.io().reset_counts();
  {
    WriteTxn w = take(db.m().begin_write());
    put_default(w, "k", "new");
    EXPECT_ERR(w.commit(), Io);
  }
  // The hook refers to a local counter that is destroyed before the database, so it must be
  // removed before the test ends.
  db.io().fail = nullptr;
  EXPECT_TRUE(db.m().durability_unknown());
  // The flags byte went back to the old slot, marked in flight.
  ASSERT_FALSE(db.io().flag_values.empty());
  EXPECT_EQ(db.io().flag_values.back(), static_cast<std::uint8_t>(active | kHeaderFlagCommitInFlight));
  EXPECT_ERR(db.m().begin_write(), ReopenRequired);
  ASSERT_OK(db.reopen());
  EXPECT_EQ(db.m().committed_state().txn_id, committed);
  ReadTxn r = db.m().begin_read();
  EXPECT_EQ(text_of(*take(r.lookup_from_root(r.snapshot().root, bytes_of("k")))), "old");
}

// Damage to the committed pending-free chain stops the next commit that
// needs the chain, and leaves the committed state as it was.
struct ChainDamage {
  // Becomes the suffix of the test name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  // Changes the page in place through the span it is given.
  std::function<bool(PageSpan)> edit;
  // The error kind that the failing commit must return.
  StorageError::Kind expected;
};

class PendingFreeDamage : public ::testing::TestWithParam<ChainDamage> {};

// Builds a non-empty chain by rewriting the same 300 keys, damages its head page while the
// database is closed, and reopens it. Opening, starting a writer and inserting must all still
// succeed, since the commit is the first step that needs the chain.
TEST_P(PendingFreeDamage, NextCommitFails) {
  TestDb db = TestDb::memory();
  for (int round = 0; round < 3; ++round) {
    WriteTxn w = take(db.m().begin_write());
    if (round == 0) ASSERT_OK(w.create_table("t"));
    for (int i = 0; i < 300; ++i)
      ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i, 90, round))));
    ASSERT_OK(w.commit());
  }
  const CommitSlot before = db.m().committed_state();
  // The edit needs a real page to work on; without freed pages the chain would be empty and the
  // test would prove nothing.
  ASSERT_NE(before.pending_free_head, kNoPage);
  db.close();
  tamper_page(db.store(), db.keys(), before.pending_free_head, GetParam().edit);
  ASSERT_OK(db.reopen());
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.insert("t", bytes_of(key_of(1)), bytes_of("x")));
    auto failed = w.commit();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), GetParam().expected) << failed.error().message();
  }
  EXPECT_EQ(db.m().committed_state(), before);
  ReadTxn r = db.m().begin_read();
  // The value from round 2, the last good commit, must be read back rather than the "x" of the
  // failed one.
  EXPECT_EQ(text_of(*take(r.get("t", bytes_of(key_of(1))))), value_of(1, 90, 2));
}

INSTANTIATE_TEST_SUITE_P(
    Chain, PendingFreeDamage,
    ::testing::Values(ChainDamage{"too_many_entries",
                                  [](PageSpan b) {
                                    // A count of 675 is one more than a page can hold, as the
                                    // page-splitting cases further down show: 674 entries fit in
                                    // one page and 675 need two.
                                    store_le32(b.data() + kPendingFreeCountOffset, 675);
                                    return true;
                                  },
                                  StorageError::Kind::DatabaseCorrupted},
                      ChainDamage{"loops_back",
                                  [](PageSpan b) {
                                    // A page that links to itself would keep a plain walk of the
                                    // chain going forever, so the loop has to be detected.
                                    Page::set_link(b, Page::page_id(b));
                                    return true;
                                  },
                                  StorageError::Kind::DatabaseCorrupted},
                      ChainDamage{"wrong_type",
                                  [](PageSpan b) {
                                    store_le16(b.data() + kPageTypeOffset, 3);
                                    return true;
                                  },
                                  StorageError::Kind::InvalidPageType},
                      ChainDamage{"entry_twice",
                                  [](PageSpan b) {
                                    // Copies the first entry over the second, so one page is
                                    // listed as freed twice. If that were accepted, the same page
                                    // could be handed out to two owners.
                                    const std::uint8_t* first = b.data() + kPendingFreeEntriesOffset;
                                    std::memcpy(b.data() + kPendingFreeEntriesOffset + kPendingFreeEntrySize,
                                                first, kPendingFreeEntrySize);
                                    return true;
                                  },
                                  StorageError::Kind::DatabaseCorrupted}),
    [](const ::testing::TestParamInfo<ChainDamage>& p) { return std::string(p.param.name); });

TEST(SecureDelete, ReleasedPagesAreOverwrittenWithZeros) {
  // Counts the all-zero frames below the high water mark. It reads the store directly, because a
  // released page can no longer be reached through any tree.
  auto zero_frames = [](TestDb& db) {
    const CommitSlot s = db.m().committed_state();
    std::size_t zeros = 0;
    std::array<std::uint8_t, kPageFrameSize> frame{};
    for (PageId p = 0; p < s.high_water_mark; ++p) {
      EXPECT_TRUE(db.store().read_page(page_frame_offset(p), frame).ok());
      zeros += std::all_of(frame.begin(), frame.end(), [](std::uint8_t b) { return b == 0; });
    }
    return zeros;
  };
  // The run without scrubbing is the control: it must find no zero frame, which shows that the
  // zeros in the other run come from secure delete.
  for (const bool scrub : {false, true}) {
    TestDb db = TestDb::memory();
    db.m().set_secure_delete(scrub);
    for (int round = 0; round < 3; ++round) {
      WriteTxn w = take(db.m().begin_write());
      if (round == 0) ASSERT_OK(w.create_table("t"));
      for (int i = 0; i < 2000; ++i)
        ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i, 90, round))));
      ASSERT_OK(w.commit());
    }
    // Deletes free pages without reusing any; two small commits later
    // they are released and, with secure delete, scrubbed.
    {
      WriteTxn w = take(db.m().begin_write());
      // The result is checked as well as the status, so each key must really have been present.
      // Keys 1800 to 1999 remain, and the last of them is used by the two small commits.
      for (int i = 0; i < 1800; ++i) ASSERT_TRUE(take(w.delete_key("t", bytes_of(key_of(i)))));
      ASSERT_OK(w.commit());
    }
    for (int round = 3; round < 5; ++round) {
      WriteTxn w = take(db.m().begin_write());
      ASSERT_OK(w.insert("t", bytes_of(key_of(1999)), bytes_of(value_of(1999, 90, round))));
      ASSERT_OK(w.commit());
    }
    if (scrub) {
      // The small commits may reuse some released pages, so the test asks for more than 10 zero
      // frames and not for an exact number.
      EXPECT_GT(zero_frames(db), 10u);
    } else {
      EXPECT_EQ(zero_frames(db), 0u);
    }
    ASSERT_OK(db.reopen());
    ReadTxn r = db.m().begin_read();
    EXPECT_EQ(text_of(*take(r.get("t", bytes_of(key_of(1999))))), value_of(1999, 90, 4));
    EXPECT_EQ(check_page_accounting(db.m()), "");
  }
}

// In the off mode a commit that moved no table's depth leaves the directory
// alone and records the tables' roots in the commit slot; reads follow the slot.
TEST(SlotTables, OffModeCommitsRecordRootsInTheSlot) {
  TestDb db = TestDb::memory(SyncMode::Off);
  // Seven tables are one more than the slot can carry, given two changed and four unchanged
  // entries in a full slot. Each table holds at most two small entries, so no tree changes depth.
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g"};
  {
    WriteTxn w = take(db.m().begin_write());
    for (const std::string& n : names) {
      ASSERT_OK(w.create_table(n));
      ASSERT_OK(w.insert(n, bytes_of("k"), bytes_of("v1")));
    }
    ASSERT_OK(w.commit());
  }
  const PageId directory = db.m().committed_state().directory_root;
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.insert("a", bytes_of("k"), bytes_of("v2")));
    ASSERT_OK(w.insert("b", bytes_of("k2"), bytes_of("v3")));
    ASSERT_OK(w.commit());
  }
  const CommitSlot s = db.m().committed_state();
  EXPECT_EQ(s.directory_root, directory);
  // The two changed tables are flagged (the directory does not describe
  // them); the slot carries four unchanged ones while there is room.
  EXPECT_EQ(s.named_tables.size(), kV1SlotMaxTables);
  // The flag is a bit inside the raw count field, so it has to be masked out before that field is
  // compared or used as a count.
  EXPECT_EQ(std::count_if(s.named_tables.begin(), s.named_tables.end(),
                          [](const NamedTableEntry& e) { return (e.raw_count & kNamedTableCountFlag) != 0; }),
            2);
  // Runs once on the live manager and once after a reopen. The entry count of 2 for "b" must come
  // from the slot, because the directory was not rewritten when "k2" was added.
  auto read_all = [&] {
    ReadTxn r = db.m().begin_read();
    EXPECT_EQ(text_of(*take(r.get("a", bytes_of("k")))), "v2");
    EXPECT_EQ(text_of(*take(r.get("b", bytes_of("k2")))), "v3");
    EXPECT_EQ(take(r.open_table("b")).entry_count, 2u);
  };
  read_all();
  ASSERT_OK(db.reopen());
  read_all();
  // Seven tables changed at once never fit the slot: the directory is written.
  {
    WriteTxn w = take(db.m().begin_write());
    for (const std::string& n : names) ASSERT_OK(w.insert(n, bytes_of("k"), bytes_of("v9")));
    ASSERT_OK(w.commit());
  }
  EXPECT_NE(db.m().committed_state().directory_root, directory);
  ASSERT_OK(db.reopen());
  ReadTxn r = db.m().begin_read();
  for (const std::string& n : names) EXPECT_EQ(text_of(*take(r.get(n, bytes_of("k")))), "v9") << n;
  EXPECT_EQ(check_page_accounting(db.m()), "");
}

// The page flush writes batches of 64 frames with one batched write each; a
// last batch of one frame goes out with the single-page write.
TEST(CommitFlush, BatchesOf64AndASinglePageWrite) {
  auto journal = std::make_shared<IoJournal>();
  TestDb db = TestDb::recorded(std::make_shared<MemoryPageIo>(), journal);
  struct Call {
    IoOp op;
    std::size_t at;  // journal entries before the call
  };
  std::vector<Call> calls;
  // The fault hook serves purely as an observer here: it returns no error, so every call proceeds.
  // Offsets inside the file header are left out, which keeps slot and flag writes from being
  // counted as page batches.
  db.io().fail = [&](IoOp op, std::uint64_t offset) -> std::optional<StorageError> {
    if ((op == IoOp::WritePage || op == IoOp::WritePageRefs) && offset >= kFileHeaderSize) {
      calls.push_back({op, journal->size()});
    }
    return std::nullopt;
  };
  std::set<std::size_t> residues;
  std::size_t largest = 0;
  // The leading 0 stands for the round that creates the table and stores an empty value. The other
  // sizes lie around 64 and 128, so that the value's pages plus the tree pages of the commit cross
  // both batch limits.
  std::vector<std::size_t> chain_pages = {0};
  for (std::size_t k : {60, 61, 62, 63, 64, 65, 66, 125, 126, 127, 128, 129, 130, 131})
    chain_pages.push_back(k);
  for (std::size_t k : chain_pages) {
    SCOPED_TRACE(k);
    calls.clear();
    // Calls and journal must be cleared together, since each call stores an index into the
    // journal.
    journal->clear();
    {
      WriteTxn w = take(db.m().begin_write());
      if (k == 0) ASSERT_OK(w.create_table("t"));
      ASSERT_OK(w.insert("t", bytes_of(std::to_string(k)), bytes_of(value_of(k, k * kOverflowMaxData))));
      ASSERT_OK(w.commit());
    }
    ASSERT_FALSE(calls.empty());
    std::size_t frames = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // The entries of one call run up to the start of the next, or to the journal's end for the
      // last. With calls at 0 and 64 and a journal of 70 entries, the ranges are 0 to 63 and 64 to
      // 69.
      const std::size_t end = i + 1 < calls.size() ? calls[i + 1].at : journal->size();
      std::size_t n = 0;
      for (std::size_t j = calls[i].at; j < end; ++j) {
        const JournalEntry& e = (*journal)[j];
        // The last range also takes in whatever follows the page flush, such as header writes, so
        // only writes of exactly one frame are counted.
        if (e.kind == JournalEntry::Kind::Write && e.bytes.size() == kPageFrameSize) ++n;
      }
      if (i + 1 < calls.size()) {
        EXPECT_EQ(n, 64u) << "batch " << i;
      } else {
        EXPECT_GE(n, 1u);
        EXPECT_LE(n, 64u);
      }
      // Checks both directions: a one-frame batch must use the single-page call, and a larger
      // batch must not.
      EXPECT_EQ(calls[i].op == IoOp::WritePage, n == 1) << "batch " << i;
      frames += n;
    }
    // A total of 129 frames leaves 1, meaning batches of 64, 64 and 1; a total of 128 leaves 0,
    // meaning the last batch is full.
    residues.insert(frames % 64);
    largest = std::max(largest, frames);
  }
  // The hook refers to the local list of calls, which is destroyed before the database, so it is
  // removed here.
  db.io().fail = nullptr;
  // The sweep met a last batch of one page, a full last batch and more than two batches.
  EXPECT_TRUE(residues.contains(1));
  EXPECT_TRUE(residues.contains(0));
  EXPECT_GT(largest, 128u);
}

// Entries spread over pending-free pages: the first page takes the entries
// before the split as far as they fit, or the remainder, whichever is more.
TEST(PendingFreePages, FirstPageTakesTheReleasedEntries) {
  struct Case {
    std::size_t entries;
    // May be larger than the number of entries or than one page; the first page is then capped at
    // 674.
    std::size_t split;
    std::vector<std::size_t> per_page;
  };
  // The remainder is what is left when all later pages are full. For 1349 entries and split 5,
  // three pages are needed and the remainder is 1, so the first page takes 5 and the others 674
  // and 670. For 1348 and split 10, the remainder is 674 and outweighs the split.
  const std::vector<Case> cases = {
      {1, 0, {1}},
      {674, 0, {674}},
      {675, 0, {1, 674}},
      {675, 700, {674, 1}},
      {675, 300, {300, 375}},
      {1348, 10, {674, 674}},
      {1349, 5, {5, 674, 670}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.entries << " entries, split " << c.split);
    std::vector<PendingEntry> entries;
    // Page numbers and transaction numbers both differ from entry to entry, so a swapped field or
    // a misplaced entry cannot go unnoticed.
    for (std::size_t i = 0; i < c.entries; ++i) entries.push_back({i + 1, static_cast<PageId>(1000 + i)});
    std::vector<PageId> ids;
    for (std::size_t i = 0; i < c.per_page.size(); ++i) ids.push_back(static_cast<PageId>(50 + i));
    PageMap pages;
    // The function gets a copy of the entries because the originals are compared with the written
    // pages below. The 7 is the page that the last new page links to, and 99 is the transaction
    // stamped on each page.
    const auto written = write_pending_free_pages(std::vector<PendingEntry>(entries), ids, 7, c.split, 99, pages);
    ASSERT_EQ(written.size(), c.per_page.size());
    std::size_t at = 0;
    for (std::size_t i = 0; i < written.size(); ++i) {
      const auto& [id, record] = written[i];
      EXPECT_EQ(id, ids[i]);
      EXPECT_EQ(record.entries.size(), c.per_page[i]);
      // Counts the pages from this one to the end of the new run: 3, 2, 1 for three pages.
      EXPECT_EQ(record.run, written.size() - i);
      EXPECT_EQ(record.txn, 99u);
      const ConstPageSpan b = (*pages.find(id))->span();
      EXPECT_EQ(Page::page_type(b), static_cast<std::uint16_t>(PageType::PendingFree));
      EXPECT_EQ(Page::page_id(b), id);
      EXPECT_EQ(Page::txn_id(b), 99u);
      // The entries are not cells, so the header describes a page without cells, and the number of
      // entries is kept in a field of its own.
      EXPECT_EQ(Page::cell_count(b), 0u);
      EXPECT_EQ(Page::cell_area_start(b), 8160u);
      EXPECT_EQ(Page::free_space(b), 8096u);
      EXPECT_EQ(Page::link(b), i + 1 < ids.size() ? ids[i + 1] : 7u);
      EXPECT_EQ(load_le32(b.data() + kPendingFreeCountOffset), c.per_page[i]);
      for (std::size_t j = 0; j < c.per_page[i]; ++j, ++at) {
        const std::uint8_t* e = b.data() + kPendingFreeEntriesOffset + j * kPendingFreeEntrySize;
        // On the page an entry is the 4-byte page id followed by the 8-byte transaction number,
        // little endian, which is the reverse of the order in the struct. The running index
        // continues across pages, so the chain must keep the input order.
        ASSERT_EQ(load_le32(e), entries[at].page);
        ASSERT_EQ(load_le64(e + 4), entries[at].freed_at);
        ASSERT_EQ(record.entries[j], entries[at]);
      }
    }
    EXPECT_EQ(at, c.entries);
  }
}

TEST(NodeId, StoredInTheDefaultTree) {
  TestDb db = TestDb::memory();
  const std::array<std::uint8_t, 8> id = {1, 2, 3, 4, 5, 6, 7, 8};
  for (int round = 0; round < 2; ++round) {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.store_node_id(id));
    ASSERT_OK(w.commit());
  }
  ReadTxn r = db.m().begin_read();
  const auto v = take(r.lookup_from_root(r.snapshot().root, bytes_of("__reduvez_node_id")));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, std::vector<std::uint8_t>(id.begin(), id.end()));
  // Storing the id a second time must replace the first entry, so the count stays at 1 after two
  // commits.
  EXPECT_EQ(r.snapshot().entry_count, 1u);
}

TEST(RefreshTables, ForcesACommitAndRefusesUnknownNames) {
  TestDb db = TestDb::memory();
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    ASSERT_OK(w.commit());
  }
  const std::uint64_t gen = db.m().generation();
  {
    WriteTxn w = take(db.m().begin_write());
    const std::vector<std::string_view> bad = {"t", "missing"};
    // The valid name comes first, so one unknown name is enough to refuse the whole list. The same
    // writer remains usable afterwards.
    EXPECT_ERR(w.refresh_tables(bad), TableNotFound);
    const std::vector<std::string_view> good = {"t"};
    ASSERT_OK(w.refresh_tables(good));
    EXPECT_EQ(take(w.commit()), gen + 1);
  }
  {
    WriteTxn w = take(db.m().begin_write());
    // Even an empty list makes the commit count: the generation rises although no data changed.
    ASSERT_OK(w.refresh_tables({}));
    EXPECT_EQ(take(w.commit()), gen + 2);
  }
}

}  // namespace
}  // namespace viduvurar::testing_support

namespace viduvurar::testing_support {
namespace {

TEST(OpenPolicy, AuthenticatedSlotsAreLatchedAndDowngradesRefused) {
  TestDb db = TestDb::memory();
  db.close();
  auto set_policy = [&](std::uint8_t value) {
    // Writes the policy byte straight into the store, so the database must be closed while it is
    // called.
    ASSERT_OK(db.store().write_at(kSlotPolicyOffset, std::span(&value, 1)));
  };
  auto policy = [&] {
    std::uint8_t value = 0;
    // An EXPECT is needed because a fatal assertion returns no value and cannot be used in a
    // lambda that returns one.
    EXPECT_TRUE(db.store().read_at(kSlotPolicyOffset, std::span(&value, 1)).ok());
    return value;
  };
  // A key file that does not demand authenticated slots, a clear policy bit,
  // two valid authenticated slots: the open sets the bit.
  set_policy(0);
  ASSERT_OK(db.reopen(false));
  EXPECT_EQ(policy(), kSlotPolicyRequireV1);
  EXPECT_TRUE(db.m().require_authenticated_slots());
  db.close();

  // An intact legacy slot beside them is a downgrade once authentication is required.
  EncodedSlot raw{};
  ASSERT_OK(db.store().read_at(commit_slot_offset(1), raw));
  // The slot is decoded, relabelled as legacy and encoded again, so it remains a well-formed slot
  // and is refused for its format, not for damage. Slot 0 stays authenticated.
  CommitSlot legacy = decode_slot(raw);
  legacy.slot_format = SlotFormat::Legacy;
  ASSERT_OK(db.store().write_at(commit_slot_offset(1), encode_slot(legacy)));
  EXPECT_ERR(db.reopen(true), SlotDowngradeDetected);
  set_policy(0);
  // With the policy byte cleared, the demand from the key file is enough by itself to refuse the
  // open.
  EXPECT_ERR(db.reopen(true), SlotDowngradeDetected);
  ASSERT_OK(db.reopen(false));  // neither the file nor the key file requires it any more
  EXPECT_FALSE(db.m().require_authenticated_slots());
  // Confirming must fail while a legacy slot is present, and the failed attempt must not switch
  // the requirement on.
  EXPECT_ERR(db.m().confirm_authenticated_slots(), DatabaseCorrupted);
  EXPECT_FALSE(db.m().require_authenticated_slots());
}

TEST(OpenPolicy, ManagersGetIncreasingIds) {
  TestDb a = TestDb::memory();
  TestDb b = TestDb::memory();
  EXPECT_LT(a.m().manager_id(), b.m().manager_id());
  const std::uint64_t before = a.m().manager_id();
  // A reopen creates a new manager with a higher id, so an id never refers to the manager that was
  // there before.
  ASSERT_OK(a.reopen());
  EXPECT_GT(a.m().manager_id(), before);
}

}  // namespace
}  // namespace viduvurar::testing_support
