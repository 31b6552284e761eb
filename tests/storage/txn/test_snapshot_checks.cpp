// Snapshot reads against damaged or unusual files: overflow chains, table
// directory records, name-hash collisions, and the slot choice at open.
#include <gtest/gtest.h>

#include "storage/io/file_header.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/support/engine.hpp"

namespace viduvurar::testing_support {
namespace {

std::string message_of(const StorageError& e) { return e.message(); }

// A walk that misses the pool reads the page from the file and caches it,
// so the next walk over the same tree reads nothing from the file.
TEST(SnapshotWalks, PagesReadFromTheFileEnterThePool) {
  TestDb db = TestDb::memory(SyncMode::Full, 1024);
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (int i = 0; i < 3000; ++i) ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i, 60))));
    ASSERT_OK(w.commit());
  }
  ASSERT_OK(db.reopen());
  std::vector<PageId> leaves;
  {
    ReadTxn r = db.m().begin_read();
    for (const SharedPage& p : take(r.collect_tree_pages("t"))) leaves.push_back(Page::page_id(p->span()));
  }
  ASSERT_GT(leaves.size(), 20u);
  ASSERT_OK(db.reopen());  // an empty pool again

  auto walk = [&] {
    ReadTxn r = db.m().begin_read();
    std::uint64_t n = 0;
    ASSERT_OK(r.walk_entries("t", [&](ByteView, ByteView) {
      ++n;
      return ScanStep::Continue;
    }));
    EXPECT_EQ(n, 3000u);
  };
  walk();
  db.m().pool().with_cache([&](SieveCache& cache) {
    for (PageId leaf : leaves) EXPECT_TRUE(cache.contains(leaf)) << leaf;
  });
  std::uint64_t reads = 0;
  db.io().fail = [&](IoOp op, std::uint64_t) -> std::optional<StorageError> {
    if (op == IoOp::ReadPage) ++reads;
    return std::nullopt;
  };
  walk();
  EXPECT_EQ(reads, 0u);
}

// One table with a three-page chain (20000 bytes: 8092 + 8092 + 3816) and a
// second chain whose pages can be spliced onto it.
class DamagedChains : public ::testing::Test {
 protected:
  static constexpr std::uint32_t kLength = 20000;
  TestDb db = TestDb::memory();
  std::vector<PageId> chain;  // the pages of "big"
  PageId other_head = 0;

  void SetUp() override {
    {
      WriteTxn w = take(db.m().begin_write());
      ASSERT_OK(w.create_table("v"));
      ASSERT_OK(w.insert("v", bytes_of("big"), bytes_of(value_of(1, kLength))));
      ASSERT_OK(w.insert("v", bytes_of("other"), bytes_of(value_of(2, kLength))));
      ASSERT_OK(w.commit());
    }
    ReadTxn r = db.m().begin_read();
    const ConstPageSpan leaf = take(r.page(take(r.open_table("v")).root))->span();
    const PageMacState mac = hmac_sha256_start_u32(db.keys().mac, kDefaultMacDomain);
    for (std::size_t i = 0; i < Page::cell_count(leaf); ++i) {
      const LeafCell c = leaf_cell_at(leaf, i);
      ASSERT_EQ(c.value_type, ValueType::Overflow);
      const PageId head = load_le32(c.value.data());
      if (as_text(c.key) == "other") {
        other_head = head;
        continue;
      }
      PageBody body;
      for (PageId p = head; p != 0; p = Page::link(body)) {
        chain.push_back(p);
        ASSERT_OK(read_page_body(db.store(), PageKeys{db.keys().dek, mac}, p, body));
      }
    }
    ASSERT_EQ(chain.size(), 3u);
  }
};

struct ChainCase {
  const char* name;
  // Edits page `chain[page]` of the chain; the fixture gives the other chain's head.
  int page;
  std::function<void(PageSpan, PageId head, PageId other_head)> edit;
  // The verified reader of snapshots, then the generic reader of the write
  // transaction ("" when it reads the value without complaint).
  std::string verified;
  std::string generic;
  // The backup and compaction copies, which accept a head without a digest.
  bool copies_accept = false;
};

