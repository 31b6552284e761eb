// Walks inside a write transaction over a table far larger than the page
// cache: the in-place rewrite, the range removal, the cursor scan, the
// preloaded scan, and lookups (the transaction's, and a read view's of it)
// and deletes of keys in ascending order. Each runs after the transaction
// changed some of the leaves it crosses, and must read those leaves from
// the transaction's own copies (never from the file), read no frame twice,
// leave exactly the entries one-by-one operations leave, commit them, and
// roll back cleanly to a savepoint taken before it;
// the rewrite, the removal, the cursor scan and the sorted lookups load the
// committed leaves after the one they read in batches where batches pay
// (page by page where they do not).
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "storage/crypto/sha256_streams.hpp"
#include "storage/crypto/sha256_x16.hpp"
#include "storage/support/engine.hpp"
#include "storage/support/temp_dir.hpp"
#include "storage/txn/read_view.hpp"
#include "storage/txn/write_ahead.hpp"

namespace viduvurar::testing_support {
namespace {

using Bytes = std::vector<std::uint8_t>;
using RowModel = std::map<std::uint64_t, Bytes>;


// Row i: 60 bytes inline, an overflow value of two pages every 97th row.
Bytes row_value(std::uint64_t i, std::uint64_t round = 0) {
  const std::string v = value_of(i, i % 97 == 3 ? 9000 : 60, round);
  return Bytes(v.begin(), v.end());
}

enum class Walk { Rewrite, RangeDelete, CursorScan, Preloaded };
std::string walk_name(Walk w) {
  switch (w) {
    case Walk::Rewrite: return "rewrite";
    case Walk::RangeDelete: return "range_delete";
    case Walk::CursorScan: return "cursor_scan";
    case Walk::Preloaded: return "preloaded";
  }
  return "?";
}

// A file database with a cache of 16 pages holding "t": kRows rows, about
// 90 leaves under one root. The parameter: whether batch loads pay (the
// lane-wise MAC or SHA-NI streams on) or not (both off: page by page).
class BatchWrites : public ::testing::TestWithParam<bool> {
 protected:
  static constexpr std::uint64_t kRows = 8000;
  static constexpr std::uint64_t kLo = 700;   // the walks cover [kLo, kHi)
  static constexpr std::uint64_t kHi = 7300;
  TempDir dir;
  TestDb db = TestDb::file(dir / "db", SyncMode::Full, 16);
  RowModel rows;
  // The committed leaves in key order: id and the number of its first key.
  std::vector<std::pair<PageId, std::uint64_t>> leaves;

  void SetUp() override {
    const bool batches = GetParam();
    if (batches && !sha256_x16_supported() && !sha256_streams_supported())
      GTEST_SKIP() << "batch loads do not pay on this CPU";
    sha256_x16_set_disabled(!batches);
    sha256_streams_set_disabled(!batches);
    ASSERT_EQ(batch_loads_pay(), batches);
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (std::uint64_t i = 0; i < kRows; ++i) {
      rows.emplace(i, row_value(i));
      ASSERT_OK(w.insert("t", bytes_of(key_of(i)), rows[i]));
    }
    ASSERT_OK(w.commit());
    ReadTxn r = db.m().begin_read();
    for (const SharedPage& p : take(r.collect_tree_pages("t")))
      leaves.emplace_back(Page::page_id(p->span()), number_of(leaf_cell_at(p->span(), 0).key));
    ASSERT_GT(leaves.size(), 60u);
  }
  void TearDown() override {
    sha256_x16_set_disabled(false);
    sha256_streams_set_disabled(false);
  }

  // Changes every fifth leaf inside the walks' range (a value rewritten in
  // place, one key deleted from one of them) in `w`: those leaves become
  // the transaction's copies. Returns their committed ids.
  std::set<PageId> change_some_leaves(WriteTxn& w, RowModel& model) {
    std::set<PageId> changed;
    std::size_t k = 0;
    for (std::size_t j = 0; j + 1 < leaves.size(); ++j) {
      const std::uint64_t first = leaves[j].second;
      if (first < kLo || leaves[j + 1].second > kHi || j % 5 != 0) continue;
      const std::uint64_t i = first + (leaves[j + 1].second - first) / 2;
      if (k++ == 3) {
        EXPECT_TRUE(take(w.delete_key("t", bytes_of(key_of(i)))));
        model.erase(i);
      } else {
        model[i] = row_value(i, 7);
        EXPECT_TRUE(w.insert("t", bytes_of(key_of(i)), model[i]).ok());
      }
      changed.insert(leaves[j].first);
    }
    EXPECT_GE(changed.size(), 10u);
    return changed;
  }

