#include <gtest/gtest.h>

#include <atomic>
#include <list>
#include <map>
#include <random>
#include <thread>

#include "storage/io/file_header.hpp"
#include "storage/support/engine.hpp"
#include "storage/support/temp_dir.hpp"
#include "storage/txn/merkle.hpp"

namespace viduvurar::testing_support {
namespace {

void put_all(TxnManager& m, std::string_view table, std::uint64_t n, std::uint64_t round,
             std::size_t len = 100) {
  WriteTxn w = take(m.begin_write());
  if (!w.ensure_table(table).ok()) ASSERT_OK(w.create_table(table));
  for (std::uint64_t i = 0; i < n; ++i)
    ASSERT_OK(w.insert(table, bytes_of(key_of(i)), bytes_of(value_of(i, len, round))));
  ASSERT_OK(w.commit());
}

bool holds_round(ReadTxn& r, std::string_view table, std::uint64_t n, std::uint64_t round,
                 std::size_t len = 100) {
  std::vector<std::uint8_t> v;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!take(r.get_into(table, bytes_of(key_of(i)), v)) || text_of(v) != value_of(i, len, round))
      return false;
  }
  return true;
}

TEST(Snapshots, OldSnapshotKeepsReadingItsCommit) {
  TestDb db = TestDb::memory();
  put_all(db.m(), "t", 500, 1);
  ReadTxn old = db.m().begin_read();
  const std::uint64_t gen = db.m().generation();
  put_all(db.m(), "t", 500, 2);
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("later"));
    ASSERT_OK(w.commit());
  }
  EXPECT_EQ(db.m().generation(), gen + 2);
  EXPECT_TRUE(holds_round(old, "t", 500, 1));
  EXPECT_ERR(old.open_table("later"), TableNotFound);
  EXPECT_EQ(old.generation(), gen);
  ReadTxn fresh = db.m().begin_read();
  EXPECT_TRUE(holds_round(fresh, "t", 500, 2));
  ASSERT_OK(fresh.open_table("later"));
  EXPECT_EQ(db.m().readers().size(), 2u);
}

TEST(Snapshots, ReaderRegistryCountsSnapshots) {
  TestDb db = TestDb::memory();
  const std::uint64_t t = db.m().committed_state().txn_id;
  {
    ReadTxn a = db.m().begin_read();
    {
      ReadTxn b = db.m().begin_read();
      EXPECT_EQ(db.m().readers(), (std::map<std::uint64_t, std::uint64_t>{{t, 2}}));
    }
    EXPECT_EQ(db.m().readers(), (std::map<std::uint64_t, std::uint64_t>{{t, 1}}));
  }
  EXPECT_TRUE(db.m().readers().empty());
}

TEST(WriterGate, SecondWriterFailsAtOnce) {
  TestDb db = TestDb::memory();
  {
    WriteTxn w = take(db.m().begin_write());
    auto second = db.m().begin_write();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "a write transaction is already active");
    EXPECT_ERR(db.m().begin_write_if(db.m().generation()), WriteTransactionActive);
  }
  // A conditional writer with a stale generation gets no transaction and leaves the gate free.
  const std::uint64_t seen = db.m().generation();
  put_all(db.m(), "t", 1, 0);
  EXPECT_FALSE(take(db.m().begin_write_if(seen)).has_value());
  EXPECT_TRUE(take(db.m().begin_write_if(db.m().generation())).has_value());

  // Threads racing for the gate: exactly one wins each round.
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> won{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    std::vector<std::optional<WriteTxn>> held(4);
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) {
        }
        auto w = db.m().begin_write();
        if (w.ok()) {
          ++won;
          held[i].emplace(std::move(*w));
        } else if (w.error().is(StorageError::Kind::WriteTransactionActive)) {
          ++refused;
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(refused.load(), 3);
  }
}