TEST_F(DamagedChains, EachReaderNamesTheFault) {
  const PageId head = chain[0];
  const std::string h = page_id_text(head);
  const std::vector<ChainCase> cases = {
      {"a page declares more than a page holds", 1,
       [](PageSpan b, PageId, PageId) { store_le32(b.data() + kOverflowCountOffset, 8093); },
       fmt::format("overflow page {} declares 8093 bytes", page_id_text(chain[1])),
       fmt::format("page {} declares 8093 data bytes (capacity 8092)", page_id_text(chain[1]))},
      {"the last page links back to the head", 2,
       [](PageSpan b, PageId first, PageId) { Page::set_link(b, first); },
       fmt::format("overflow chain beginning at {} contains a cycle", h),
       "chain has more than 3 pages for 20000 bytes"},
      {"the chain runs on into another chain", 2, [](PageSpan b, PageId, PageId o) { Page::set_link(b, o); },
       fmt::format("overflow chain beginning at {} has too many pages", h),
       "chain has more than 3 pages for 20000 bytes"},
      {"the chain holds fewer bytes than declared", 2,
       [](PageSpan b, PageId, PageId) { store_le32(b.data() + kOverflowCountOffset, 1000); },
       fmt::format("overflow chain beginning at {} stores 17184 bytes, expected 20000", h),
       "chain length mismatch (expected 20000 bytes, got 17184)"},
      {"the last page holds more than is left", 2,
       [](PageSpan b, PageId, PageId) { store_le32(b.data() + kOverflowCountOffset, 5000); },
       fmt::format("overflow chain beginning at {} stores 21184 bytes, expected 20000", h),
       fmt::format("page {} exceeds declared total length 20000", page_id_text(chain[2]))},
      {"the head lost its payload digest", 0,
       [](PageSpan b, PageId, PageId) { std::fill_n(b.begin() + kPageMerkleOffset, kMerkleRootSize, 0); },
       fmt::format("overflow head {} is missing its logical payload digest", h), "", true},
      {"a data byte changed", 1, [](PageSpan b, PageId, PageId) { b[kOverflowDataOffset + 7] ^= 1; },
       fmt::format("overflow head {} payload digest does not match its contents", h), ""},
  };
  std::vector<std::uint8_t> original(kPageFrameSize);
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PageId victim = chain[c.page];
    ASSERT_OK(db.store().read_page(page_frame_offset(victim), FrameSpan(original.data(), kPageFrameSize)));
    tamper_page(db.store(), db.keys(), victim, [&](PageSpan b) {
      c.edit(b, head, other_head);
      return true;
    });
    ASSERT_OK(db.reopen());
    {
      ReadTxn r = db.m().begin_read();
      auto read = r.get("v", bytes_of("big"));
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error().kind(), StorageError::Kind::CorruptOverflowChain);
      EXPECT_EQ(message_of(read.error()), "corrupted overflow chain: " + c.verified);
      // The other value of the table is unaffected.
      EXPECT_EQ(text_of(*take(r.get("v", bytes_of("other")))), value_of(2, kLength));
    }
    {
      WriteTxn w = take(db.m().begin_write());
      auto read = w.get("v", bytes_of("big"));
      if (c.generic.empty()) {
        EXPECT_TRUE(read.ok());
      } else {
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(message_of(read.error()), "corrupted overflow chain: " + c.generic);
      }
    }
    for (const bool compact : {false, true}) {
      auto dest = std::make_shared<MemoryPageIo>();
      auto copied = compact ? db.m().compact_into(*dest) : db.m().backup_into(*dest);
      if (c.copies_accept) {
        ASSERT_TRUE(copied.ok()) << message_of(copied.error());
        // The backup copies the head as it is; the compaction gives it the computed digest.
        TestDb copy = take(TestDb::open_store(dest, db.shared_keys()));
        ReadTxn r = copy.m().begin_read();
        auto read = r.get("v", bytes_of("big"));
        if (compact) {
          ASSERT_TRUE(read.ok()) << message_of(read.error());
          EXPECT_EQ(text_of(**read), value_of(1, kLength));
        } else {
          ASSERT_FALSE(read.ok());
          EXPECT_EQ(message_of(read.error()), "corrupted overflow chain: " + c.verified);
        }
      } else {
        ASSERT_FALSE(copied.ok());
        EXPECT_EQ(message_of(copied.error()), "corrupted overflow chain: " + c.verified);
      }
    }
    ASSERT_OK(
        db.store().write_page(page_frame_offset(victim), ConstFrameSpan(original.data(), kPageFrameSize)));
  }
  ASSERT_OK(db.reopen());
  ReadTxn r = db.m().begin_read();
  EXPECT_EQ(text_of(*take(r.get("v", bytes_of("big")))), value_of(1, kLength));
}

