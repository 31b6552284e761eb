// A transaction manager over a real page store for tests: an in-memory
// store or a locked, mapped data file, reachable through a thin wrapper
// that counts syncs and writes and can make chosen operations fail.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/crypto/hmac.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/crypto/random.hpp"
#include "storage/io/fs.hpp"
#include "storage/io/memory_io.hpp"
#include "storage/io/mmap_io.hpp"
#include "storage/support/tree_checks.hpp"
#include "storage/txn/merkle.hpp"
#include "storage/txn/read_txn.hpp"
#include "storage/txn/write_txn.hpp"

namespace viduvurar::testing_support {

using namespace viduvurar::storage;

enum class IoOp {
  ReadPage,
  WritePage,
  ReadAt,
  WriteAt,
  Sync,
  Len,
  SetLen,
  WritePages,
  WritePageRefs,
  WriteThenSync,
  WriteThenSetByte
};

inline bool is_write_op(IoOp op) {
  return op == IoOp::WritePage || op == IoOp::WriteAt || op == IoOp::WritePages ||
         op == IoOp::WritePageRefs || op == IoOp::WriteThenSync || op == IoOp::WriteThenSetByte;
}

// What reached the store, in order: every page-sized (or smaller) write,
// every length change and every sync. A batch shows as one write per page.
// A sync that failed is recorded as lost: what was written since the last
// good sync may never reach the disk (the page cache drops pages whose
// write-back failed), although the running process still reads it back.
struct JournalEntry {
  enum class Kind : std::uint8_t { Write, SetLen, Sync, LostSync };
  Kind kind;
  std::uint64_t offset = 0;  // Write: where; SetLen: the new length
  std::vector<std::uint8_t> bytes;
};
using IoJournal = std::vector<JournalEntry>;

// Forwards every operation to a shared store, counting them; `fail`, when
// set, may answer an error for an operation (offset given where it has one).
// With `journal` set it also records what reaches the store (see JournalEntry).
class CountingIo final : public PageIo {
 public:
  explicit CountingIo(std::shared_ptr<PageIo> inner, std::shared_ptr<IoJournal> journal = nullptr)
      : inner_(std::move(inner)), journal_(std::move(journal)) {}

  std::uint64_t syncs = 0;
  std::uint64_t writes = 0;               // calls that write anything
  std::uint64_t flag_writes = 0;          // writes that touch the header's flags byte
  std::vector<std::uint8_t> flag_values;  // the values written into it, in order
  std::function<std::optional<StorageError>(IoOp, std::uint64_t)> fail;
  // A write that `fail` refuses still puts its first half (of its bytes, or
  // of the pages of a batch) into the store, as a device that fails midway.
  bool tear_failed_writes = false;
  // Deliberately wrong ordering for tests that must catch it: the sync that
  // follows a commit-slot write is acknowledged without reaching the store,
  // so the flags-byte flip is no longer ordered after the pages and slot.
  bool skip_sync_after_slot_write = false;

  // Lends the store's mapped frames for batch loads (the default declines,
  // so every read is a read_page this wrapper counts and can fail). Declined
  // whatever this says while `fail` is set.
  bool lend_mapped_frames = false;

  void reset_counts() {
    syncs = writes = flag_writes = 0;
    flag_values.clear();
  }

