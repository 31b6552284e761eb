#include <gtest/gtest.h>

#include <functional>
#include <unordered_map>

#include "storage/crypto/page_cipher.hpp"
#include "storage/txn/drop_if_present.hpp"
#include "storage/support/engine.hpp"
#include "storage/support/temp_dir.hpp"

namespace viduvurar::testing_support {
namespace {

std::optional<std::string> read_value(TxnManager& m, std::string_view table, std::string_view key) {
  ReadTxn r = m.begin_read();
  auto v = take(r.get(table, bytes_of(key)));
  if (!v) return std::nullopt;
  return text_of(*v);
}

TEST(WriteTxn, SavepointRollbackThenCommitSurvivesReopens) {
  TempDir dir;
  TestDb db = TestDb::file(dir / "sp.db");
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (int i = 0; i < 300; ++i) ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i, 200))));
    Savepoint sp = take(w.savepoint());
    for (int i = 0; i < 300; i += 3) ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of("rolled back")));
    ASSERT_OK(w.insert("t", bytes_of("zz"), bytes_of("rolled back")));
    ASSERT_OK(w.rollback_to_savepoint(std::move(sp)));
    EXPECT_GT(w.page_version(), w.txn_id());
    for (int i = 0; i < 300; i += 2)
      ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i, 50, 1))));
    EXPECT_FALSE(take(w.get("t", bytes_of("zz"))).has_value());
    ASSERT_OK(w.commit());
  }
  auto expect_all = [&](int round) {
    for (int i = 0; i < 300; ++i) {
      const std::string want = i % 2 == 0 ? value_of(i, 50, round) : value_of(i, 200);
      ASSERT_EQ(read_value(db.m(), "t", key_of(i)), want) << i;
    }
    EXPECT_EQ(read_value(db.m(), "t", "zz"), std::nullopt);
  };
  expect_all(1);
  ASSERT_OK(db.reopen());
  expect_all(1);
  {
    WriteTxn w = take(db.m().begin_write());
    EXPECT_GT(w.txn_id(), db.m().committed_state().txn_id);
    for (int i = 0; i < 300; i += 2)
      ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i, 50, 2))));
    ASSERT_OK(w.commit());
  }
  ASSERT_OK(db.reopen());
  expect_all(2);
}

TEST(WriteTxn, SavepointsRestoreStateAndNest) {
  TestDb db = TestDb::memory();
  WriteTxn w = take(db.m().begin_write());
  ASSERT_OK(w.create_table("t"));
  for (int i = 0; i < 100; ++i) ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i))));
  const TreeState before = *w.find_table_state("t");
  const std::uint32_t next_before = w.allocator().next_page_id();
  const std::size_t freed_before = w.allocator().freed().size();

  Savepoint s1 = take(w.savepoint());
  for (int i = 100; i < 2000; ++i) ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i))));
  ASSERT_OK(w.create_table("u"));
  const std::vector<PageId> added(w.allocator().allocated().begin(), w.allocator().allocated().end());
  Savepoint s2 = take(w.savepoint());
  ASSERT_OK(w.delete_key("t", bytes_of(key_of(5))));
  ASSERT_OK(w.rollback_to_savepoint(std::move(s2)));
  EXPECT_TRUE(take(w.get("t", bytes_of(key_of(5)))).has_value());
  EXPECT_TRUE(w.find_table_state("u") != nullptr);
  ASSERT_OK(w.rollback_to_savepoint(std::move(s1)));

  const TreeState& after = *w.find_table_state("t");
  EXPECT_EQ(after.root, before.root);
  EXPECT_EQ(after.entry_count, 100u);
  EXPECT_EQ(w.allocator().next_page_id(), next_before);
  EXPECT_EQ(w.allocator().freed().size(), freed_before);
  EXPECT_EQ(w.find_table_state("u"), nullptr);
  EXPECT_ERR(w.ensure_table("u"), TableNotFound);
  for (PageId id : added) {
    if (id >= next_before) {
      EXPECT_FALSE(w.pages().contains(id)) << id;
    }
  }

  // A poisoned transaction is healthy again after a rollback to an earlier savepoint.
  Savepoint s3 = take(w.savepoint());
  auto token = std::make_shared<CancelToken>();
  w.set_cancel(token);
  token->cancel();
  EXPECT_ERR(w.insert("t", bytes_of("k"), bytes_of("v")), Interrupted);
  EXPECT_EQ(w.poison(), kHealthy);  // refused at the entry check: nothing changed
  w.set_cancel(nullptr);
  w.poison_with(StorageError::database_corrupted());
  EXPECT_ERR(w.insert("t", bytes_of("k"), bytes_of("v")), TransactionFailed);
  ASSERT_OK(w.rollback_to_savepoint(std::move(s3)));
  ASSERT_OK(w.insert("t", bytes_of("k"), bytes_of("v")));
}