  // Leaves of the range begun at or before key `i`: a walk that loads no
  // leaf ahead has read at most these by the time it reaches `i`.
  std::size_t leaves_begun(std::uint64_t i) const {
    std::size_t n = 0;
    for (const auto& [id, first] : leaves) n += first <= i && first >= leaves_begun_from_;
    return n;
  }
  std::uint64_t leaves_begun_from_ = 0;

  // Records the frames read from now on, in order, and counts those of leaves.
  void record_reads() {
    read_.clear();
    leaf_reads_ = 0;
    std::set<PageId> leaf_ids;
    for (const auto& [id, first] : leaves) leaf_ids.insert(id);
    db.io().fail = [this, leaf_ids](IoOp op, std::uint64_t offset) -> std::optional<StorageError> {
      if (op != IoOp::ReadPage) return std::nullopt;
      const auto id = static_cast<PageId>((offset - page_frame_offset(0)) / kPageFrameSize);
      read_.push_back(id);
      leaf_reads_ += leaf_ids.count(id);
      return std::nullopt;
    };
  }
  void stop_recording() { db.io().fail = nullptr; }
  // How far ahead of the walk its leaf reads ran, at its visit of key `i`.
  void note_visit(std::uint64_t i) {
    ahead_ = std::max<std::int64_t>(ahead_, static_cast<std::int64_t>(leaf_reads_) -
                                                static_cast<std::int64_t>(leaves_begun(i)));
  }
  std::vector<PageId> read_;
  std::size_t leaf_reads_ = 0;
  std::int64_t ahead_ = 0;

  template <class Txn>
  static RowModel contents(Txn& t) {
    RowModel out;
    EXPECT_TRUE(t.for_each_from("t", ByteView(), [&](ByteView key, ByteView value) {
      out.emplace(number_of(key), Bytes(value.begin(), value.end()));
      return ScanStep::Continue;
    }).ok());
    return out;
  }

  // The reads of a walk: none twice, none of a leaf the transaction holds
  // a copy of, and ahead of the walk only where batches pay.
  void check_reads(const std::set<PageId>& changed, bool measure_ahead) {
    EXPECT_EQ(std::set<PageId>(read_.begin(), read_.end()).size(), read_.size()) << "a frame read twice";
    for (const PageId id : read_) EXPECT_EQ(changed.count(id), 0u) << "leaf " << id << " reloaded from the file";
    EXPECT_FALSE(read_.empty());
    if (!measure_ahead) return;
    if (GetParam()) {
      EXPECT_GE(ahead_, 4) << "the leaves after the one being read are loaded with it";
    } else {
      EXPECT_LE(ahead_, 1) << "page by page";
    }
  }