  Result<void, StorageError> read_page(std::uint64_t offset, FrameSpan out) override {
    VIDU_TRY(check(IoOp::ReadPage, offset));
    return inner_->read_page(offset, out);
  }
  bool with_mapped_frames(std::span<const std::uint64_t> offsets, LentFramesUse use) override {
    if (!lend_mapped_frames || fail) return false;
    return inner_->with_mapped_frames(offsets, use);
  }
  Result<void, StorageError> write_page(std::uint64_t offset, ConstFrameSpan frame) override {
    const PageRef ref{offset, frame};
    return write_refs(IoOp::WritePage, std::span(&ref, 1), frame.size());
  }
  Result<void, StorageError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    VIDU_TRY(check(IoOp::ReadAt, offset));
    return inner_->read_at(offset, out);
  }
  Result<void, StorageError> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    if (auto refused = count_write(IoOp::WriteAt, offset, data.size()); !refused.ok()) {
      if (tear_failed_writes && data.size() > 1) (void)forward_at(offset, data.first(data.size() / 2));
      return refused;
    }
    if (offset <= kHeaderFlagsOffset && kHeaderFlagsOffset < offset + data.size()) {
      flag_values.push_back(data[kHeaderFlagsOffset - offset]);
    }
    VIDU_TRY(forward_at(offset, data));
    last_write_was_slot_ = data.size() == kCommitSlotSize &&
                           (offset == commit_slot_offset(0) || offset == commit_slot_offset(1));
    return {};
  }
  Result<void, StorageError> sync() override {
    VIDU_TRY(check_sync());
    ++syncs;
    if (std::exchange(last_write_was_slot_, false) && skip_sync_after_slot_write) return {};
    VIDU_TRY(inner_->sync());
    record(JournalEntry::Kind::Sync);
    return {};
  }
  Result<std::uint64_t, StorageError> len() override {
    VIDU_TRY(check(IoOp::Len, 0));
    return inner_->len();
  }
  Result<void, StorageError> set_len(std::uint64_t n) override {
    VIDU_TRY(check(IoOp::SetLen, n));
    VIDU_TRY(inner_->set_len(n));
    record(JournalEntry::Kind::SetLen, n);
    return {};
  }
  Result<void, StorageError> write_pages(std::span<const PageWrite> batch) override {
    std::vector<PageRef> refs;
    for (const PageWrite& w : batch) refs.push_back(PageRef{w.offset, w.frame});
    return write_refs(IoOp::WritePages, refs, 0);
  }
  Result<void, StorageError> write_page_refs(std::span<const PageRef> batch) override {
    return write_refs(IoOp::WritePageRefs, batch, 0);
  }
  Result<void, StorageError> write_pages_then_sync(std::span<const PageWrite> batch) override {
    std::vector<PageRef> refs;
    for (const PageWrite& w : batch) refs.push_back(PageRef{w.offset, w.frame});
    VIDU_TRY(write_refs(IoOp::WriteThenSync, refs, 0));
    VIDU_TRY(check_sync());
    ++syncs;
    VIDU_TRY(inner_->sync());
    record(JournalEntry::Kind::Sync);
    return {};
  }
  Result<void, StorageError> write_at_then_set_byte(std::uint64_t byte_offset, std::uint8_t value,
                                                    std::uint64_t offset,
                                                    std::span<const std::uint8_t> data) override {
    if (auto refused = count_write(IoOp::WriteThenSetByte, byte_offset, 1); !refused.ok()) {
      if (tear_failed_writes && data.size() > 1) (void)forward_at(offset, data.first(data.size() / 2));
      return refused;
    }
    if (byte_offset == kHeaderFlagsOffset) flag_values.push_back(value);
    VIDU_TRY(inner_->write_at_then_set_byte(byte_offset, value, offset, data));
    record(JournalEntry::Kind::Write, offset, data);
    record(JournalEntry::Kind::Write, byte_offset, std::span(&value, 1));
    last_write_was_slot_ = false;
    return {};
  }

 private:
  // Scans load pages ahead on pool threads too: a hook is called by one
  // thread at a time, so it may count and record freely.
  Result<void, StorageError> check(IoOp op, std::uint64_t offset) {
    std::lock_guard lock(fail_mu_);
    if (fail) {
      if (std::optional<StorageError> e = fail(op, offset)) return Err{std::move(*e)};
    }
    return {};
  }
  std::recursive_mutex fail_mu_;
  // A refused sync loses what was written since the last good one.
  Result<void, StorageError> check_sync() {
    auto refused = check(IoOp::Sync, 0);
    if (!refused.ok()) record(JournalEntry::Kind::LostSync);
    return refused;
  }
  Result<void, StorageError> count_write(IoOp op, std::uint64_t offset, std::uint64_t len) {
    VIDU_TRY(check(op, offset));
    ++writes;
    if (offset <= kHeaderFlagsOffset && kHeaderFlagsOffset < offset + len) ++flag_writes;
    return {};
  }
  Result<void, StorageError> forward_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
    VIDU_TRY(inner_->write_at(offset, data));
    record(JournalEntry::Kind::Write, offset, data);
    return {};
  }
  // Page frames, one journal entry each; `len` is what count_write sees.
  Result<void, StorageError> write_refs(IoOp op, std::span<const PageRef> refs, std::uint64_t len) {
    if (auto refused = count_write(op, refs.empty() ? 0 : refs[0].offset, len); !refused.ok()) {
      if (tear_failed_writes) {
        for (const PageRef& r : refs.first(refs.size() / 2)) (void)forward_at(r.offset, r.frame);
        if (refs.size() == 1) (void)forward_at(refs[0].offset, refs[0].frame.first(kPageFrameSize / 2));
      }
      return refused;
    }
    if (refs.size() == 1) {
      VIDU_TRY(inner_->write_page(refs[0].offset, refs[0].frame));
    } else {
      VIDU_TRY(inner_->write_page_refs(refs));
    }
    for (const PageRef& r : refs) record(JournalEntry::Kind::Write, r.offset, r.frame);
    last_write_was_slot_ = false;
    return {};
  }
  void record(JournalEntry::Kind kind, std::uint64_t offset = 0, std::span<const std::uint8_t> bytes = {}) {
    if (journal_) journal_->push_back(JournalEntry{kind, offset, {bytes.begin(), bytes.end()}});
  }

  std::shared_ptr<PageIo> inner_;
  std::shared_ptr<IoJournal> journal_;
  bool last_write_was_slot_ = false;
};