// A delete after a savepoint copied the leaf the previous delete used must
// see that copy, not the stale body.
TEST(WriteTxn, DeleteAfterSavepointCopiesSeesLatestLeaf) {
  TestDb db = TestDb::memory();
  WriteTxn w = take(db.m().begin_write());
  ASSERT_OK(w.create_table("t"));
  for (int i = 0; i < 2000; i += 2) ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i, 40))));
  ASSERT_TRUE(take(w.delete_key("t", bytes_of(key_of(100)))));
  Savepoint sp = take(w.savepoint());
  ASSERT_OK(w.insert("t", bytes_of(key_of(101)), bytes_of("kept")));
  ASSERT_TRUE(take(w.delete_key("t", bytes_of(key_of(102)))));
  EXPECT_EQ(text_of(*take(w.get("t", bytes_of(key_of(101))))), "kept");
  ASSERT_OK(w.commit());
  EXPECT_EQ(read_value(db.m(), "t", key_of(101)), "kept");
  EXPECT_EQ(read_value(db.m(), "t", key_of(102)), std::nullopt);
  (void)sp;
}

TEST(WriteTxn, CancellationPoisonsAndReleasesTheGate) {
  TestDb db = TestDb::memory();
  auto token = std::make_shared<CancelToken>();
  {
    WriteTxn w = take(db.m().begin_write());
    w.set_cancel(token);
    ASSERT_OK(w.create_table("t"));
    ASSERT_OK(w.insert("t", bytes_of("a"), bytes_of("1")));
    token->cancel();
    EXPECT_ERR(w.commit(), Interrupted);
  }
  EXPECT_FALSE(db.m().writer_active());
  {
    WriteTxn w = take(db.m().begin_write());
    auto late = std::make_shared<CancelToken>();
    w.set_cancel(late);
    ASSERT_OK(w.create_table("t"));
    // Cancelled between the work and the epilogue: the write stays, the transaction is poisoned.
    late->cancel();
    w.set_cancel(nullptr);
    ASSERT_OK(w.insert("t", bytes_of("a"), bytes_of("1")));
    w.set_cancel(late);
    EXPECT_ERR(w.success_epilogue(), Interrupted);
    EXPECT_EQ(w.poison(), kPoisonInterrupted);
    w.set_cancel(nullptr);
    EXPECT_ERR(w.insert("t", bytes_of("b"), bytes_of("2")), Interrupted);
    EXPECT_ERR(w.commit(), Interrupted);
  }
  WriteTxn again = take(db.m().begin_write());
  EXPECT_ERR(again.ensure_table("t"), TableNotFound);
}

TEST(WriteTxn, SizeLimitsLeaveTheTransactionHealthy) {
  TestDb db = TestDb::memory();
  WriteTxn w = take(db.m().begin_write());
  ASSERT_OK(w.create_table("t"));
  const std::string key_max(kMaxKeySize, 'k');
  ASSERT_OK(w.insert("t", bytes_of(key_max), bytes_of("v")));
  const std::string key_over(kMaxKeySize + 1, 'k');
  auto too_long = w.insert("t", bytes_of(key_over), bytes_of("v"));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message(), "key too large: 2049 bytes (max 2048)");
  const std::uint8_t byte = 0;
  const ByteView huge(&byte, kMaxValueSize + 1);  // only its size is looked at
  auto value_over = w.insert("t", bytes_of("k"), huge);
  ASSERT_FALSE(value_over.ok());
  EXPECT_EQ(value_over.error().message(), "value too large: 1073741825 bytes (max 1073741824)");
  EXPECT_EQ(w.poison(), kHealthy);
  ASSERT_OK(w.commit());
}