// Damaged references, as the copies of the committed state meet them.
TEST_F(DamagedChains, CopiesRefuseSharedAndMalformedReferences) {
  const PageId leaf = [&] {
    ReadTxn r = db.m().begin_read();
    return take(r.open_table("v")).root;
  }();
  struct Case {
    const char* name;
    std::vector<std::uint8_t> other_value;  // the new value of "other"'s cell
    std::string message;
  };
  std::vector<std::uint8_t> shared(kOverflowRefSize);
  store_le32(shared.data(), chain[0]);
  store_le32(shared.data() + 4, kLength);
  std::vector<std::uint8_t> long_ref = shared;
  long_ref.push_back(0);
  const std::vector<Case> cases = {
      {"two cells share one chain", shared,
       fmt::format("overflow page {} is referenced more than once", page_id_text(chain[0]))},
      {"a reference of 9 bytes", long_ref,
       fmt::format("overflow reference on page {} has 9 bytes instead of 8", page_id_text(leaf))},
  };
  std::vector<std::uint8_t> original(kPageFrameSize);
  ASSERT_OK(db.store().read_page(page_frame_offset(leaf), FrameSpan(original.data(), kPageFrameSize)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tamper_page(db.store(), db.keys(), leaf, [&](PageSpan b) {
      EXPECT_TRUE(leaf_upsert(b, as_bytes("other"), ValueType::Overflow, c.other_value));
      return true;
    });
    ASSERT_OK(db.reopen());
    for (const bool compact : {false, true}) {
      MemoryPageIo dest;
      auto copied = compact ? db.m().compact_into(dest) : db.m().backup_into(dest);
      ASSERT_FALSE(copied.ok());
      EXPECT_EQ(message_of(copied.error()), "corrupted overflow chain: " + c.message);
      EXPECT_FALSE(db.m().writer_active());
    }
    ASSERT_OK(
        db.store().write_page(page_frame_offset(leaf), ConstFrameSpan(original.data(), kPageFrameSize)));
  }
}

// A cancelled snapshot reads no chain; a budget too small for the chain's
// declared length refuses it before any page is read.
TEST_F(DamagedChains, BudgetAndCancellationComeFirst) {
  ASSERT_OK(db.reopen());
  std::uint64_t reads = 0;
  db.io().fail = [&](IoOp op, std::uint64_t) -> std::optional<StorageError> {
    if (op == IoOp::ReadPage) ++reads;
    return std::nullopt;
  };
  ReadTxn r = db.m().begin_read();
  auto budget = std::make_shared<ReadBudget>(kLength - 1, kLength);
  r.swap_budget(budget);
  reads = 0;
  auto refused = r.read_overflow(chain[0], kLength);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(message_of(refused.error()),
            "read materialization budget exceeded: value is 20000 bytes, per-value limit is 20000 bytes, "
            "19999 bytes "
            "remain");
  EXPECT_EQ(reads, 0u);
  EXPECT_EQ(budget->remaining(), kLength - 1);
  r.swap_budget(nullptr);
  EXPECT_EQ(message_of(r.read_overflow(chain[0], 1073741825).error()),
            "corrupted overflow chain: declared length 1073741825 exceeds maximum 1073741824");
  EXPECT_EQ(message_of(r.read_overflow(0, 0).error()),
            "corrupted overflow chain: overflow reference has an invalid first page or length");
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  r.set_cancel(token);
  EXPECT_ERR(r.read_overflow(chain[0], kLength), Interrupted);
  EXPECT_EQ(reads, 0u);
}

// Adds a directory record for `name` (a copy of `like`'s) to the table
// directory of a one-leaf directory, behind the write path's checks.
void plant_directory_name(TestDb& db, std::string_view name, std::string_view like) {
  const PageId root = db.m().committed_state().directory_root;
  tamper_page(db.store(), db.keys(), root, [&](PageSpan b) {
    EXPECT_EQ(Page::page_type(b), static_cast<std::uint16_t>(PageType::Leaf));
    const LeafSearch at = leaf_search(b, as_bytes(like));
    EXPECT_TRUE(at.found);
    const std::vector<std::uint8_t> record(leaf_cell_at(b, at.index).value.begin(),
                                           leaf_cell_at(b, at.index).value.end());
    EXPECT_TRUE(leaf_upsert(b, as_bytes(name), ValueType::Inline, record));
    return true;
  });
}

TEST(NamedTables, ReadsReportDirectoryNamesSharingAHash) {
  const auto [first, second] = colliding_names();
  TestDb db = TestDb::memory();
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table(first));
    ASSERT_OK(w.insert(first, bytes_of("k"), bytes_of("v")));
    ASSERT_OK(w.commit());
  }
  // The commit slot carries the table's location under the shared hash.
  const CommitSlot slot = db.m().committed_state();
  const NamedTableEntry* entry = first_named_entry(slot.named_tables, named_table_hash(first));
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(entry->root, 0u);
  plant_directory_name(db, second, first);
  ASSERT_OK(db.reopen());

  const std::string hash = fmt::format("0x{:08x}", named_table_hash(first));
  {
    ReadTxn r = db.m().begin_read();
    auto a = r.get(first, bytes_of("k"));
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(message_of(a.error()),
              fmt::format("table name {} collides with existing table {} in commit-slot hash {}", first,
                          second, hash));
    auto b = r.open_table(second);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(message_of(b.error()),
              fmt::format("table name {} collides with existing table {} in commit-slot hash {}", second,
                          first, hash));
    // Unrelated names still resolve; a name that is not there is not found.
    EXPECT_ERR(r.open_table("absent"), TableNotFound);
  }
  // The listing shows both directory names.
  std::vector<std::string> listed;
  for (const NamedTableInfo& t : take(db.m().list_named_tables())) listed.push_back(t.name);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{std::min(first, second), std::max(first, second)}));
  // The compaction refuses to carry two names under one hash into a copy.
  {
    auto dest = std::make_unique<MemoryPageIo>();
    auto refused = db.m().compact_into(*dest);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), StorageError::Kind::NamedTableHashCollision);
  }
}