// The writer built in its own allocation holds the same gate: a second
// writer of either kind is refused while it lives, dropping it uncommitted
// frees the gate and keeps nothing, and its commit is seen by the next
// snapshot.
TEST(WriterGate, BoxedWriterHoldsTheGate) {
  TestDb db = TestDb::memory();
  {
    std::unique_ptr<WriteTxn> w = take(db.m().begin_write_boxed());
    ASSERT_TRUE(w->create_table("t").ok());
    EXPECT_ERR(db.m().begin_write(), WriteTransactionActive);
    EXPECT_ERR(db.m().begin_write_boxed(), WriteTransactionActive);
  }
  {
    ReadTxn r = db.m().begin_read();
    EXPECT_FALSE(take(r.table_root("t")).has_value());
  }
  std::unique_ptr<WriteTxn> w = take(db.m().begin_write_boxed());
  ASSERT_TRUE(w->create_table("t").ok());
  ASSERT_TRUE(w->insert("t", bytes_of("k"), bytes_of("v")).ok());
  ASSERT_TRUE(w->commit().ok());
  EXPECT_TRUE(db.m().begin_write().ok());
  ReadTxn r = db.m().begin_read();
  auto got = r.get("t", bytes_of("k"));
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
}

// A transaction that has committed (or failed to) no longer holds the gate:
// every later use answers "no write transaction active" instead of touching
// state it gave up.
TEST(WriterGate, EndedTransactionRefusesFurtherUse) {
  TestDb db = TestDb::memory();
  WriteTxn w = take(db.m().begin_write());
  ASSERT_TRUE(w.create_table("t").ok());
  ASSERT_TRUE(w.insert("t", bytes_of("k"), bytes_of("v")).ok());
  ASSERT_TRUE(w.commit().ok());
  EXPECT_ERR(w.insert("t", bytes_of("k2"), bytes_of("v")), NoWriteTransaction);
  EXPECT_ERR(w.get("t", bytes_of("k")), NoWriteTransaction);
  EXPECT_ERR(w.delete_key("t", bytes_of("k")), NoWriteTransaction);
  EXPECT_ERR(w.create_table("u"), NoWriteTransaction);
  EXPECT_ERR(w.drop_table("t"), NoWriteTransaction);
  EXPECT_ERR(w.table_entry_count("t"), NoWriteTransaction);
  EXPECT_ERR(w.insert_or_get("t", bytes_of("k"), bytes_of("v")), NoWriteTransaction);
  EXPECT_ERR(w.table_root("t"), NoWriteTransaction);
  EXPECT_ERR(w.savepoint(), NoWriteTransaction);
  EXPECT_ERR(w.rollback_to_savepoint(Savepoint{}), NoWriteTransaction);
  EXPECT_ERR(w.commit(), NoWriteTransaction);
  // The gate is free for the next writer.
  EXPECT_TRUE(db.m().begin_write().ok());
}

// Rewriting every record: pages freed by one commit come back once no
// snapshot can see them, so the file stops growing; an old snapshot holds
// them back until it ends.
TEST(Reclamation, HighWaterMarkFlattensAndSnapshotsHoldPagesBack) {
  TestDb db = TestDb::memory();
  constexpr std::uint64_t kRecords = 3000;
  auto hwm = [&] { return db.m().committed_state().high_water_mark; };
  std::vector<std::uint32_t> marks;
  for (std::uint64_t round = 0; round < 50; ++round) {
    put_all(db.m(), "t", kRecords, round);
    marks.push_back(hwm());
  }
  for (std::size_t i = 10; i < marks.size(); ++i) EXPECT_EQ(marks[i], marks[9]) << "round " << i;

  std::optional<ReadTxn> old(db.m().begin_read());
  std::vector<std::uint32_t> held;
  for (std::uint64_t round = 50; round < 60; ++round) {
    put_all(db.m(), "t", kRecords, round);
    held.push_back(hwm());
  }
  // The first round still finds pages released before the snapshot began.
  for (std::size_t i = 2; i < held.size(); ++i) EXPECT_GT(held[i], held[i - 1]);
  EXPECT_TRUE(holds_round(*old, "t", kRecords, 49));
  old.reset();

  std::vector<std::uint32_t> after;
  for (std::uint64_t round = 60; round < 80; ++round) {
    put_all(db.m(), "t", kRecords, round);
    after.push_back(hwm());
  }
  for (std::size_t i = 1; i < after.size(); ++i) EXPECT_EQ(after[i], after[0]) << "round " << i;
  {
    ReadTxn r = db.m().begin_read();
    EXPECT_TRUE(holds_round(r, "t", kRecords, 79));
  }
  // Reopening starts with an empty free list; the first commit releases the
  // whole pending-free chain and reuse resumes.
  ASSERT_OK(db.reopen());
  std::vector<std::uint32_t> reopened;
  for (std::uint64_t round = 80; round < 90; ++round) {
    put_all(db.m(), "t", kRecords, round);
    reopened.push_back(hwm());
  }
  for (std::size_t i = 2; i < reopened.size(); ++i) EXPECT_EQ(reopened[i], reopened[1]) << "round " << i;
  ReadTxn again = db.m().begin_read();
  EXPECT_TRUE(holds_round(again, "t", kRecords, 89));
}