TEST(NamedTables, CreateDropRenameClearAndList) {
  TestDb db = TestDb::memory();
  {
    WriteTxn w = take(db.m().begin_write());
    const std::uint32_t next = w.allocator().next_page_id();
    ASSERT_OK(w.create_table("alpha"));
    EXPECT_EQ(w.allocator().next_page_id(), next + 2);  // the directory root and the table's root
    EXPECT_ERR(w.create_table("alpha"), TableAlreadyExists);
    ASSERT_OK(w.create_table("beta"));
    ASSERT_OK(w.create_table("gamma"));
    for (int i = 0; i < 10; ++i) ASSERT_OK(w.insert("beta", bytes_of(key_of(i)), bytes_of("b")));
    EXPECT_FALSE(take(w.table_root("nope")).has_value());
    EXPECT_ERR(w.drop_table("nope"), TableNotFound);
    ASSERT_OK(w.commit());
  }
  {
    WriteTxn w = take(db.m().begin_write());
    const PageId old_root = take(w.table_root("beta"))->first;
    EXPECT_EQ(take(w.clear_table("beta")), 10u);
    EXPECT_NE(take(w.table_root("beta"))->first, old_root);
    const auto& freed = w.allocator().freed();
    EXPECT_NE(std::find(freed.begin(), freed.end(), old_root), freed.end());
    ASSERT_OK(w.rename_table("gamma", "delta"));
    EXPECT_ERR(w.rename_table("alpha", "beta"), TableAlreadyExists);
    ASSERT_OK(w.drop_table("alpha"));
    ASSERT_OK(w.insert("delta", bytes_of("x"), bytes_of("y")));
    ASSERT_OK(w.commit());
  }
  ASSERT_OK(db.reopen());
  const std::vector<NamedTableInfo> tables = take(db.m().list_named_tables());
  std::vector<std::string> names;
  for (const NamedTableInfo& t : tables) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"beta", "delta"}));
  ReadTxn r = db.m().begin_read();
  EXPECT_EQ(take(r.open_table("beta")).entry_count, 0u);
  EXPECT_EQ(take(r.open_table("delta")).entry_count, 1u);
  EXPECT_ERR(r.open_table("gamma"), TableNotFound);
  EXPECT_ERR(r.open_table("alpha"), TableNotFound);
  EXPECT_FALSE(take(r.table_root("alpha")).has_value());
}

// drop_table_if_present answers from the directory each writer sees: an
// absence remembered for one committed directory never hides a table that a
// later commit, the transaction itself or another database holds, and a
// savepoint rollback brings a dropped name back.
TEST(NamedTables, DropIfPresentFollowsTheDirectory) {
  TestDb db = TestDb::memory();
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("kept"));
    ASSERT_OK(w.commit());
  }
  for (int round = 0; round < 2; ++round) {
    WriteTxn w = take(db.m().begin_write());
    for (int probe = 0; probe < 2; ++probe) {  // the second answers from the remembered absence
      EXPECT_FALSE(take(drop_table_if_present(w, "ghost"))) << round << probe;
      EXPECT_FALSE(w.directory_dirty()) << round << probe;
      EXPECT_EQ(w.poison(), kHealthy);
    }
    ASSERT_OK(w.insert("kept", bytes_of("k"), bytes_of("v")));
    ASSERT_OK(w.commit());
  }
  {
    // Absent in the committed directory, then created by this transaction;
    // dropped and created again.
    WriteTxn w = take(db.m().begin_write());
    EXPECT_FALSE(take(drop_table_if_present(w, "ghost")));
    ASSERT_OK(w.create_table("ghost"));
    EXPECT_TRUE(take(drop_table_if_present(w, "ghost")));
    EXPECT_FALSE(take(drop_table_if_present(w, "ghost")));
    ASSERT_OK(w.create_table("ghost"));
    ASSERT_OK(w.insert("ghost", bytes_of("g"), bytes_of("1")));
    ASSERT_OK(w.commit());
  }
  EXPECT_EQ(read_value(db.m(), "ghost", "g"), "1");
  {
    // A name renamed away is absent; renamed back it is found.
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.rename_table("ghost", "shade"));
    EXPECT_FALSE(take(drop_table_if_present(w, "ghost")));
    ASSERT_OK(w.rename_table("shade", "ghost"));
    EXPECT_TRUE(take(drop_table_if_present(w, "ghost")));
  }
  {
    // Created by an earlier commit: found and dropped; a savepoint rollback
    // restores it for the next probe.
    WriteTxn w = take(db.m().begin_write());
    Savepoint sp = take(w.savepoint());
    EXPECT_TRUE(take(drop_table_if_present(w, "ghost")));
    EXPECT_ERR(w.ensure_table("ghost"), TableNotFound);
    ASSERT_OK(w.rollback_to_savepoint(std::move(sp)));
    EXPECT_TRUE(take(drop_table_if_present(w, "ghost")));
    EXPECT_TRUE(take(drop_table_if_present(w, "kept")));
    ASSERT_OK(w.commit());
  }
  ReadTxn r = db.m().begin_read();
  EXPECT_ERR(r.open_table("ghost"), TableNotFound);
  EXPECT_ERR(r.open_table("kept"), TableNotFound);

  // Two databases whose commits carry the same txn ids: an absence found in
  // one is no answer for the other.
  TestDb a = TestDb::memory();
  TestDb b = TestDb::memory();
  for (TestDb* d : {&a, &b}) {
    WriteTxn w = take(d->m().begin_write());
    ASSERT_OK(w.create_table(d == &a ? "kept" : "ghost"));
    ASSERT_OK(w.commit());
  }
  WriteTxn wa = take(a.m().begin_write());
  WriteTxn wb = take(b.m().begin_write());
  ASSERT_EQ(wa.committed().txn_id, wb.committed().txn_id);
  EXPECT_FALSE(take(drop_table_if_present(wa, "ghost")));
  EXPECT_TRUE(take(drop_table_if_present(wb, "ghost")));
}