// Without a slot entry for the shared hash, both names resolve from the
// directory: the slot entry is what a collision could mistake.
TEST(NamedTables, DirectoryNamesSharingAHashResolveWithoutASlotEntry) {
  const auto [first, second] = colliding_names();
  TestDb db = TestDb::memory();
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table(first));
    ASSERT_OK(w.insert(first, bytes_of("k"), bytes_of("v")));
    // Seven more tables fill the slot's room, so the first one's entry is
    // not carried there once the directory describes it.
    for (int i = 0; i < 7; ++i) ASSERT_OK(w.create_table("filler" + std::to_string(i)));
    ASSERT_OK(w.commit());
  }
  {
    WriteTxn w = take(db.m().begin_write());
    for (int i = 0; i < 7; ++i)
      ASSERT_OK(w.insert("filler" + std::to_string(i), bytes_of("k"), bytes_of("v")));
    ASSERT_OK(w.commit());
  }
  const CommitSlot slot = db.m().committed_state();
  const NamedTableEntry* entry = first_named_entry(slot.named_tables, named_table_hash(first));
  ASSERT_TRUE(entry == nullptr || (entry->root == 0 && entry->depth == 0));
  plant_directory_name(db, second, first);
  ASSERT_OK(db.reopen());
  ReadTxn r = db.m().begin_read();
  EXPECT_EQ(text_of(*take(r.get(first, bytes_of("k")))), "v");
  EXPECT_EQ(text_of(*take(r.get(second, bytes_of("k")))), "v");
}