inline StorageError injected_io_error() {
  return StorageError::io(IoError::make(IoError::Kind::Other, "injected failure"));
}

// The keys of one test database.
struct TestKeys {
  SecretKey32 dek = random_key32();
  SecretKey32 mac = random_key32();
  KeyCheck key_check{};
  TestKeys() {
    const Tag32 check = hmac_sha256_32(mac, dek);
    std::copy(check.begin(), check.end(), key_check.begin());
  }
};

// One database: a store that survives reopening, and the manager over it.
class TestDb {
 public:
  // An in-memory store.
  static TestDb memory(SyncMode mode = SyncMode::Full, std::uint64_t cache = 256) {
    TestDb db(mode, cache);
    db.store_ = std::make_shared<MemoryPageIo>();
    db.create();
    return db;
  }
  // A locked, mapped data file at `path`.
  static TestDb file(const std::filesystem::path& path, SyncMode mode = SyncMode::Full,
                     std::uint64_t cache = 256) {
    TestDb db(mode, cache);
    db.path_ = path;
    db.store_ = db.open_file_store(true);
    db.create();
    return db;
  }
  // A new database over `store` whose writes are recorded in `journal` from
  // the first one on.
  static TestDb recorded(std::shared_ptr<PageIo> store, std::shared_ptr<IoJournal> journal,
                         SyncMode mode = SyncMode::Full, std::uint64_t cache = 256) {
    TestDb db(mode, cache);
    db.store_ = std::move(store);
    db.journal_ = std::move(journal);
    db.create();
    return db;
  }
  // The database already in `store`, written under `keys` (a copy of another
  // database, or a store rebuilt after a simulated crash).
  static Result<TestDb, StorageError> open_store(std::shared_ptr<PageIo> store,
                                                 std::shared_ptr<const TestKeys> keys,
                                                 SyncMode mode = SyncMode::Full,
                                                 std::shared_ptr<IoJournal> journal = nullptr,
                                                 std::uint64_t cache = 256) {
    TestDb db(mode, cache);
    db.keys_ = std::move(keys);
    db.store_ = std::move(store);
    db.journal_ = std::move(journal);
    VIDU_TRY(db.reopen());
    return db;
  }