TEST(NamedTables, NameHashCollisionsAreRefused) {
  const auto [first, second] = colliding_names();
  ASSERT_EQ(named_table_hash(first), named_table_hash(second));
  TestDb db = TestDb::memory();
  WriteTxn w = take(db.m().begin_write());
  ASSERT_OK(w.create_table(first));
  auto refused = w.create_table(second);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), StorageError::Kind::NamedTableHashCollision);
  EXPECT_EQ(refused.error().message(),
            fmt::format("table name {} collides with existing table {} in commit-slot hash 0x{:08x}", second,
                        first, named_table_hash(first)));
  // Renaming a table to a name that collides only with itself is fine.
  ASSERT_OK(w.rename_table(first, second));
  ASSERT_OK(w.commit());
  EXPECT_EQ(take(db.m().list_named_tables()).size(), 1u);
}

// A writer opens a table from the directory resolutions its commit's
// readers share while it has not changed the directory itself: the slot's
// newer location and count still win, and a name the transaction dropped
// or renamed stays gone although a resolution of it is shared.
TEST(NamedTables, OpeningFromSharedResolutionsFollowsTheTransaction) {
  for (const SyncMode mode : {SyncMode::Off, SyncMode::Full}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TestDb db = TestDb::memory(mode);
    {
      WriteTxn w = take(db.m().begin_write());
      ASSERT_OK(w.create_table("a"));
      ASSERT_OK(w.create_table("b"));
      ASSERT_OK(w.commit());
    }
    // Single-row commits move each table's root; readers and writers
    // resolve the names in between.
    for (int i = 0; i < 40; ++i) {
      {
        ReadTxn r = db.m().begin_read();
        EXPECT_EQ(take(r.open_table("a")).entry_count, static_cast<std::uint64_t>(i));
      }
      WriteTxn w = take(db.m().begin_write());
      EXPECT_EQ(take(w.table_entry_count("a")), static_cast<std::uint64_t>(i));
      ASSERT_OK(w.insert("a", bytes_of(key_of(i)), bytes_of(value_of(i, 300))));
      ASSERT_OK(w.insert("b", bytes_of(key_of(i)), bytes_of("b")));
      ASSERT_OK(w.commit());
    }
    for (int i = 0; i < 40; ++i) ASSERT_EQ(read_value(db.m(), "a", key_of(i)), value_of(i, 300)) << i;
    {
      WriteTxn w = take(db.m().begin_write());
      ASSERT_OK(w.drop_table("a"));
      EXPECT_ERR(w.ensure_table("a"), TableNotFound);
      EXPECT_FALSE(take(w.table_root("a")).has_value());
      ASSERT_OK(w.rename_table("b", "c"));
      EXPECT_ERR(w.ensure_table("b"), TableNotFound);
      EXPECT_EQ(take(w.table_entry_count("c")), 40u);
      // Dropped without committing: both names are there for the next writer.
    }
    {
      WriteTxn w = take(db.m().begin_write());
      Savepoint sp = take(w.savepoint());
      ASSERT_OK(w.drop_table("a"));
      ASSERT_OK(w.rollback_to_savepoint(std::move(sp)));
      EXPECT_EQ(take(w.table_entry_count("a")), 40u);
      ASSERT_OK(w.drop_table("b"));
      ASSERT_OK(w.commit());
    }
    WriteTxn w = take(db.m().begin_write());
    EXPECT_ERR(w.ensure_table("b"), TableNotFound);
    EXPECT_EQ(take(w.table_entry_count("a")), 40u);
    ASSERT_OK(w.insert("a", bytes_of("zz"), bytes_of("v")));
    ASSERT_OK(w.commit());
    ASSERT_OK(db.reopen());
    ReadTxn r = db.m().begin_read();
    EXPECT_EQ(take(r.open_table("a")).entry_count, 41u);
    EXPECT_ERR(r.open_table("b"), TableNotFound);
  }
}