// Damaged or removed directory records, as reads and the listing meet them.
TEST(NamedTables, DirectoryRecordsMustBeTwentyInlineBytes) {
  struct Case {
    const char* name;
    ValueType type;
    std::size_t length;
    std::optional<StorageError::Kind> open;  // none: TableNotFound
  };
  const std::vector<Case> cases = {
      {"19 bytes", ValueType::Inline, 19, StorageError::Kind::DatabaseCorrupted},
      {"21 bytes", ValueType::Inline, 21, StorageError::Kind::DatabaseCorrupted},
      {"an overflow reference", ValueType::Overflow, 8, StorageError::Kind::DatabaseCorrupted},
      {"a tombstone", ValueType::Tombstone, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb db = TestDb::memory();
    {
      WriteTxn w = take(db.m().begin_write());
      ASSERT_OK(w.create_table("good"));
      ASSERT_OK(w.create_table("bad"));
      ASSERT_OK(w.commit());
    }
    tamper_page(db.store(), db.keys(), db.m().committed_state().directory_root, [&](PageSpan b) {
      std::vector<std::uint8_t> value(c.length, 0);
      if (c.type == ValueType::Overflow) store_le32(value.data(), 1);
      EXPECT_TRUE(leaf_upsert(b, as_bytes("bad"), c.type, value));
      return true;
    });
    ASSERT_OK(db.reopen());
    ReadTxn r = db.m().begin_read();
    ASSERT_OK(r.open_table("good"));
    auto bad = r.open_table("bad");
    ASSERT_FALSE(bad.ok());
    if (c.open) {
      EXPECT_EQ(bad.error().kind(), *c.open);
      EXPECT_ERR(db.m().list_named_tables(), DatabaseCorrupted);
    } else {
      EXPECT_EQ(message_of(bad.error()), "table not found: bad");
      const std::vector<NamedTableInfo> listed = take(db.m().list_named_tables());
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(listed[0].name, "good");
    }
  }
}

// The shared cache of one committed directory takes names while it holds at
// most 255: later snapshots resolve those without reading the directory, but
// not the 257th distinct name. (A pool of capacity 0 makes every directory
// descent read the file.)
TEST(NamedTables, SharedCacheTakes256Names) {
  TestDb db = TestDb::memory(SyncMode::Full, 0);
  auto name = [](int i) { return fmt::format("t{:03}", i); };
  {
    WriteTxn w = take(db.m().begin_write());
    for (int i = 0; i < 300; ++i) ASSERT_OK(w.create_table(name(i)));
    ASSERT_OK(w.commit());
  }
  ASSERT_OK(db.m().list_named_tables());  // builds the collision index
  {
    ReadTxn r = db.m().begin_read();
    for (int i = 0; i < 257; ++i) ASSERT_OK(r.open_table(name(i)));
  }
  ReadTxn later = db.m().begin_read();
  db.io().fail = [](IoOp op, std::uint64_t) -> std::optional<StorageError> {
    if (op == IoOp::ReadPage) return injected_io_error();
    return std::nullopt;
  };
  for (int i = 0; i < 256; ++i) ASSERT_OK(later.open_table(name(i)));
  EXPECT_ERR(later.open_table(name(256)), Io);
  EXPECT_ERR(later.open_table(name(299)), Io);
  db.io().fail = nullptr;
  ASSERT_OK(later.open_table(name(299)));
}

// A commit that writes a new table-directory root starts a new shared
// cache; a commit that leaves the directory alone keeps the old one.
TEST(NamedTables, SharedCacheLastsAsLongAsItsDirectory) {
  TestDb db = TestDb::memory(SyncMode::Full, 0);
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("a"));
    ASSERT_OK(w.commit());
  }
  auto resolves_without_reading = [&] {
    EXPECT_TRUE(db.m().list_named_tables().ok());  // builds the collision index
    ReadTxn r = db.m().begin_read();
    db.io().fail = [](IoOp op, std::uint64_t) -> std::optional<StorageError> {
      if (op == IoOp::ReadPage) return injected_io_error();
      return std::nullopt;
    };
    const bool ok = r.open_table("a").ok();
    db.io().fail = nullptr;
    return ok;
  };
  {
    ReadTxn r = db.m().begin_read();
    ASSERT_OK(r.open_table("a"));
  }
  EXPECT_TRUE(resolves_without_reading());
  const PageId directory = db.m().committed_state().directory_root;
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.store_node_id(std::array<std::uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_OK(w.commit());
  }
  ASSERT_EQ(db.m().committed_state().directory_root, directory);
  EXPECT_TRUE(resolves_without_reading());
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.insert("a", bytes_of("k"), bytes_of("v")));
    ASSERT_OK(w.commit());
  }
  ASSERT_NE(db.m().committed_state().directory_root, directory);
  EXPECT_FALSE(resolves_without_reading());
}