struct SyncCase {
  SyncMode mode;
  std::uint64_t syncs;
  std::uint64_t flag_writes;
};

class CommitIo : public ::testing::TestWithParam<SyncCase> {};

TEST_P(CommitIo, SyncsAndWritesFollowTheSyncMode) {
  const SyncCase c = GetParam();
  TempDir dir;
  TestDb db = TestDb::file(dir / "io.db", c.mode);
  put_all(db.m(), "t", 10, 0);
  db.io().reset_counts();
  put_all(db.m(), "t", 1, 1);
  EXPECT_EQ(db.io().syncs, c.syncs);
  EXPECT_EQ(db.io().flag_writes, c.flag_writes);
  EXPECT_GE(db.io().writes, 2u);
  EXPECT_EQ(db.m().header_flags() & kHeaderFlagCommitInFlight, 0);

  db.io().reset_counts();
  const std::uint64_t gen = db.m().generation();
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.ensure_table("t"));
    EXPECT_TRUE(take(w.get("t", bytes_of(key_of(0)))).has_value());
    EXPECT_EQ(take(w.commit()), gen);
  }
  EXPECT_EQ(db.io().writes, 0u);
  EXPECT_EQ(db.io().syncs, 0u);
  EXPECT_FALSE(db.m().writer_active());
}

INSTANTIATE_TEST_SUITE_P(Modes, CommitIo,
                         ::testing::Values(SyncCase{SyncMode::Full, 2, 2}, SyncCase{SyncMode::Normal, 1, 2},
                                           SyncCase{SyncMode::Off, 0, 1}));

// Damaged commit slots on disk.
void damage_slot(PageIo& store, unsigned position) {
  std::uint8_t byte = 0;
  ASSERT_OK(store.read_at(commit_slot_offset(position) + 20, std::span(&byte, 1)));
  byte ^= 0x5A;
  ASSERT_OK(store.write_at(commit_slot_offset(position) + 20, std::span(&byte, 1)));
}

TEST(Recovery, DamagedSlotsAndInterruptedCommits) {
  TestDb db = TestDb::memory();
  put_all(db.m(), "t", 200, 1);
  put_all(db.m(), "t", 200, 2);
  const unsigned active = db.m().active_slot();
  db.close();

  // The active slot damaged: the other one (the previous commit) is used.
  damage_slot(db.store(), active);
  ASSERT_OK(db.reopen());
  EXPECT_EQ(db.m().active_slot(), 1 - active);
  {
    ReadTxn r = db.m().begin_read();
    EXPECT_TRUE(holds_round(r, "t", 200, 1));
  }
  // The next commit overwrites the damaged slot.
  put_all(db.m(), "t", 200, 3);
  EXPECT_EQ(db.m().active_slot(), active);
  db.close();
  ASSERT_OK(db.reopen());
  {
    ReadTxn r = db.m().begin_read();
    EXPECT_TRUE(holds_round(r, "t", 200, 3));
  }
  db.close();

  // Both damaged: the file cannot be opened.
  damage_slot(db.store(), 0);
  damage_slot(db.store(), 1);
  EXPECT_ERR(db.reopen(), DatabaseCorrupted);
}