// Values at the inline and page boundaries, and the chains behind them.
TEST(OverflowValues, BoundariesRoundTripAndChainsAreFreed) {
  TestDb db = TestDb::memory();
  const std::vector<std::size_t> sizes = {0, 1920, 1921, 8092, 8093, 3 * 8092 + 5};
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("v"));
    for (std::size_t n : sizes)
      ASSERT_OK(w.insert("v", bytes_of(std::to_string(n)), bytes_of(value_of(n, n))));
    for (std::size_t n : sizes)
      EXPECT_EQ(text_of(*take(w.get("v", bytes_of(std::to_string(n))))), value_of(n, n));
    ASSERT_OK(w.commit());
  }
  ReadTxn r = db.m().begin_read();
  for (std::size_t n : sizes)
    EXPECT_EQ(text_of(*take(r.get("v", bytes_of(std::to_string(n))))), value_of(n, n)) << n;
  std::vector<std::size_t> scanned;
  ASSERT_OK(r.walk_entries("v", [&](ByteView, ByteView value) {
    scanned.push_back(value.size());
    return ScanStep::Continue;
  }));
  EXPECT_EQ(scanned.size(), sizes.size());

  // The cells: inline up to 1920 bytes, an 8-byte reference above.
  const TableEntry t = take(r.open_table("v"));
  const ConstPageSpan leaf = take(r.page(t.root))->span();
  std::unordered_map<std::string, PageId> heads;
  for (std::size_t i = 0; i < Page::cell_count(leaf); ++i) {
    const LeafCell c = leaf_cell_at(leaf, i);
    const std::size_t n = std::stoul(std::string(as_text(c.key)));
    EXPECT_EQ(c.value_type, n > kMaxInlineValueSize ? ValueType::Overflow : ValueType::Inline) << n;
    if (c.value_type == ValueType::Overflow) heads[std::string(as_text(c.key))] = load_le32(c.value.data());
  }
  {
    // 8093 bytes take two pages, the second holding one byte.
    const ConstPageSpan head = take(r.page(heads["8093"]))->span();
    EXPECT_EQ(overflow_count(head), 8092u);
    EXPECT_EQ(overflow_count(take(r.page(Page::link(head)))->span()), 1u);
  }

  WriteTxn w = take(db.m().begin_write());
  ASSERT_FALSE(take(w.insert("v", bytes_of("8093"), bytes_of("now inline"))));
  const std::vector<PageId>& freed = w.allocator().freed();
  const PageId head = heads["8093"];
  EXPECT_NE(std::find(freed.begin(), freed.end(), head), freed.end());
  const PageId second = Page::link(take(r.page(head))->span());
  EXPECT_NE(std::find(freed.begin(), freed.end(), second), freed.end());

  // insert_or_get on a key holding a chain returns the whole old value and keeps no new chain.
  const std::size_t allocated = w.allocator().allocated().size();
  const auto existing = take(w.insert_or_get("v", bytes_of("8092"), bytes_of(std::string(9000, 'n'))));
  ASSERT_TRUE(existing.has_value());
  EXPECT_EQ(text_of(*existing), value_of(8092, 8092));
  const std::vector<PageId> staged(w.allocator().allocated().begin() + static_cast<std::ptrdiff_t>(allocated),
                                   w.allocator().allocated().end());
  ASSERT_EQ(staged.size(), 2u);
  for (PageId p : staged) EXPECT_NE(std::find(freed.begin(), freed.end(), p), freed.end()) << p;
  ASSERT_OK(w.commit());
  EXPECT_EQ(read_value(db.m(), "v", "8093"), "now inline");
}