  TxnManager& m() { return *manager_; }
  CountingIo& io() { return *io_; }
  PageIo& store() { return *store_; }
  const std::shared_ptr<PageIo>& shared_store() const { return store_; }
  const TestKeys& keys() const { return *keys_; }
  const std::shared_ptr<const TestKeys>& shared_keys() const { return keys_; }
  bool is_open() const { return manager_ != nullptr; }
  // Whether the manager's store wrapper lends mapped frames (see
  // CountingIo::lend_mapped_frames), from now on and after reopening.
  void lend_mapped_frames(bool lend) {
    lend_mapped_ = lend;
    if (io_ != nullptr) io_->lend_mapped_frames = lend;
  }

  // Drops the manager (and, for a file, its mapping and lock) and opens the store again.
  Result<void, StorageError> reopen(bool key_file_requires_authenticated = true) {
    manager_.reset();
    io_ = nullptr;
    if (!path_.empty()) {
      store_.reset();
      store_ = open_file_store(false);
    }
    auto io = std::make_unique<CountingIo>(store_, journal_);
    io->lend_mapped_frames = lend_mapped_;
    CountingIo* raw = io.get();
    auto opened = TxnManager::open_file(std::move(io), keys_->dek, keys_->mac, kDefaultMacDomain, cache_,
                                        mode_, key_file_requires_authenticated);
    if (!opened.ok()) return Err{std::move(opened).error()};
    manager_ = std::move(*opened);
    io_ = raw;
    return {};
  }
  void close() {
    manager_.reset();
    io_ = nullptr;
  }

 private:
  TestDb(SyncMode mode, std::uint64_t cache)
      : keys_(std::make_shared<TestKeys>()), mode_(mode), cache_(cache) {}

  std::shared_ptr<PageIo> open_file_store(bool create) {
    auto fd = open_data_file(path_, create);
    EXPECT_TRUE(fd.ok()) << (fd.ok() ? "" : fd.error().message());
    auto mapped = MmapPageIo::open(std::move(*fd));
    EXPECT_TRUE(mapped.ok());
    return std::shared_ptr<PageIo>(std::move(*mapped));
  }

  void create() {
    auto io = std::make_unique<CountingIo>(store_, journal_);
    CountingIo* raw = io.get();
    auto created = TxnManager::create_file(std::move(io), keys_->dek, keys_->mac, kDefaultMacDomain, 0x1234,
                                           keys_->key_check, cache_, mode_);
    ASSERT_TRUE(created.ok()) << created.error().message();
    manager_ = std::move(*created);
    io_ = raw;
  }

  std::shared_ptr<const TestKeys> keys_;
  SyncMode mode_;
  std::uint64_t cache_;
  std::filesystem::path path_;
  std::shared_ptr<PageIo> store_;
  std::shared_ptr<IoJournal> journal_;
  std::shared_ptr<TxnManager> manager_;
  CountingIo* io_ = nullptr;
  bool lend_mapped_ = false;
};

// Rewrites committed page `id` in the store: decrypted, changed by `edit`,
// re-checksummed (unless `edit` asks not to) and encrypted again under the
// database's keys, as a writer holding the keys could. The caller reopens
// the database so that no cached copy hides the change.
inline void tamper_page(PageIo& store, const TestKeys& keys, PageId id,
                        const std::function<bool(PageSpan)>& edit) {
  const PageMacState mac = hmac_sha256_start_u32(keys.mac, kDefaultMacDomain);
  PageBody body;
  ASSERT_TRUE(read_page_body(store, PageKeys{keys.dek, mac}, id, body).ok());
  const bool checksum = edit(body);
  if (checksum) Page::store_checksum(body);
  std::array<std::uint8_t, kPageFrameSize> frame{};
  encrypt_page_with_keys(keys.dek, keys.mac, id, kDefaultMacDomain, body, frame);
  ASSERT_TRUE(store.write_page(page_frame_offset(id), frame).ok());
}