TEST(Recovery, CommitInterruptedAfterItsSlotIsRolledBackAtOpen) {
  TestDb db = TestDb::memory(SyncMode::Normal);
  put_all(db.m(), "t", 100, 1);
  const CommitSlot before = db.m().committed_state();
  const unsigned active = db.m().active_slot();
  // The process "stops" right after the new slot is synced: the flags byte
  // still names the old slot and marks a commit in flight.
  db.io().fail = [](IoOp op, std::uint64_t offset) -> std::optional<StorageError> {
    if (op == IoOp::WriteAt && offset == kHeaderFlagsOffset) {
      static int calls = 0;
      if (++calls == 2) return injected_io_error();
    }
    return std::nullopt;
  };
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.insert("t", bytes_of(key_of(0)), bytes_of("lost")));
    EXPECT_ERR(w.commit(), Io);
  }
  EXPECT_TRUE(db.m().durability_unknown());
  EXPECT_ERR(db.m().begin_write(), ReopenRequired);
  db.io().fail = nullptr;
  db.close();

  EncodedHeader raw{};
  ASSERT_OK(db.store().read_at(0, raw));
  const FileHeader on_disk = take(parse_header(raw));
  EXPECT_TRUE(on_disk.commit_in_flight());
  EXPECT_GT(on_disk.slots[1 - active].txn_id, on_disk.slots[active].txn_id);

  ASSERT_OK(db.reopen());
  EXPECT_EQ(db.m().committed_state().txn_id, before.txn_id);
  ASSERT_OK(db.store().read_at(0, raw));
  const FileHeader repaired = take(parse_header(raw));
  EXPECT_EQ(repaired.header_flags, active);
  EXPECT_EQ(repaired.slots[1 - active].txn_id, before.txn_id);  // the half-finished slot was replaced
  ReadTxn r = db.m().begin_read();
  EXPECT_TRUE(holds_round(r, "t", 100, 1));
  EXPECT_FALSE(db.m().durability_unknown());
}

// The commit's slot write fails halfway. The commit puts a copy of the
// committed slot back over the torn one, so the open database checks
// clean; when that write fails as well, the next open replaces the torn
// slot. Either way the file reopens at the committed state and verifies.
TEST(Recovery, TornSlotOfAFailedCommitIsReplaced) {
  for (const bool device_keeps_failing : {false, true}) {
    SCOPED_TRACE(device_keeps_failing ? "the slot cannot be written at all" : "one slot write fails");
    TestDb db = TestDb::memory();
    put_all(db.m(), "t", 50, 1);
    const CommitSlot before = db.m().committed_state();
    const unsigned active = db.m().active_slot();
    db.io().tear_failed_writes = true;
    int failures = 0;
    db.io().fail = [&](IoOp op, std::uint64_t offset) -> std::optional<StorageError> {
      if (op != IoOp::WriteAt || offset != commit_slot_offset(1 - active)) return std::nullopt;
      if (++failures > 1 && !device_keeps_failing) return std::nullopt;
      return injected_io_error();
    };
    {
      WriteTxn w = take(db.m().begin_write());
      ASSERT_OK(w.insert("t", bytes_of(key_of(0)), bytes_of("lost")));
      EXPECT_ERR(w.commit(), Io);
    }
    if (!device_keeps_failing) {
      const IntegrityReport running = take(db.m().integrity_check());
      EXPECT_TRUE(running.ok()) << running.findings[0].message();
    }
    db.io().fail = nullptr;
    db.close();
    ASSERT_OK(db.reopen());
    EXPECT_EQ(db.m().committed_state().txn_id, before.txn_id);
    EncodedHeader raw{};
    ASSERT_OK(db.store().read_at(0, raw));
    const FileHeader repaired = take(parse_header(raw));
    EXPECT_EQ(repaired.header_flags, active);
    EXPECT_EQ(repaired.slots[1 - active].txn_id, before.txn_id);
    const IntegrityReport report = take(db.m().integrity_check());
    EXPECT_TRUE(report.ok()) << report.findings[0].message();
  }
}