TEST(OverflowValues, AlteredChainPageFailsTheDigestCheck) {
  TestDb db = TestDb::memory();
  const std::string value = value_of(1, 20000);
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("v"));
    ASSERT_OK(w.insert("v", bytes_of("big"), bytes_of(value)));
    ASSERT_OK(w.commit());
  }
  PageId head = 0;
  {
    ReadTxn r = db.m().begin_read();
    const LeafCell c = leaf_cell_at(take(r.page(take(r.open_table("v")).root))->span(), 0);
    head = load_le32(c.value.data());
  }
  // Change one data byte of the second chain page and re-encrypt it under the right keys.
  PageBody body;
  const PageMacState mac = hmac_sha256_start_u32(db.keys().mac, kDefaultMacDomain);
  PageBody head_body;
  ASSERT_OK(read_page_body(db.store(), PageKeys{db.keys().dek, mac}, head, head_body));
  const PageId victim = Page::link(head_body);
  ASSERT_OK(read_page_body(db.store(), PageKeys{db.keys().dek, mac}, victim, body));
  body[kOverflowDataOffset + 100] ^= 0x01;
  Page::store_checksum(body);
  std::array<std::uint8_t, kPageFrameSize> frame{};
  encrypt_page_with_keys(db.keys().dek, db.keys().mac, victim, kDefaultMacDomain, body, frame);
  ASSERT_OK(db.store().write_page(page_frame_offset(victim), frame));

  ReadTxn r = db.m().begin_read();
  auto read = r.get("v", bytes_of("big"));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(),
            fmt::format("corrupted overflow chain: overflow head page:{} payload digest does "
                        "not match its contents",
                        head));
}

// The freeing walks check the whole structure before they free anything:
// a damaged table leaves the freed list and the transaction as they were.
TEST(FreeingWalks, DamagedChainsFreeNothing) {
  TestDb db = TestDb::memory();
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    ASSERT_OK(w.insert("t", bytes_of("a"), bytes_of(value_of(1, 9000))));
    ASSERT_OK(w.insert("t", bytes_of("b"), bytes_of(value_of(2, 9000))));
    ASSERT_OK(w.insert("t", bytes_of("c"), bytes_of("small")));
    ASSERT_OK(w.create_table("one"));
    ASSERT_OK(w.commit());
  }
  // The leaf's cells and the two chains as committed.
  PageId root = 0;
  PageId head_a = 0;
  PageId head_b = 0;
  PageId second_a = 0;
  {
    ReadTxn r = db.m().begin_read();
    root = take(r.open_table("t")).root;
    const ConstPageSpan leaf = take(r.page(root))->span();
    head_a = load_le32(leaf_cell_at(leaf, 0).value.data());
    head_b = load_le32(leaf_cell_at(leaf, 1).value.data());
    second_a = Page::link(take(r.page(head_a))->span());
  }
  // Points the overflow reference of leaf cell `i` at `head`.
  auto set_reference = [&](WriteTxn& w, std::size_t i, PageId head) {
    ASSERT_OK(w.ensure_page(root));
    PageSpan body = page_make_mut(*w.pages().find(root));
    const auto at = leaf_cell_at(body, i).value.data() - body.data();
    store_le32(body.data() + at, head);
  };
  struct Case {
    const char* what;
    std::function<void(WriteTxn&)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"two references to one chain", [&](WriteTxn& w) { set_reference(w, 1, head_a); },
       fmt::format("corrupted overflow chain: page page:{} is referenced more than once", head_a)},
      {"a chain whose last page leads back to its first",
       [&](WriteTxn& w) {
         ASSERT_OK(w.ensure_page(second_a));
         Page::set_link(page_make_mut(*w.pages().find(second_a)), head_a);
       },
       fmt::format("corrupted overflow chain: cycle or duplicate reference to page page:{}", head_a)},
      {"a chain that leads into the tree", [&](WriteTxn& w) { set_reference(w, 0, root); },
       fmt::format("invalid page type 2 on page page:{}", root)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.ensure_table("t"));
    c.damage(w);
    auto dropped = w.drop_table("t");
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error().message(), c.message);
    auto cleared = w.clear_table("t");
    ASSERT_FALSE(cleared.ok());
    EXPECT_EQ(cleared.error().message(), c.message);
    EXPECT_TRUE(w.allocator().freed().empty());
    EXPECT_EQ(w.poison(), kHealthy);
    EXPECT_EQ(text_of(*take(w.get("t", bytes_of("c")))), "small");
  }
  {
    // Freeing one chain on its own (a delete) checks the chain the same way,
    // but the delete has already changed the tree, so the failure poisons.
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.ensure_page(second_a));
    Page::set_link(page_make_mut(*w.pages().find(second_a)), head_a);
    ASSERT_OK(w.free_page_chain(0));
    EXPECT_TRUE(w.allocator().freed().empty());
    auto deleted = w.delete_key("t", bytes_of("a"));
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error().message(),
              fmt::format("corrupted overflow chain: cycle or duplicate reference to page page:{}", head_a));
    EXPECT_EQ(w.poison(), kPoisonFailed);
    EXPECT_ERR(w.commit(), TransactionFailed);
  }
  // Freeing a one-leaf table appends exactly its root; an intact table its
  // tree pages, then its chains in cell order.
  WriteTxn w = take(db.m().begin_write());
  const PageId one = take(w.table_root("one"))->first;
  ASSERT_OK(w.drop_table("one"));
  // The directory's leaf was copied by the removal of the name.
  ASSERT_EQ(w.allocator().freed().size(), 2u);
  EXPECT_EQ(w.allocator().freed()[0], one);
  ASSERT_OK(w.drop_table("t"));
  const std::vector<PageId> freed(w.allocator().freed().begin() + 2, w.allocator().freed().end());
  EXPECT_EQ(freed, (std::vector<PageId>{root, head_a, second_a, head_b, Page::link(take(w.node(head_b)))}));
}