// Publishing a commit: the pages it wrote are cached; the pages it freed
// leave the pool only when no snapshot was registered.
TEST(CommitPublication, FreedPagesStayCachedForRegisteredReaders) {
  for (const bool reader : {false, true}) {
    SCOPED_TRACE(reader ? "a snapshot is open" : "no snapshot");
    TestDb db = TestDb::memory();
    {
      WriteTxn w = take(db.m().begin_write());
      ASSERT_OK(w.create_table("t"));
      for (int i = 0; i < 500; ++i) ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i, 60))));
      ASSERT_OK(w.commit());
    }
    std::optional<ReadTxn> held;
    if (reader) held.emplace(db.m().begin_read());
    {
      ReadTxn warm = db.m().begin_read();
      ASSERT_OK(warm.collect_tree_pages("t"));  // every leaf in the pool
    }
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.insert("t", bytes_of(key_of(250)), bytes_of("changed")));
    const std::vector<PageId> freed = w.allocator().freed();
    ASSERT_FALSE(freed.empty());
    std::vector<PageId> written;
    w.pages().for_each([&](std::uint32_t id, const SharedPage& p) {
      if (Page::txn_id(p->span()) >= w.txn_id()) written.push_back(id);
    });
    ASSERT_OK(w.commit());
    db.m().pool().with_cache([&](SieveCache& cache) {
      for (PageId p : freed) EXPECT_EQ(cache.contains(p), reader) << p;
      for (PageId p : written) EXPECT_TRUE(cache.contains(p)) << p;
    });
    if (held) {
      EXPECT_EQ(text_of(*take(held->get("t", bytes_of(key_of(250))))), value_of(250, 60));
    }
  }
}