  // A second file database built as `db` is, its values those of round 5
  // (kept in `model`).
  static void fill_other(TestDb& other, RowModel& model) {
    WriteTxn w = take(other.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (std::uint64_t i = 0; i < kRows; ++i) {
      model.emplace(i, row_value(i, 5));
      ASSERT_OK(w.insert("t", bytes_of(key_of(i)), model[i]));
    }
    ASSERT_OK(w.commit());
  }

  // The rows of "t" over [from, to) as `txn` walks them: a cursor scan
  // (`scan`) or an in-place rewrite that changes nothing; `at_row` sees
  // each row's number as the walk reaches it.
  static RowModel walk_rows(WriteTxn& txn, bool scan, std::uint64_t from, std::uint64_t to,
                            const std::function<void(std::uint64_t)>& at_row = [](std::uint64_t) {}) {
    RowModel seen;
    const std::string start_key = key_of(from);
    if (scan) {
      EXPECT_TRUE(txn.for_each_from("t", bytes_of(start_key), [&](ByteView key, ByteView value) {
        const std::uint64_t i = number_of(key);
        if (i >= to) return ScanStep::Stop;
        seen.emplace(i, Bytes(value.begin(), value.end()));
        at_row(i);
        return ScanStep::Continue;
      }).ok());
      return seen;
    }
    EXPECT_EQ(take(txn.rewrite_in_place<StorageError>(
                  "t", bytes_of(start_key),
                  [&](ByteView key, std::span<std::uint8_t> value) -> Result<WriteTxn::CellRewrite, StorageError> {
                    const std::uint64_t i = number_of(key);
                    if (i >= to) return WriteTxn::CellRewrite::Stop;
                    seen.emplace(i, Bytes(value.begin(), value.end()));
                    at_row(i);
                    return WriteTxn::CellRewrite::Leave;
                  })),
              0u);
    return seen;
  }

  // The first key of the leaf after the one holding `key`.
  std::uint64_t next_leaf_after(std::uint64_t key) const {
    for (const auto& [id, first_key] : leaves)
      if (first_key > key) return first_key;
    return 0;
  }
};

// Each walk over [kLo, kHi) after the transaction changed some of its
// leaves; then the walk's changes committed, or rolled back to a savepoint
// taken before it (the earlier changes kept and committed).
TEST_P(BatchWrites, RangeWalksReadTheirOwnLeavesAndLoadTheRestAhead) {
  for (Walk walk : {Walk::Rewrite, Walk::RangeDelete, Walk::CursorScan, Walk::Preloaded}) {
    for (bool roll_back : {false, true}) {
      SCOPED_TRACE(walk_name(walk) + (roll_back ? ", rolled back" : ", committed"));
      // A fresh table for each case: the committed rows as set up.
      {
        WriteTxn w = take(db.m().begin_write());
        for (const auto& [i, v] : rows) ASSERT_OK(w.insert("t", bytes_of(key_of(i)), v));
        ASSERT_OK(w.commit());
        ReadTxn r = db.m().begin_read();
        leaves.clear();
        for (const SharedPage& p : take(r.collect_tree_pages("t")))
          leaves.emplace_back(Page::page_id(p->span()), number_of(leaf_cell_at(p->span(), 0).key));
      }
      ASSERT_OK(db.reopen());
      RowModel model = rows;
      WriteTxn w = take(db.m().begin_write());
      const std::set<PageId> changed = change_some_leaves(w, model);
      const RowModel before = model;
      std::optional<Savepoint> sp;
      if (roll_back) sp = take(w.savepoint());
      leaves_begun_from_ = walk == Walk::Preloaded ? 0 : kLo;
      ahead_ = 0;
      record_reads();
      const std::string start_key = key_of(kLo);
      const ByteView start = bytes_of(start_key);
      switch (walk) {
        case Walk::Rewrite: {
          const std::uint64_t patched = take(w.rewrite_in_place<StorageError>(
              "t", start, [&](ByteView key, std::span<std::uint8_t> value) -> Result<WriteTxn::CellRewrite, StorageError> {
                const std::uint64_t i = number_of(key);
                if (i >= kHi) return WriteTxn::CellRewrite::Stop;
                note_visit(i);
                value[0] ^= 0x5A;
                model[i][0] ^= 0x5A;
                return WriteTxn::CellRewrite::Patched;
              }));
          EXPECT_EQ(patched, static_cast<std::uint64_t>(std::distance(model.lower_bound(kLo), model.lower_bound(kHi))));
          break;
        }
        case Walk::RangeDelete: {
          const std::uint64_t removed = take(w.delete_range<StorageError>(
              "t", start, [&](ByteView key) -> Result<WriteTxn::RangeCell, StorageError> {
                const std::uint64_t i = number_of(key);
                if (i >= kHi) return WriteTxn::RangeCell::Stop;
                note_visit(i);
                // Whole leaves go in the middle of the range, every third row elsewhere.
                const bool remove = (i > 3000 && i < 4000) || i % 3 == 0;
                if (remove) model.erase(i);
                return remove ? WriteTxn::RangeCell::Remove : WriteTxn::RangeCell::Keep;
              }));
          EXPECT_EQ(removed, before.size() - model.size());
          break;
        }
        case Walk::CursorScan: {
          RowModel seen;
          ASSERT_OK(w.for_each_from("t", start, [&](ByteView key, ByteView value) {
            const std::uint64_t i = number_of(key);
            if (i >= kHi) return ScanStep::Stop;
            note_visit(i);
            seen.emplace(i, Bytes(value.begin(), value.end()));
            return ScanStep::Continue;
          }));
          EXPECT_EQ(seen, RowModel(model.lower_bound(kLo), model.lower_bound(kHi)));
          break;
        }
        case Walk::Preloaded: {
          RowModel seen;
          ASSERT_OK(w.for_each_preloaded("t", [&](ByteView key, ByteView value) {
            seen.emplace(number_of(key), Bytes(value.begin(), value.end()));
          }));
          EXPECT_EQ(seen, model);
          break;
        }
      }
      stop_recording();
      // The preload only shows its reads' soundness; the other walks load
      // their next leaves ahead.
      check_reads(changed, walk != Walk::Preloaded);
      EXPECT_EQ(contents(w), model);
      if (roll_back) {
        ASSERT_OK(w.rollback_to_savepoint(std::move(*sp)));
        EXPECT_EQ(contents(w), before);
        model = before;
      }
      ASSERT_OK(w.commit());
      ASSERT_OK(db.reopen());
      ReadTxn r = db.m().begin_read();
      EXPECT_EQ(contents(r), model);
    }
  }
}

// Lookups (the transaction's, and a read view's of it) and deletes of every
// 31st row of the range and of keys between rows (absent), in ascending
// order, after the transaction changed some of the leaves they fall in:
// what get and delete_key give one key at a time, the changed leaves read
// from the transaction, the next keys' leaves loaded with each leaf where
// batches pay; a leaf whose frame fails to read fails them with its error
// (never a key passed over).
TEST_P(BatchWrites, SortedLookupsAndDeletesLoadTheLeavesOfTheNextKeys) {
  constexpr std::uint64_t kStep = 31;  // a few keys to a leaf
  std::vector<std::string> text;
  for (std::uint64_t i = kLo; i < kHi; i += kStep) {
    text.push_back(key_of(i));
    text.push_back(key_of(i) + "~");
  }
  std::vector<ByteView> keys;
  for (const std::string& k : text) keys.push_back(bytes_of(k));
  leaves_begun_from_ = kLo;

  enum class Keyed { Lookups, ViewLookups, Deletes };
  for (Keyed keyed : {Keyed::Lookups, Keyed::ViewLookups, Keyed::Deletes}) {
    const bool deletes = keyed == Keyed::Deletes;
    SCOPED_TRACE(deletes ? "deletes" : keyed == Keyed::Lookups ? "lookups" : "a read view's lookups");
    ASSERT_OK(db.reopen());
    RowModel model = rows;
    WriteTxn w = take(db.m().begin_write());
    const std::set<PageId> changed = change_some_leaves(w, model);
    ahead_ = 0;
    record_reads();
    if (deletes) {
      // The visit of each key is the delete of the one before: the reads
      // counted when a key's delete starts.
      std::uint64_t existed = 0;
      for (std::size_t k = 0; k < keys.size(); k += 64) {
        note_visit(number_of(keys[k]));
        existed += take(delete_sorted_keys(w, "t", std::span(keys).subspan(k, std::min<std::size_t>(64, keys.size() - k))));
      }
      std::uint64_t want = 0;
      for (std::uint64_t i = kLo; i < kHi; i += kStep) want += model.erase(i);
      EXPECT_EQ(existed, want);
      stop_recording();
      // Batches of 64 keys measure only between calls; the reads stay checked.
      check_reads(changed, false);
      EXPECT_EQ(contents(w), model);
      ASSERT_OK(w.commit());
      ASSERT_OK(db.reopen());
      ReadTxn r = db.m().begin_read();
      EXPECT_EQ(contents(r), model);
    } else {
      RowModel got;
      std::vector<std::uint8_t> buffer;
      auto visit = [&](ByteView key, ByteView value) -> Result<void, StorageError> {
        note_visit(number_of(key));
        EXPECT_EQ(key.size(), 16u) << "an absent key found";
        got.emplace(number_of(key), Bytes(value.begin(), value.end()));
        return {};
      };
      if (keyed == Keyed::Lookups) {
        ASSERT_OK(get_sorted_keys<StorageError>(w, "t", keys, buffer, visit));
      } else {
        // Each key asked for once, in order; a peeked key is a view the
        // next peek overwrites, as a caller's reused buffer would.
        std::size_t asked = 0;
        std::string peeked;
        ASSERT_OK(ReadView(w).get_each_ahead<StorageError>(
            "t", keys.size(),
            [&](std::size_t i) {
              EXPECT_EQ(i, asked++);
              return keys[i];
            },
            [&](std::size_t j) {
              peeked = text[j];
              return bytes_of(peeked);
            },
            buffer, [&](ByteView key, ByteView value) -> Result<ScanStep, StorageError> {
              VIDU_TRY(visit(key, value));
              return ScanStep::Continue;
            }));
        EXPECT_EQ(asked, keys.size());
      }
      stop_recording();
      check_reads(changed, true);
      RowModel want;
      for (std::uint64_t i = kLo; i < kHi; i += kStep)
        if (model.count(i)) want.emplace(i, model.at(i));
      EXPECT_EQ(got, want);
    }
  }

  // Only a leaf loaded ahead fails: its lookups fail with that leaf's error.
  for (bool deletes : {false, true}) {
    SCOPED_TRACE(deletes ? "deletes over a failing leaf" : "lookups over a failing leaf");
    ASSERT_OK(db.reopen());
    PageId broken = 0;
    {
      ReadTxn r = db.m().begin_read();
      const std::vector<SharedPage> now = take(r.collect_tree_pages("t"));
      broken = Page::page_id(now[now.size() / 2]->span());
    }
    db.io().fail = [&](IoOp op, std::uint64_t offset) -> std::optional<StorageError> {
      if (op == IoOp::ReadPage && offset == page_frame_offset(broken)) return StorageError::page_out_of_bounds(broken);
      return std::nullopt;
    };
    WriteTxn w = take(db.m().begin_write());
    std::vector<std::uint8_t> buffer;
    std::size_t visits = 0;
    std::optional<StorageError> error;
    if (deletes) {
      auto failed = delete_sorted_keys(w, "t", keys);
      if (!failed.ok()) error = failed.error();
    } else {
      auto failed = get_sorted_keys<StorageError>(w, "t", keys, buffer, [&](ByteView, ByteView) -> Result<void, StorageError> {
        ++visits;
        return {};
      });
      if (!failed.ok()) error = failed.error();
      EXPECT_LT(visits, keys.size() / 2);
    }
    db.io().fail = nullptr;
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), StorageError::page_out_of_bounds(broken).message());
  }
}

// A sorted batch of new keys spread over most leaves of the table, after
// the transaction changed some of them (and again on a database just
// reopened, whose commit finds every unchanged sibling's digest in the
// file): the same entries as inserting them one by one, no frame read
// twice, no changed leaf reloaded, and a commit whose digests the integrity
// check accepts.
TEST_P(BatchWrites, SortedInsertsLoadTheLeavesOfTheNextKeys) {
  constexpr std::uint64_t kStep = 23;  // a few keys to a leaf
  const Bytes value = row_value(1);
  auto all = [](auto& t) {
    std::map<std::string, Bytes> out;
    EXPECT_TRUE(t.for_each_from("t", ByteView(), [&](ByteView key, ByteView v) {
      out.emplace(std::string(key.begin(), key.end()), Bytes(v.begin(), v.end()));
      return ScanStep::Continue;
    }).ok());
    return out;
  };

  for (bool changed_first : {true, false}) {
    SCOPED_TRACE(changed_first ? "after changes of its own" : "first in the transaction");
    // Keys new to the table in each round, each between two committed ones.
    std::vector<std::string> text;
    for (std::uint64_t i = kLo; i < kHi; i += kStep) text.push_back(key_of(i) + (changed_first ? "~" : "~~"));
    std::vector<std::pair<ByteView, ByteView>> pairs;
    for (const std::string& k : text) pairs.emplace_back(bytes_of(k), ByteView(value));
    ASSERT_OK(db.reopen());
    RowModel model = rows;
    WriteTxn w = take(db.m().begin_write());
    std::set<PageId> changed;
    if (changed_first) changed = change_some_leaves(w, model);
    std::map<std::string, Bytes> want = all(w);
    const std::uint64_t entries = take(w.table_entry_count("t"));
    record_reads();
    EXPECT_EQ(take(w.insert_sorted_batch("t", pairs)), pairs.size());
    stop_recording();
    check_reads(changed, false);
    EXPECT_EQ(take(w.table_entry_count("t")), entries + pairs.size());
    for (const std::string& k : text) want.emplace(k, value);
    EXPECT_EQ(all(w), want);
    ASSERT_OK(w.commit());
    ASSERT_OK(db.reopen());
    ReadTxn r = db.m().begin_read();
    EXPECT_EQ(all(r), want);
    const IntegrityReport report = take(db.m().integrity_check());
    EXPECT_TRUE(report.ok()) << (report.ok() ? "" : report.findings.front().message());
  }
}

// Two databases built the same way that hold different values: a walk of
// the second (an in-place rewrite, or a cursor scan), right after a walk of
// the first stopped with leaves loaded ahead of it, on the same thread,
// reads the second's own leaves (leaves loaded ahead serve only the
// transaction, and the scan, that loaded them).
TEST_P(BatchWrites, LeavesLoadedAheadServeOnlyTheTransactionThatLoadedThem) {
  TempDir other_dir;
  TestDb other = TestDb::file(other_dir / "db", SyncMode::Full, 16);
  RowModel others;
  ASSERT_NO_FATAL_FAILURE(fill_other(other, others));
  ASSERT_OK(db.reopen());
  ASSERT_OK(other.reopen());
  bool cursor = false;  // the walks: the in-place rewrite, or a cursor scan
  auto walk = [&](TestDb& on, std::uint64_t start_at, std::uint64_t stop_at) {
    WriteTxn w = take(on.m().begin_write());
    return walk_rows(w, cursor, start_at, stop_at);
  };
  // Stopped in the middle of a run: the leaves after it stay loaded ahead,
  // and the second walk starts at the first of them.
  const std::uint64_t stop = kLo + 2500;
  const std::uint64_t next_leaf = next_leaf_after(stop);
  ASSERT_GT(next_leaf, stop);
  for (bool scan : {false, true}) {
    SCOPED_TRACE(scan ? "cursor scans" : "rewrites");
    cursor = scan;
    const RowModel first = walk(db, kLo, stop);
    EXPECT_EQ(first, RowModel(rows.lower_bound(kLo), rows.lower_bound(stop)));
    const RowModel second = walk(other, next_leaf, kHi);
    EXPECT_EQ(second, RowModel(others.lower_bound(next_leaf), others.lower_bound(kHi)));
  }
}

// A walk of another database's write transaction run inside a walk's
// visitor every two leaves or so, on the same thread (the in-place rewrite
// inside a rewrite, a cursor scan inside a cursor scan): each transaction
// keeps its own leaves loaded ahead, so the outer walk still reads no frame
// twice and its runs still grow where batches pay, and each walk sees
// exactly its own rows.
TEST_P(BatchWrites, WalksOfTwoTransactionsInterleavedKeepTheirOwnRuns) {
  TempDir other_dir;
  TestDb other = TestDb::file(other_dir / "db", SyncMode::Full, 16);
  RowModel others;
  ASSERT_NO_FATAL_FAILURE(fill_other(other, others));
  for (bool scan : {false, true}) {
    SCOPED_TRACE(scan ? "cursor scans" : "rewrites");
    ASSERT_OK(db.reopen());
    ASSERT_OK(other.reopen());
    WriteTxn w = take(db.m().begin_write());
    WriteTxn o = take(other.m().begin_write());
    // Opened before the reads are recorded, as the other walks' tables are:
    // the first open after a reopen reads the directory once for the
    // transaction and once for the name-collision index.
    ASSERT_OK(w.open_table("t"));
    ASSERT_OK(o.open_table("t"));
    leaves_begun_from_ = kLo;
    ahead_ = 0;
    std::size_t inner_walks = 0;
    record_reads();
    const RowModel outer = walk_rows(w, scan, kLo, kHi, [&](std::uint64_t i) {
      note_visit(i);
      if (i % 200 != 0) return;
      const std::uint64_t from = (i + 3100) % (kRows - 300);
      EXPECT_EQ(walk_rows(o, scan, from, from + 300),
                RowModel(others.lower_bound(from), others.lower_bound(from + 300)))
          << "inner walk from " << from;
      ++inner_walks;
    });
    stop_recording();
    EXPECT_GE(inner_walks, 20u);
    EXPECT_EQ(outer, RowModel(rows.lower_bound(kLo), rows.lower_bound(kHi)));
    check_reads({}, true);
  }
}

// One transaction's rewrite stopped in the middle of a run, then carried on
// from the next leaf by another thread: the leaves the first part loaded
// ahead belong to the transaction, so the second part takes them and no
// frame is read twice; both parts see exactly their rows.
TEST_P(BatchWrites, ARewriteCarriedOnByAnotherThreadTakesItsLeavesAhead) {
  const std::uint64_t stop = kLo + 2500;
  const std::uint64_t next_leaf = next_leaf_after(stop);
  ASSERT_GT(next_leaf, stop);
  ASSERT_OK(db.reopen());
  WriteTxn w = take(db.m().begin_write());
  ASSERT_OK(w.open_table("t"));
  record_reads();
  EXPECT_EQ(walk_rows(w, false, kLo, stop), RowModel(rows.lower_bound(kLo), rows.lower_bound(stop)));
  RowModel second;
  std::thread([&] { second = walk_rows(w, false, next_leaf, kHi); }).join();
  stop_recording();
  EXPECT_EQ(second, RowModel(rows.lower_bound(next_leaf), rows.lower_bound(kHi)));
  check_reads({}, false);
}

// A cursor scan run inside another scan's visitor, now and then, from a key
// far ahead of the outer one: each sees exactly its own range (the inner
// scan takes the leaves loaded ahead over, the outer one goes on without
// them), after the transaction changed some of the leaves both cross.
TEST_P(BatchWrites, CursorScansInsideCursorScansSeeTheirOwnLeaves) {
  ASSERT_OK(db.reopen());
  RowModel model = rows;
  WriteTxn w = take(db.m().begin_write());
  change_some_leaves(w, model);
  RowModel outer;
  std::size_t inner_scans = 0;
  ASSERT_OK(w.for_each_from("t", bytes_of(key_of(kLo)), [&](ByteView key, ByteView value) {
    const std::uint64_t i = number_of(key);
    if (i >= kHi) return ScanStep::Stop;
    outer.emplace(i, Bytes(value.begin(), value.end()));
    if (i % 700 == 0) {
      const std::uint64_t from = (i + 3100) % kRows;
      RowModel inner;
      EXPECT_TRUE(w.for_each_from("t", bytes_of(key_of(from)), [&](ByteView k, ByteView v) {
        const std::uint64_t j = number_of(k);
        if (j >= from + 400) return ScanStep::Stop;
        inner.emplace(j, Bytes(v.begin(), v.end()));
        return ScanStep::Continue;
      }).ok());
      EXPECT_EQ(inner, RowModel(model.lower_bound(from), model.lower_bound(from + 400))) << "inner scan from " << from;
      ++inner_scans;
    }
    return ScanStep::Continue;
  }));
  EXPECT_GE(inner_scans, 5u);
  EXPECT_EQ(outer, RowModel(model.lower_bound(kLo), model.lower_bound(kHi)));
}

INSTANTIATE_TEST_SUITE_P(Batches, BatchWrites, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "batched" : "page_by_page"; });

}  // namespace
}  // namespace viduvurar::testing_support