// A directory entry whose value is a tombstone counts as absent: the table
// cannot be opened, and creating the name takes the entry's place.
TEST(NamedTables, TombstonedDirectoryEntryIsAbsent) {
  TestDb db = TestDb::memory();
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("gone"));
    ASSERT_OK(w.insert("gone", bytes_of("k"), bytes_of("v")));
    ASSERT_OK(w.create_table("kept"));
    ASSERT_OK(w.commit());
  }
  WriteTxn w = take(db.m().begin_write());
  ASSERT_OK(w.load_directory());
  EXPECT_EQ(w.directory()->entry_count, 2u);
  const PageId dir = w.directory()->root;
  ASSERT_OK(w.ensure_page(dir));
  {
    PageSpan body = page_make_mut(*w.pages().find(dir));
    const LeafSearch at = leaf_search(body, bytes_of("gone"));
    ASSERT_TRUE(at.found);
    const auto type_at = leaf_cell_at(body, at.index).value.data() - body.data() - 1;
    body[static_cast<std::size_t>(type_at)] = static_cast<std::uint8_t>(ValueType::Tombstone);
  }
  EXPECT_ERR(w.ensure_table("gone"), TableNotFound);
  EXPECT_FALSE(take(w.table_root("gone")).has_value());
  EXPECT_ERR(w.drop_table("gone"), TableNotFound);
  EXPECT_EQ(w.poison(), kHealthy);
  ASSERT_OK(w.create_table("gone"));
  EXPECT_EQ(take(w.table_entry_count("gone")), 0u);
  ASSERT_OK(w.commit());
  ASSERT_OK(db.reopen());
  ReadTxn r = db.m().begin_read();
  EXPECT_EQ(take(r.open_table("gone")).entry_count, 0u);
  EXPECT_FALSE(take(r.get("gone", bytes_of("k"))).has_value());
  EXPECT_EQ(take(db.m().list_named_tables()).size(), 2u);
}

// Failures of the delete and staging paths: which poison and which leave
// the transaction healthy.
TEST(WriteTxn, DeleteAndStagingFailuresPoisonAsTheRuleSays) {
  TestDb db = TestDb::memory();
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    ASSERT_OK(w.insert("t", bytes_of("a"), bytes_of("1")));
    ASSERT_OK(w.commit());
  }
  {
    // An entry count of 0 while a key is present: corrupted, and poisoned.
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.ensure_table("t"));
    w.find_table_state("t")->entry_count = 0;
    EXPECT_FALSE(take(w.delete_key("t", bytes_of("b"))));
    EXPECT_EQ(w.poison(), kHealthy);
    EXPECT_ERR(w.delete_key("t", bytes_of("a")), DatabaseCorrupted);
    EXPECT_EQ(w.poison(), kPoisonFailed);
    EXPECT_ERR(w.delete_key("t", bytes_of("a")), TransactionFailed);
  }
  {
    // A cancellation before the first page of a chain is allocated leaves
    // the transaction healthy and allocates nothing.
    WriteTxn w = take(db.m().begin_write());
    auto token = std::make_shared<CancelToken>();
    token->cancel();
    w.set_cancel(token);
    const std::string big(5000, 'x');
    EXPECT_ERR(w.stage_overflow_chain(bytes_of(big)), Interrupted);
    EXPECT_TRUE(w.allocator().allocated().empty());
    EXPECT_EQ(w.poison(), kHealthy);
    w.set_cancel(nullptr);
    const StagedValue inline_value = take(w.stage_overflow_chain(bytes_of(std::string(1920, 'y'))));
    EXPECT_EQ(inline_value.type, ValueType::Inline);
    EXPECT_TRUE(w.allocator().allocated().empty());
    const StagedValue chain = take(w.stage_overflow_chain(bytes_of(big)));
    EXPECT_EQ(chain.type, ValueType::Overflow);
    EXPECT_EQ(load_le32(chain.reference.data()), w.allocator().allocated().front());
    EXPECT_EQ(load_le32(chain.reference.data() + 4), 5000u);
  }
}