TEST(Recovery, FailedPageWriteLeavesTheCommittedStateUsable) {
  TestDb db = TestDb::memory();
  put_all(db.m(), "t", 300, 1);
  const CommitSlot before = db.m().committed_state();
  db.io().fail = [](IoOp op, std::uint64_t offset) -> std::optional<StorageError> {
    if ((op == IoOp::WritePageRefs || op == IoOp::WritePage) && offset >= kFileHeaderSize)
      return injected_io_error();
    return std::nullopt;
  };
  {
    WriteTxn w = take(db.m().begin_write());
    for (int i = 0; i < 300; ++i)
      ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i, 100, 2))));
    EXPECT_ERR(w.commit(), Io);
  }
  db.io().fail = nullptr;
  EXPECT_EQ(db.m().committed_state(), before);
  EXPECT_FALSE(db.m().durability_unknown());
  put_all(db.m(), "t", 300, 3);
  ASSERT_OK(db.reopen());
  ReadTxn r = db.m().begin_read();
  EXPECT_TRUE(holds_round(r, "t", 300, 3));
}

TEST(CreateFile, NewFileLayout) {
  TestDb db = TestDb::memory();
  EXPECT_EQ(take(db.store().len()), 1049088u);
  const CommitSlot s = db.m().committed_state();
  EXPECT_EQ(s.txn_id, 1u);
  EXPECT_EQ(s.root, 0u);
  EXPECT_EQ(s.tree_depth, 1u);
  EXPECT_EQ(s.high_water_mark, 1u);
  EXPECT_EQ(s.merkle_scheme, 1u);
  EXPECT_TRUE(db.m().require_authenticated_slots());
  db.close();
  ASSERT_OK(db.reopen());
  EncodedHeader raw{};
  ASSERT_OK(db.store().read_at(0, raw));
  const FileHeader h = take(parse_header(raw));
  EXPECT_EQ(h.slots[0].txn_id, 1u);
  EXPECT_EQ(h.slots[1].txn_id, 0u);
  EXPECT_TRUE(slot_is_valid(h.slots[1], true, db.keys().mac.span()));
  ReadTxn r = db.m().begin_read();
  const PageBuf* root = take(r.page(0));
  EXPECT_EQ(stored_digest(root->span()), s.merkle_root);
  WriteTxn w = take(db.m().begin_write());
  EXPECT_EQ(w.txn_id(), 2u);
}

}  // namespace
}  // namespace viduvurar::testing_support

namespace viduvurar::testing_support {
namespace {

// A random mix of writes, overflow values, savepoints, drops and snapshots
// held across commits: after every commit each page is accounted for exactly
// once, and every held snapshot still reads what it saw.
TEST(Reclamation, EveryPageIsAccountedForUnderRandomWork) {
  TestDb db = TestDb::memory(SyncMode::Full, 64);
  std::mt19937_64 rng(11);
  std::map<std::string, std::map<std::uint64_t, std::string>> model;
  struct Held {
    ReadTxn txn;
    std::map<std::string, std::map<std::uint64_t, std::string>> seen;
  };
  std::list<Held> held;
  for (int commit = 0; commit < 120; ++commit) {
    WriteTxn w = take(db.m().begin_write());
    auto next = model;
    const int ops = 1 + static_cast<int>(rng() % 60);
    std::optional<Savepoint> sp;
    std::optional<decltype(next)> at_savepoint;
    for (int op = 0; op < ops; ++op) {
      std::string table = "t";
      table += std::to_string(rng() % 3);
      if (!next.contains(table)) {
        ASSERT_OK(w.create_table(table));
        next[table];
      }
      const std::uint64_t k = rng() % 400;
      switch (rng() % 10) {
        case 0:
        case 1: {
          const bool had = next[table].erase(k) == 1;
          ASSERT_EQ(take(w.delete_key(table, bytes_of(key_of(k)))), had);
          break;
        }
        case 2: {
          const std::string v = value_of(k, 1900 + rng() % 20000, commit);
          ASSERT_OK(w.insert(table, bytes_of(key_of(k)), bytes_of(v)));
          next[table][k] = v;
          break;
        }
        case 3:
          if (!sp) {
            sp = take(w.savepoint());
            at_savepoint = next;
          } else {
            ASSERT_OK(w.rollback_to_savepoint(std::move(*sp)));
            sp.reset();
            next = *at_savepoint;
          }
          break;
        case 4:
          if (rng() % 8 == 0 && next.size() > 1) {
            ASSERT_OK(w.drop_table(table));
            next.erase(table);
            break;
          }
          [[fallthrough]];
        default: {
          const std::string v = value_of(k, 20 + rng() % 300, commit);
          ASSERT_OK(w.insert(table, bytes_of(key_of(k)), bytes_of(v)));
          next[table][k] = v;
        }
      }
    }
    ASSERT_OK(w.commit());
    model = std::move(next);
    ASSERT_EQ(check_page_accounting(db.m()), "") << "after commit " << commit;
    if (rng() % 4 == 0) held.push_back(Held{db.m().begin_read(), model});
    if (!held.empty() && rng() % 3 == 0)
      held.erase(std::next(held.begin(), static_cast<long>(rng() % held.size())));
    for (Held& h : held) {
      for (const auto& [table, rows] : h.seen) {
        ASSERT_EQ(take(h.txn.open_table(table)).entry_count, rows.size());
        for (const auto& [k, v] : rows) ASSERT_EQ(text_of(*take(h.txn.get(table, bytes_of(key_of(k))))), v);
      }
    }
    if (commit % 40 == 39) {
      held.clear();
      ASSERT_OK(db.reopen());
    }
  }
}

}  // namespace
}  // namespace viduvurar::testing_support