// Two table names with the same 32-bit name hash.
inline std::pair<std::string, std::string> colliding_names() {
  std::unordered_map<std::uint32_t, std::string> seen;
  for (int i = 0;; ++i) {
    std::string name = "table_" + std::to_string(i);
    auto [it, fresh] = seen.emplace(named_table_hash(name), name);
    if (!fresh) return {it->second, name};
  }
}

inline std::string text_of(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A 16-byte key for record i: order-preserving big-endian number with a prefix.
inline std::string key_of(std::uint64_t i) {
  std::string k = "key:";
  for (int shift = 56; shift >= 0; shift -= 8) k.push_back(static_cast<char>((i >> shift) & 0xFF));
  k += "....";
  return k;
}
// The record number of a key_of() key.
inline std::uint64_t number_of(ByteView key) {
  std::uint64_t i = 0;
  for (int k = 4; k < 12; ++k) i = (i << 8) | key[k];
  return i;
}
inline std::string value_of(std::uint64_t i, std::size_t len = 32, std::uint64_t round = 0) {
  std::string v(len, '\0');
  std::uint64_t x = i * 0x9E3779B97F4A7C15ull + round * 0xD1B54A32D192ED03ull + 1;
  for (std::size_t k = 0; k < len; ++k) {
    x ^= x >> 27;
    x *= 0x2545F4914F6CDD1Dull;
    v[k] = static_cast<char>('a' + (x >> 59));
  }
  return v;
}

#define ASSERT_OK(expr)                                                      \
  do {                                                                       \
    auto&& vidu_r_ = (expr);                                                 \
    ASSERT_TRUE(vidu_r_.ok()) << #expr << ": " << vidu_r_.error().message(); \
  } while (0)

#define EXPECT_ERR(expr, expected_kind)                                                        \
  do {                                                                                         \
    auto&& vidu_r_ = (expr);                                                                   \
    ASSERT_FALSE(vidu_r_.ok()) << #expr << " succeeded";                                       \
    EXPECT_EQ(vidu_r_.error().kind(), ::viduvurar::storage::StorageError::Kind::expected_kind) \
        << vidu_r_.error().message();                                                          \
  } while (0)

template <class R>
auto take(R&& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? std::string() : r.error().message());
  return std::move(r).value();
}

}  // namespace viduvurar::testing_support

namespace viduvurar::testing_support {

// Recomputes the digest of every page of a tree from its contents and
// compares it with the digest stored in the page; returns the root's
// digest, or a description of the first mismatch in `problem`.
inline MerkleDigest recompute_tree_digest(ReadTxn& r, PageId p, std::string& problem) {
  const PageBuf* page = take(r.page(p));
  const ConstPageSpan b = page->span();
  MerkleDigest digest{};
  if (Page::page_type(b) == static_cast<std::uint16_t>(PageType::Branch)) {
    Blake3 hasher;
    bool zero = false;
    for (std::size_t i = 0; i <= Page::cell_count(b); ++i) {
      const MerkleDigest child = recompute_tree_digest(r, branch_child_at(b, i), problem);
      zero = zero || is_zero_digest(child);
      hasher.update(child);
    }
    if (!zero) {
      const auto full = hasher.finalize();
      std::copy_n(full.begin(), digest.size(), digest.begin());
    }
  } else {
    digest = take(leaf_node_digest(b, [&](PageId head) -> Result<MerkleDigest, StorageError> {
      return stored_digest(take(r.page(head))->span());
    }));
  }
  if (problem.empty() && digest != stored_digest(b))
    problem = "page " + std::to_string(p) + " has a stale digest";
  return digest;
}

}  // namespace viduvurar::testing_support