// Committed pages reach the write transaction only below the high-water
// mark and with their own id and a transaction id not newer than the last
// commit; descents refuse looping branch chains.
TEST(WriteTxnPages, BoundsIdentityAndLoopingChains) {
  TestDb db = TestDb::memory();
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (int i = 0; i < 60; ++i) {
      ASSERT_OK(w.insert("t", bytes_of(key_of(i) + std::string(1900, 'k')), bytes_of(value_of(i, 100))));
    }
    ASSERT_OK(w.commit());
  }
  const CommitSlot s = db.m().committed_state();
  const TableEntry t = take(db.m().begin_read().open_table("t"));
  ASSERT_GE(t.depth, 3u);
  auto fake = [](PageId id, std::uint64_t txn) {
    SharedPage p = new_page();
    Page::init_into(p->span(), id, PageType::Leaf, txn);
    return p;
  };
  {
    WriteTxn w = take(db.m().begin_write());
    // A cached page at the high-water mark is still out of bounds.
    db.m().pool().insert(s.high_water_mark, fake(s.high_water_mark, 1));
    EXPECT_ERR(w.load_page(s.high_water_mark), PageOutOfBounds);
    EXPECT_ERR(w.ensure_page(s.high_water_mark), PageOutOfBounds);
    // A cached page newer than the last commit, or carrying another id.
    db.m().pool().remove(t.root);
    db.m().pool().insert(t.root, fake(t.root, s.txn_id + 1));
    EXPECT_ERR(w.load_page(t.root), DatabaseCorrupted);
    db.m().pool().remove(t.root);
    db.m().pool().insert(t.root, fake(t.root + 1, s.txn_id));
    EXPECT_ERR(w.load_page(t.root), DatabaseCorrupted);
    db.m().pool().remove(t.root);
    // Page 0xFFFFFFFF is beyond every high-water mark, also once the page map holds pages.
    ASSERT_OK(w.ensure_page(t.root));
    EXPECT_ERR(w.ensure_page(kNoPage), PageOutOfBounds);
    EXPECT_ERR(w.node(kNoPage), PageOutOfBounds);
    EXPECT_EQ(w.poison(), kHealthy);
    EXPECT_EQ(Page::page_id(take(w.load_page(t.root))->span()), t.root);
  }
  {
    // Root A -> branch B -> A: both descents stop with DatabaseCorrupted.
    WriteTxn w = take(db.m().begin_write());
    const ConstPageSpan a = take(w.node(t.root));
    const PageId b = branch_child_at(a, 0);
    ASSERT_EQ(Page::page_type(take(w.node(b))), static_cast<std::uint16_t>(PageType::Branch));
    branch_set_child_at(page_make_mut(*w.pages().find(b)), 0, t.root);
    EXPECT_ERR(w.find_leaf(t.root, {}), DatabaseCorrupted);
    TreePath path;
    EXPECT_ERR(w.descend_to_leaf(t.root, {}, path), DatabaseCorrupted);
    EXPECT_ERR(w.locate(t.root, {}), DatabaseCorrupted);
    // Keys past the loop still find their leaf.
    const std::string last = key_of(59) + std::string(1900, 'k');
    EXPECT_EQ(Page::page_type(take(w.node(take(w.find_leaf(t.root, bytes_of(last)))))),
              static_cast<std::uint16_t>(PageType::Leaf));
  }
}

}  // namespace
}  // namespace viduvurar::testing_support