namespace viduvurar::testing_support {
namespace {

// Commits that free more pages than one pending-free page lists: the chain
// spans several pages and reuse takes pages from beyond its head.
TEST(Reclamation, LongChainsAreRewrittenAndReused) {
  TestDb db = TestDb::memory(SyncMode::Full, 4096);
  constexpr std::uint64_t kRecords = 50000;
  std::vector<std::uint32_t> marks;
  for (std::uint64_t round = 0; round < 8; ++round) {
    put_all(db.m(), "t", kRecords, round);
    ASSERT_EQ(check_page_accounting(db.m()), "") << "round " << round;
    marks.push_back(db.m().committed_state().high_water_mark);
    if (round == 4) ASSERT_OK(db.reopen());
  }
  EXPECT_GT(marks[0], 700u);  // more pages than one pending-free page lists
  // After warm-up only a few chain pages are new; after the reopen one more
  // generation of pages comes from the high-water mark, then none.
  EXPECT_LT(marks[4] - marks[2], marks[0] / 50);
  EXPECT_EQ(marks[7], marks[6]);
  ReadTxn r = db.m().begin_read();
  EXPECT_TRUE(holds_round(r, "t", kRecords, 7));
}


// Single-record commits into a three-level table, each changed branch taking
// its unchanged children's digests from the children kept for its old copy:
// inserts into one region split its leaves (the branch gains a child), deletes
// from another empty and unlink leaves (it loses one), replacements turn
// values into overflow chains and back, savepoints roll back, one commit
// fails at its page writes, and the database is reopened (nothing kept). The
// integrity check recomputes every digest from the pages and must agree.
TEST(MerkleDigests, KeptBranchChildrenAgreeWithRecomputedDigests) {
  TestDb db = TestDb::memory(SyncMode::Full, 4096);
  constexpr std::uint64_t kRecords = 40000;  // about 600 leaves under two branch levels
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (std::uint64_t i = 0; i < kRecords; ++i)
      ASSERT_OK(w.insert("t", bytes_of(key_of(2 * i)), bytes_of(value_of(i, 100))));
    ASSERT_OK(w.commit());
  }
  std::mt19937_64 rng(5);
  std::uint64_t grow = 2 * 9000 + 1;  // odd keys go in here, in order
  std::uint64_t drain = 2 * 30000;    // even keys go from here, in order
  auto check = [&](const char* when, int commit) {
    const IntegrityReport report = take(db.m().integrity_check());
    ASSERT_TRUE(report.ok()) << when << " " << commit << ": " << report.findings.size() << " findings";
  };
  for (int commit = 0; commit < 700; ++commit) {
    if (commit == 350) {
      // A commit that fails after its digests were computed keeps nothing.
      db.io().fail = [](IoOp op, std::uint64_t offset) -> std::optional<StorageError> {
        if ((op == IoOp::WritePageRefs || op == IoOp::WritePage) && offset >= kFileHeaderSize)
          return injected_io_error();
        return std::nullopt;
      };
      WriteTxn w = take(db.m().begin_write());
      ASSERT_OK(w.insert("t", bytes_of(key_of(2 * 5000 + 1)), bytes_of(value_of(1, 100))));
      EXPECT_ERR(w.commit(), Io);
      db.io().fail = nullptr;
    }
    WriteTxn w = take(db.m().begin_write());
    const std::uint64_t pick = 2 * (rng() % kRecords);
    switch (rng() % 8) {
      case 0:
      case 1:
        ASSERT_OK(w.insert("t", bytes_of(key_of(grow)), bytes_of(value_of(grow, 100))));
        grow += 2;
        break;
      case 2:
      case 3:
        ASSERT_OK(w.delete_key("t", bytes_of(key_of(drain))));
        drain += 2;
        break;
      case 4:
        ASSERT_OK(w.insert("t", bytes_of(key_of(pick)), bytes_of(value_of(pick, 3000 + rng() % 9000, 1))));
        break;
      case 5: {
        Savepoint sp = take(w.savepoint());
        ASSERT_OK(w.delete_key("t", bytes_of(key_of(pick))));
        ASSERT_OK(w.rollback_to_savepoint(std::move(sp)));
        ASSERT_OK(w.insert("t", bytes_of(key_of(pick + 1)), bytes_of(value_of(pick, 60))));
        break;
      }
      default:
        ASSERT_OK(w.insert("t", bytes_of(key_of(pick)), bytes_of(value_of(pick, 100, 2))));
    }
    ASSERT_OK(w.commit());
    if (commit % 100 == 99) check("after commit", commit);
    if (commit == 500) {
      ASSERT_OK(db.reopen());
      check("after reopen", commit);
    }
  }
  check("at the end", 700);
}

// Lists that stop being kept become spares and are never found again: a
// replaced or erased branch's list is handed to the next commit (at most
// kMaxSpares of them). That a reused list carries nothing of its old
// contents into a digest is what the test above checks: its branches grow
// and shrink while every commit digests into the lists the last one dropped.
TEST(MerkleDigests, DroppedBranchListsAreReusedNotFound) {
  auto list_of = [](std::size_t n, PageId first) {
    auto l = std::make_unique<BranchChildren>();
    for (std::size_t i = 0; i < n; ++i) l->ids.push_back(first + static_cast<PageId>(i));
    l->digests.assign(n * kMerkleRootSize, 0xAB);
    return l;
  };
  BranchDigestCache cache;
  cache.put(7, list_of(400, 10));
  const BranchChildren* first = cache.find(7);
  cache.put(7, list_of(3, 20));  // replaced: the old list is a spare
  ASSERT_NE(cache.find(7), nullptr);
  EXPECT_EQ(cache.find(7)->ids.front(), 20u);
  cache.erase(7);  // freed: its list is a spare too
  cache.erase(8);  // not kept: nothing happens
  EXPECT_EQ(cache.find(7), nullptr);
  EXPECT_EQ(cache.size(), 0u);
  std::vector<std::unique_ptr<BranchChildren>> spares = cache.take_spares();
  ASSERT_EQ(spares.size(), 2u);
  EXPECT_EQ(spares[0].get(), first);
  EXPECT_TRUE(cache.take_spares().empty());
  for (std::size_t i = 0; i < BranchDigestCache::kMaxSpares + 3; ++i) cache.give_spare(list_of(1, 1));
  EXPECT_EQ(cache.take_spares().size(), BranchDigestCache::kMaxSpares);
}

}  // namespace
}  // namespace viduvurar::testing_support