// Which slot an open trusts, and what it writes, by the header's flags byte.
TEST(OpenFile, SlotChoiceAndInterruptedCommitRecovery) {
  struct Case {
    const char* name;
    bool name_older_slot;  // the flags byte names the slot of the previous commit
    bool in_flight;
    bool damage_named;                // the slot the flags byte names is damaged
    std::uint64_t expect_txn_offset;  // 0: the newest commit, 1: the one before
    bool expect_writes;
  };
  const std::vector<Case> cases = {
      {"newer other slot, nothing in flight: the named slot wins, nothing written", true, false, false, 1,
       false},
      {"newer other slot, in flight: it is discarded", true, true, false, 1, true},
      {"named slot damaged, nothing in flight: the other slot, flags untouched", false, false, true, 1,
       false},
      {"named slot damaged, in flight: the other slot, flags repaired", false, true, true, 1, true},
      {"plain reopen", false, false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb db = TestDb::memory();
    for (int round = 1; round <= 2; ++round) {
      WriteTxn w = take(db.m().begin_write());
      if (round == 1) ASSERT_OK(w.create_table("t"));
      ASSERT_OK(w.insert("t", bytes_of("k"), bytes_of(fmt::format("round {}", round))));
      ASSERT_OK(w.commit());
    }
    const std::uint64_t newest = db.m().committed_state().txn_id;
    const unsigned active = db.m().active_slot();
    const unsigned named = c.name_older_slot ? 1 - active : active;
    db.close();

    std::uint8_t flags = static_cast<std::uint8_t>(named | (c.in_flight ? kHeaderFlagCommitInFlight : 0));
    ASSERT_OK(db.store().write_at(kHeaderFlagsOffset, std::span(&flags, 1)));
    if (c.damage_named) {
      std::uint8_t byte = 0;
      ASSERT_OK(db.store().read_at(commit_slot_offset(named) + 3, std::span(&byte, 1)));
      byte ^= 0x40;
      ASSERT_OK(db.store().write_at(commit_slot_offset(named) + 3, std::span(&byte, 1)));
    }
    EncodedHeader before{};
    ASSERT_OK(db.store().read_at(0, before));

    auto journal = std::make_shared<IoJournal>();
    TestDb opened = take(TestDb::open_store(db.shared_store(), db.shared_keys(), SyncMode::Full, journal));
    const std::uint64_t want = newest - c.expect_txn_offset;
    EXPECT_EQ(opened.m().committed_state().txn_id, want);
    const unsigned chosen = c.damage_named ? 1 - named : named;
    EXPECT_EQ(opened.m().active_slot(), chosen);
    EncodedHeader after{};
    ASSERT_OK(opened.store().read_at(0, after));
    EXPECT_EQ(!journal->empty(), c.expect_writes);
    if (!c.expect_writes) {
      EXPECT_EQ(before, after);
    } else {
      const FileHeader h = take(parse_header(after));
      EXPECT_EQ(h.header_flags, chosen);
      EXPECT_EQ(journal->back().kind, JournalEntry::Kind::Sync);
      if (!c.damage_named) {
        EXPECT_EQ(h.slots[1 - chosen].txn_id, want);  // the newer slot was overwritten
      }
    }
    {
      ReadTxn r = opened.m().begin_read();
      EXPECT_EQ(text_of(*take(r.get("t", bytes_of("k")))), want == newest ? "round 2" : "round 1");
    }
    // The next commit goes into the slot the open did not choose.
    {
      WriteTxn w = take(opened.m().begin_write());
      ASSERT_OK(w.insert("t", bytes_of("k"), bytes_of("round 3")));
      ASSERT_OK(w.commit());
    }
    EXPECT_EQ(opened.m().active_slot(), 1 - chosen);
    ASSERT_OK(opened.reopen());
    ReadTxn r = opened.m().begin_read();
    EXPECT_EQ(text_of(*take(r.get("t", bytes_of("k")))), "round 3");
  }
}

// A branch whose child leads back to an ancestor: every descent and walk of
// a snapshot stops with DatabaseCorrupted instead of looping. Long keys make
// trees of depth 3 from a few hundred entries.
TEST(SnapshotWalks, CyclesInTreesAreRefused) {
  TestDb db = TestDb::memory();
  auto long_key = [](int i) { return std::string(1500, 'k') + key_of(i); };
  std::vector<std::string> names;
  for (char c = 'a'; c <= 't'; ++c) names.push_back(std::string(2030, c));
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (int i = 0; i < 200; ++i) ASSERT_OK(w.insert("t", bytes_of(long_key(i)), bytes_of("v")));
    for (const std::string& n : names) ASSERT_OK(w.create_table(n));
    ASSERT_OK(w.commit());
  }
  ReadTxn clean = db.m().begin_read();
  // Points the first child of the root's first child back at the root.
  auto loop_to_root = [&](PageId root) {
    const ConstPageSpan top = take(clean.page(root))->span();
    ASSERT_EQ(Page::page_type(top), static_cast<std::uint16_t>(PageType::Branch));
    const PageId middle = branch_child_at(top, 0);
    tamper_page(db.store(), db.keys(), middle, [&](PageSpan b) {
      EXPECT_EQ(Page::page_type(b), static_cast<std::uint16_t>(PageType::Branch));
      branch_set_child_at(b, 0, root);
      return true;
    });
    ASSERT_OK(db.reopen());
  };
  const PageId root = take(clean.open_table("t")).root;
  const PageId directory = clean.snapshot().directory_root;
  loop_to_root(root);
  {
    ReadTxn r = db.m().begin_read();
    EXPECT_ERR(r.get("t", bytes_of(long_key(0))), DatabaseCorrupted);
    EXPECT_ERR(r.lookup_from_root(root, bytes_of(long_key(0))), DatabaseCorrupted);
    EXPECT_ERR(r.collect_tree_pages("t"), DatabaseCorrupted);
    EXPECT_ERR(r.walk_entries("t", [](ByteView, ByteView) { return ScanStep::Continue; }), DatabaseCorrupted);
    EXPECT_ERR(r.load_catalog_scan("t", [](ByteView, ByteView) { return ScanStep::Continue; }),
               DatabaseCorrupted);
    // A key under another child still reads.
    EXPECT_EQ(text_of(*take(r.get("t", bytes_of(long_key(199))))), "v");
  }
  loop_to_root(directory);
  {
    ReadTxn r = db.m().begin_read();
    EXPECT_ERR(r.open_table(names[0]), DatabaseCorrupted);
    EXPECT_ERR(db.m().list_named_tables(), DatabaseCorrupted);
  }
  PageBitSet set;
  EXPECT_TRUE(set.insert(63));
  EXPECT_TRUE(set.insert(64));
  EXPECT_EQ(set.word_count(), 2u);
  EXPECT_FALSE(set.insert(64));
}

// Rewrites the active commit slot, changed by `edit` and sealed under the
// database's MAC key.
void edit_committed_slot(TestDb& db, const std::function<void(CommitSlot&)>& edit) {
  const unsigned active = db.m().active_slot();
  db.close();
  EncodedHeader raw{};
  ASSERT_OK(db.store().read_at(0, raw));
  FileHeader h = take(parse_header(raw));
  edit(h.slots[active]);
  seal_slot(h.slots[active], db.keys().mac.span());
  ASSERT_OK(db.store().write_at(0, encode_header(h)));
}
void set_committed_txn_id(TestDb& db, std::uint64_t txn_id) {
  edit_committed_slot(db, [&](CommitSlot& s) { s.txn_id = txn_id; });
}

// The chosen slot's root and pending-free head must lie below its
// high-water mark; a high-water mark of 0 skips both checks.
TEST(OpenFile, SlotPagesLieBelowTheHighWaterMark) {
  struct Case {
    const char* name;
    std::function<void(CommitSlot&)> edit;
    bool out_of_bounds;  // PageOutOfBounds naming the mark
  };
  const std::vector<Case> cases = {
      {"root at the mark", [](CommitSlot& s) { s.root = s.high_water_mark; }, true},
      {"pending-free head at the mark", [](CommitSlot& s) { s.pending_free_head = s.high_water_mark; }, true},
      {"mark 0",
       [](CommitSlot& s) {
         s.high_water_mark = 0;
         s.root = 40;
         s.pending_free_head = 41;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDb db = TestDb::memory();
    const PageId mark = db.m().committed_state().high_water_mark;
    edit_committed_slot(db, c.edit);
    auto opened = db.reopen();
    if (c.out_of_bounds) {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(message_of(opened.error()),
                fmt::format("page {} is out of bounds (beyond high water mark)", page_id_text(mark)));
    } else {
      EXPECT_TRUE(opened.ok());
    }
  }
}

// Transaction ids run up to 2^63 - 1; the begin after that fails and leaves
// the writer gate free. A committed id of 2^63 or more is a corrupt file.
TEST(OpenFile, TransactionIdsEndAtTwoToThe63MinusOne) {
  constexpr std::uint64_t kLast = (std::uint64_t{1} << 63) - 1;
  TestDb db = TestDb::memory();
  set_committed_txn_id(db, kLast - 1);
  ASSERT_OK(db.reopen());
  {
    WriteTxn w = take(db.m().begin_write());
    EXPECT_EQ(w.txn_id(), kLast);
    ASSERT_OK(w.create_table("t"));
    ASSERT_OK(w.commit());
  }
  EXPECT_EQ(db.m().committed_state().txn_id, kLast);
  auto refused = db.m().begin_write();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "database transaction ID space is exhausted");
  EXPECT_FALSE(db.m().writer_active());
  MemoryPageIo dest;
  ASSERT_OK(db.m().backup_into(dest));  // the gate was free
  ASSERT_OK(db.reopen());
  EXPECT_ERR(db.m().begin_write(), TxnIdExhausted);
  {
    ReadTxn r = db.m().begin_read();
    ASSERT_OK(r.open_table("t"));
  }

  set_committed_txn_id(db, kLast + 1);
  EXPECT_ERR(db.reopen(), DatabaseCorrupted);
}

}  // namespace
}  // namespace viduvurar::testing_support
