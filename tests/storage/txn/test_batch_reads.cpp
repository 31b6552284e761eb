// Pages read in batches (one MAC pass over many frames) against the one-page
// load; the damaged frames a batch meets; scans that load their leaves and
// overflow chains in batches, with the lane-wise MAC, with interleaved
// SHA-NI streams alone, and with neither (page by page), and frames read
// into private memory first or copied from the file's mapping as they are
// authenticated; a long scan's next chains loaded on a pool thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "storage/crypto/sha256_streams.hpp"
#include "storage/crypto/sha256_x16.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/support/engine.hpp"
#include "storage/support/temp_dir.hpp"

namespace viduvurar::testing_support {
namespace {

// Value sizes of the table's rows, by row number modulo 5: inline, one
// overflow page, two, many (seven), and a short inline one.
std::size_t value_size(int i) {
  static constexpr std::size_t kSizes[] = {120, 5000, 12000, 50000, 16};
  return kSizes[i % 5];
}

// How a batch's frames are tagged: the 16-lane MAC, interleaved SHA-NI
// streams (the lanes off), or neither (batches load page by page).
enum class MacKernel { Lanes, Streams, OneStream };
std::string kernel_name(MacKernel kernel) {
  switch (kernel) {
    case MacKernel::Lanes: return "lanes";
    case MacKernel::Streams: return "streams";
    case MacKernel::OneStream: break;
  }
  return "one_stream";
}

// A file database (cache of 16 pages, so scans miss) holding table "t" of
// kRows rows with random bodies and long keys (about 35 to a leaf). The
// parameters: the MAC kernel (one the CPU lacks is skipped); batch loads
// through the mapped frames the store lends, or through reads.
class BatchReads : public ::testing::TestWithParam<std::tuple<MacKernel, bool>> {
 protected:
  static constexpr int kRows = 400;
  TempDir dir;
  TestDb db = TestDb::file(dir / "db", SyncMode::Full, 16);
  std::map<std::string, std::vector<std::uint8_t>> rows;

  void SetUp() override {
    const auto [kernel, lent] = GetParam();
    if (kernel == MacKernel::Lanes && !sha256_x16_supported()) GTEST_SKIP() << "no AVX-512 on this CPU";
    if (kernel == MacKernel::Streams && !sha256_streams_supported()) GTEST_SKIP() << "no SHA-NI on this CPU";
    sha256_x16_set_disabled(kernel != MacKernel::Lanes);
    sha256_streams_set_disabled(kernel == MacKernel::OneStream);
    db.lend_mapped_frames(lent);
    std::mt19937 rng(20261215);
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (int i = 0; i < kRows; ++i) {
      std::vector<std::uint8_t> value(value_size(i));
      for (auto& b : value) b = static_cast<std::uint8_t>(rng());
      const std::string key = key_of(i) + std::string(200, 'k');
      ASSERT_OK(w.insert("t", bytes_of(key), value));
      rows.emplace(key, std::move(value));
    }
    ASSERT_OK(w.commit());
    ASSERT_OK(db.reopen());
  }
  void TearDown() override {
    LoadAheadThread::set_disabled(false);
    sha256_x16_set_disabled(false);
    sha256_streams_set_disabled(false);
  }

  std::vector<PageId> leaves() {
    ReadTxn r = db.m().begin_read();
    std::vector<PageId> out;
    for (const SharedPage& p : take(r.collect_tree_pages("t"))) out.push_back(Page::page_id(p->span()));
    return out;
  }
  // The first pages of the overflow values of `leaf`, and the second page
  // of its first two-page-or-longer chain.
  std::pair<std::vector<PageId>, PageId> chains_of(PageId leaf) {
    std::vector<PageId> firsts;
    PageId second = 0;
    const SharedPage page = take(load_page_from_file(db.m().io(), db.m().page_keys(), leaf));
    for (std::size_t i = 0; i < Page::cell_count(page->span()); ++i) {
      const LeafCell cell = leaf_cell_at(page->span(), i);
      if (cell.value_type != ValueType::Overflow) continue;
      const PageId first = load_le32(cell.value.data());
      firsts.push_back(first);
      const SharedPage head = take(load_page_from_file(db.m().io(), db.m().page_keys(), first));
      if (second == 0) second = Page::link(head->span());
    }
    return {firsts, second};
  }

  // Loads `ids` as a batch and one by one: each slot holds the page the
  // one-page load gives, or is empty where that load fails.
  void expect_batch_matches(const std::vector<PageId>& ids) {
    std::vector<SharedPage> out(ids.size());
    load_pages_from_file(db.m().io(), db.m().page_keys(), ids, out);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto one = load_page_from_file(db.m().io(), db.m().page_keys(), ids[i]);
      if (!one.ok()) {
        EXPECT_FALSE(out[i]) << "page " << ids[i] << " failed alone: " << one.error().message();
        continue;
      }
      ASSERT_TRUE(out[i]) << "page " << ids[i] << " loads alone but not in the batch";
      EXPECT_EQ(std::memcmp(out[i]->body.data(), (*one)->body.data(), kPageBodySize), 0) << ids[i];
    }
  }

  // The pages whose frames a scan stopped after `entries` entries (0: a
  // full scan) reads from a cold cache, in the order read.
  std::vector<PageId> pages_read(bool cursor, std::size_t entries) {
    EXPECT_TRUE(db.reopen().ok());
    std::vector<PageId> read;
    db.io().fail = [&](IoOp op, std::uint64_t offset) -> std::optional<StorageError> {
      if (op == IoOp::ReadPage) read.push_back(static_cast<PageId>((offset - page_frame_offset(0)) / kPageFrameSize));
      return std::nullopt;
    };
    ReadTxn r = db.m().begin_read();
    std::size_t visits = 0;
    auto visit = [&](ByteView, ByteView) { return ++visits == entries ? ScanStep::Stop : ScanStep::Continue; };
    EXPECT_TRUE((cursor ? r.for_each_from("t", ByteView(), visit) : r.walk_entries("t", visit)).ok());
    db.io().fail = nullptr;
    return read;
  }
  std::size_t frames_read(bool cursor, std::size_t entries) { return pages_read(cursor, entries).size(); }

  // Every row of "t" read by both scan forms, or the first error.
  Result<std::map<std::string, std::vector<std::uint8_t>>, StorageError> scan(bool cursor) {
    ReadTxn r = db.m().begin_read();
    std::map<std::string, std::vector<std::uint8_t>> seen;
    auto visit = [&](ByteView k, ByteView v) {
      seen.emplace(std::string(as_text(k)), std::vector<std::uint8_t>(v.begin(), v.end()));
      return ScanStep::Continue;
    };
    if (cursor) {
      VIDU_TRY(r.for_each_from("t", ByteView(), visit));
    } else {
      VIDU_TRY(r.walk_entries("t", visit));
    }
    return seen;
  }
};

TEST_P(BatchReads, ABatchLoadGivesWhatOnePageLoadsGive) {
  const PageId hwm = db.m().committed_state().high_water_mark;
  ASSERT_GT(hwm, 60u);
  std::mt19937 rng(7);
  for (std::size_t n = 1; n <= 20; ++n) {
    // adjacent ids from a random start, running past the high-water mark
    // for the starts near it
    const PageId start = static_cast<PageId>(rng() % (hwm + 4));
    std::vector<PageId> adjacent;
    for (std::size_t i = 0; i < n; ++i) adjacent.push_back(start + static_cast<PageId>(i));
    expect_batch_matches(adjacent);
    // scattered ids, some past the high-water mark, some repeated
    std::vector<PageId> scattered;
    for (std::size_t i = 0; i < n; ++i) scattered.push_back(static_cast<PageId>(rng() % (hwm + 8)));
    if (n > 2) scattered[n - 1] = scattered[0];
    expect_batch_matches(scattered);
  }
  // ids far past the end of the file read nothing
  expect_batch_matches({hwm + 100000, 1, hwm + 200000});
}

// One frame of a batch damaged in each way a frame can be: its slot stays
// empty, the others load, and a scan over the table fails with what the
// one-page load of that page reports.
TEST_P(BatchReads, ADamagedFrameLeavesOnlyItsSlotEmptyAndTheScanReportsIt) {
  const std::vector<PageId> leaf_ids = leaves();
  ASSERT_GE(leaf_ids.size(), 5u);
  const PageId leaf = leaf_ids[leaf_ids.size() / 2];
  const auto [firsts, second] = chains_of(leaf);
  ASSERT_GE(firsts.size(), 3u);
  ASSERT_NE(second, 0u);
  const PageId other = leaf_ids.front();

  using Edit = std::function<void(PageId)>;
  auto flip = [&](std::size_t offset) {
    return [this, offset](PageId id) {
      std::array<std::uint8_t, kPageFrameSize> frame{};
      ASSERT_OK(db.store().read_page(page_frame_offset(id), frame));
      frame[offset] ^= 0x20;
      ASSERT_OK(db.store().write_page(page_frame_offset(id), frame));
    };
  };
  struct Case {
    const char* what;
    Edit edit;
    StorageError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"IV byte", flip(3), StorageError::Kind::PageTampered},
      {"ciphertext byte", flip(kFrameBodyOffset + 4000), StorageError::Kind::PageTampered},
      {"tag byte", flip(kFrameTagOffset + 31), StorageError::Kind::PageTampered},
      {"another page's valid frame",
       [this, other](PageId id) {
         std::array<std::uint8_t, kPageFrameSize> frame{};
         ASSERT_OK(db.store().read_page(page_frame_offset(other), frame));
         ASSERT_OK(db.store().write_page(page_frame_offset(id), frame));
       },
       StorageError::Kind::PageTampered},
      {"valid tag over a bad checksum",
       [this](PageId id) {
         tamper_page(db.store(), db.keys(), id, [](PageSpan b) {
           b[kPageBodySize - 1] ^= 1;
           return false;
         });
       },
       StorageError::Kind::ChecksumMismatch},
  };
  // The leaf's last chain is among the pages a pool thread loads ahead.
  const std::vector<std::pair<const char*, PageId>> victims = {{"leaf", leaf},
                                                               {"first overflow page", firsts[1]},
                                                               {"second overflow page", second},
                                                               {"leaf's last chain", firsts.back()}};
  for (const auto& [where, victim] : victims) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " of the " + where + " " + std::to_string(victim));
      std::array<std::uint8_t, kPageFrameSize> original{};
      ASSERT_OK(db.store().read_page(page_frame_offset(victim), original));
      c.edit(victim);
      ASSERT_OK(db.reopen());

      auto alone = load_page_from_file(db.m().io(), db.m().page_keys(), victim);
      ASSERT_FALSE(alone.ok());
      EXPECT_EQ(alone.error().kind(), c.kind);
      std::vector<PageId> batch = firsts;
      batch.insert(batch.begin() + 1, {victim, leaf, second});
      std::vector<SharedPage> out(batch.size());
      load_pages_from_file(db.m().io(), db.m().page_keys(), batch, out);
      for (std::size_t i = 0; i < batch.size(); ++i) EXPECT_EQ(bool(out[i]), batch[i] != victim) << batch[i];

      for (bool cursor : {false, true}) {
        auto scanned = scan(cursor);
        ASSERT_FALSE(scanned.ok()) << (cursor ? "cursor scan" : "walk");
        EXPECT_EQ(scanned.error().message(), alone.error().message());
      }
      ASSERT_OK(db.store().write_page(page_frame_offset(victim), ConstFrameSpan(original.data(), kPageFrameSize)));
      ASSERT_OK(db.reopen());
    }
  }
  // and all is well again
  EXPECT_EQ(take(scan(false)), rows);
}

// Chains of one, two and seven pages, inline values among them, read by
// both scan forms with the pool far smaller than the table.
TEST_P(BatchReads, ScansReturnEveryValueWhole) {
  for (bool cursor : {false, true}) {
    EXPECT_EQ(take(scan(cursor)), rows) << (cursor ? "cursor scan" : "walk");
    EXPECT_EQ(take(scan(cursor)), rows) << "second pass, some pages cached";
  }
}

// A read budget and a cancellation fire at the same entry as value-by-value
// reads would: loading a leaf's chains ahead charges nothing and reads no
// token. Every value's charge is its length; the token is read before each
// overflow value.
TEST_P(BatchReads, BudgetAndCancellationFireAtTheSameEntry) {
  std::vector<std::uint64_t> sizes;
  for (const auto& [key, value] : rows) sizes.push_back(value.size());
  struct Case {
    std::uint64_t budget;  // 0: none
    std::size_t cancel_after;  // 0: never
  };
  std::uint64_t first_ten = 0;
  for (std::size_t i = 0; i < 10; ++i) first_ten += sizes[i];
  const std::vector<Case> cases = {{first_ten, 0}, {first_ten - 1, 0}, {sizes[0] + sizes[1] + 1, 0},
                                   {0, 2}, {0, 17}, {0, 61}};
  for (bool cursor : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(cursor ? "cursor scan" : "walk") + ", budget " + std::to_string(c.budget) +
                   ", cancel after " + std::to_string(c.cancel_after));
      ASSERT_OK(db.reopen());
      ReadTxn r = db.m().begin_read();
      auto budget = c.budget ? std::make_shared<ReadBudget>(c.budget, 1 << 20) : nullptr;
      r.swap_budget(budget);
      auto token = std::make_shared<CancelToken>();
      r.set_cancel(token);
      std::size_t visits = 0;
      auto visit = [&](ByteView, ByteView) {
        if (++visits == c.cancel_after) token->cancel();
        return ScanStep::Continue;
      };
      auto scanned = cursor ? r.for_each_from("t", ByteView(), visit) : r.walk_entries("t", visit);
      ASSERT_FALSE(scanned.ok());
      if (c.budget != 0) {
        std::size_t fit = 0;
        std::uint64_t used = 0;
        while (used + sizes[fit] <= c.budget) used += sizes[fit++];
        EXPECT_EQ(scanned.error().kind(), StorageError::Kind::ReadBudgetExceeded);
        EXPECT_EQ(visits, fit);
        EXPECT_EQ(budget->remaining(), c.budget - used);
      } else {
        EXPECT_EQ(scanned.error().kind(), StorageError::Kind::Interrupted);
        // the next overflow value after the cancelling entry is refused
        std::size_t next = c.cancel_after;
        while (sizes[next] < 2000) ++next;
        EXPECT_LE(visits, next);
        EXPECT_GE(visits, c.cancel_after);
      }
    }
  }
}

// Loading ahead costs a scan that stops early next to nothing: one stopped
// at its first long value reads that value's chain besides the pages the
// scan reads to reach it (a stop at the entry before), not the chains of the
// leaf's later values; a walk stopped at its first entry reads no more
// leaves than the cursor scan, not the walk's next ids in a batch.
TEST_P(BatchReads, AScanStoppedEarlyReadsLittleMoreThanThePagesItUses) {
  std::size_t first_long = 0;
  for (const auto& [key, value] : rows) {
    if (value.size() >= 5000) break;
    ++first_long;
  }
  ASSERT_GT(first_long, 0u);
  std::size_t chain_pages = 0;
  for (const auto& [key, value] : rows) {
    if (value.size() >= 5000) {
      chain_pages = (value.size() + kOverflowMaxData - 1) / kOverflowMaxData;
      break;
    }
  }
  for (bool cursor : {false, true}) {
    SCOPED_TRACE(cursor ? "cursor scan" : "walk");
    const std::size_t before = frames_read(cursor, first_long);
    const std::size_t at = frames_read(cursor, first_long + 1);
    EXPECT_LE(at, before + chain_pages) << "the first long value has " << chain_pages << " pages";
  }
  EXPECT_LE(frames_read(false, 1), frames_read(true, 1)) << "a walk and a cursor scan stopped at the first entry";
}

// The leaves here hold about 28 overflow values each, so the last chains of
// a leaf are often too few for one lane pass and the walk loads them with
// the first chains of the next leaf. Those pages must serve that leaf: a
// full walk from a cold cache reads no frame twice (no more frames than the
// cursor scan, which loads per leaf), and stops at each leaf's last entry or
// next leaf's first read the rest whole.
TEST_P(BatchReads, ChainsLoadedWithTheNextLeafServeIt) {
  EXPECT_LE(frames_read(false, 0), frames_read(true, 0));
  // Entries per leaf, in walk order: stop at the last of a leaf and the first of the next.
  std::vector<std::size_t> ends;
  std::size_t seen = 0;
  for (PageId leaf : leaves()) {
    const SharedPage page = take(load_page_from_file(db.m().io(), db.m().page_keys(), leaf));
    if (Page::page_type(page->span()) != static_cast<std::uint16_t>(PageType::Leaf)) continue;
    seen += Page::cell_count(page->span());
    ends.push_back(seen);
  }
  ASSERT_GT(ends.size(), 3u);
  for (std::size_t k : {std::size_t{1}, ends.size() / 2}) {
    // ends[k] - 3: in the middle of the leaf's last batch, which may still be loading on a pool thread
    for (std::size_t at : {ends[k] - 3, ends[k] - 1, ends[k], ends[k] + 1}) {
      ASSERT_OK(db.reopen());
      ReadTxn r = db.m().begin_read();
      std::size_t n = 0;
      ASSERT_OK(r.walk_entries("t", [&](ByteView k2, ByteView v) {
        const auto it = rows.find(std::string(as_text(k2)));
        EXPECT_TRUE(it != rows.end() && std::equal(v.begin(), v.end(), it->second.begin(), it->second.end()))
            << "entry " << n;
        return ++n == at ? ScanStep::Stop : ScanStep::Continue;
      }));
      EXPECT_EQ(n, at);
    }
  }
}

// A walk past the cache, and a cursor scan stepping from leaf to leaf,
// read their next leaves in batches where batches pay (runs of leaves read
// back to back, though every leaf here has overflow values to read in
// between), page by page where they do not; no scan reads a frame twice (a
// page loaded ahead is the one the scan uses).
TEST_P(BatchReads, AWalkLoadsItsNextLeavesTogether) {
  const std::vector<PageId> leaf_ids = leaves();
  const std::set<PageId> is_leaf(leaf_ids.begin(), leaf_ids.end());
  for (bool cursor : {false, true}) {
    SCOPED_TRACE(cursor ? "cursor scan" : "walk");
    const std::vector<PageId> read = pages_read(cursor, 0);
    EXPECT_EQ(std::set<PageId>(read.begin(), read.end()).size(), read.size()) << "a frame read twice";
    std::size_t leaf_after_leaf = 0;
    for (std::size_t i = 1; i < read.size(); ++i) leaf_after_leaf += is_leaf.count(read[i - 1]) && is_leaf.count(read[i]);
    if (batch_loads_pay()) {
      EXPECT_GE(leaf_after_leaf, leaf_ids.size() / 2);
    } else {
      EXPECT_EQ(leaf_after_leaf, 0u);
    }
  }
}

// A long scan reads the next chains of its leaf on a pool thread while it
// reads the current ones: some frames are read by another thread, still
// none twice, and the frames read are the ones the scan reads alone (the
// switch off). A pool of one thread, or batches that do not pay, keep every
// read on the scan's thread.
TEST_P(BatchReads, ALongScanLoadsItsNextChainsOnAnotherThread) {
  auto reads = [&](bool cursor) {
    EXPECT_TRUE(db.reopen().ok());
    std::vector<std::pair<std::thread::id, PageId>> read;
    const std::thread::id scanning = std::this_thread::get_id();
    db.io().fail = [&](IoOp op, std::uint64_t offset) -> std::optional<StorageError> {
      if (op != IoOp::ReadPage) return std::nullopt;
      read.emplace_back(std::this_thread::get_id(),
                        static_cast<PageId>((offset - page_frame_offset(0)) / kPageFrameSize));
      // The scan's own reads are slow here, so that the loader, however
      // busy the machine, gets to take groups before the scan does.
      if (std::this_thread::get_id() == scanning) std::this_thread::sleep_for(std::chrono::microseconds(200));
      return std::nullopt;
    };
    EXPECT_EQ(take(scan(cursor)), rows);
    db.io().fail = nullptr;
    return read;
  };
  const bool expected = batch_loads_pay() && LoadAheadThread::available();
  for (bool cursor : {false, true}) {
    SCOPED_TRACE(cursor ? "cursor scan" : "walk");
    const auto on = reads(cursor);
    LoadAheadThread::set_disabled(true);
    const auto off = reads(cursor);
    LoadAheadThread::set_disabled(false);
    std::multiset<PageId> on_pages, off_pages;
    std::size_t elsewhere = 0;
    for (const auto& [thread, page] : on) {
      on_pages.insert(page);
      elsewhere += thread != std::this_thread::get_id();
    }
    for (const auto& [thread, page] : off) {
      off_pages.insert(page);
      EXPECT_EQ(thread, std::this_thread::get_id());
    }
    EXPECT_EQ(on_pages, off_pages);
    EXPECT_EQ(std::set<PageId>(on_pages.begin(), on_pages.end()).size(), on_pages.size()) << "a frame read twice";
    if (expected) {
      EXPECT_GT(elsewhere, 0u);
    } else {
      EXPECT_EQ(elsewhere, 0u);
    }
  }
}

// A branch naming a child at or past the snapshot's high-water mark (a page
// a later commit wrote, valid in the file) stops the leaves loaded ahead
// there: the scan fails on that child with what the one-page path reports,
// after every entry of the leaves before it.
TEST_P(BatchReads, ABatchStopsAtTheSnapshotsHighWaterMark) {
  PageId root = 0;
  {
    ReadTxn r = db.m().begin_read();
    root = take(r.table_root("t"))->first;
  }
  const PageId hwm = db.m().committed_state().high_water_mark;
  const PageId past = hwm + 2;
  constexpr std::size_t kSlot = 6;
  std::size_t before = 0;  // entries of the children left of the slot
  {
    const SharedPage page = take(load_page_from_file(db.m().io(), db.m().page_keys(), root));
    ASSERT_EQ(Page::page_type(page->span()), static_cast<std::uint16_t>(PageType::Branch));
    ASSERT_GT(Page::cell_count(page->span()), kSlot + 2);
    for (std::size_t c = 0; c < kSlot; ++c) {
      const PageId child = branch_child_at(page->span(), c);
      before += Page::cell_count(take(load_page_from_file(db.m().io(), db.m().page_keys(), child))->span());
    }
  }
  tamper_page(db.store(), db.keys(), root, [&](PageSpan b) {
    branch_set_child_at(b, kSlot, past);
    return true;
  });
  ASSERT_OK(db.reopen());
  ReadTxn r = db.m().begin_read();
  ASSERT_EQ(r.high_water_mark(), hwm);
  {
    // Pages past the snapshot's mark, genuine in the file.
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("u"));
    for (int i = 0; i < 20; ++i) ASSERT_OK(w.insert("u", bytes_of(key_of(i)), std::vector<std::uint8_t>(9000, 7)));
    ASSERT_OK(w.commit());
  }
  ASSERT_GT(db.m().committed_state().high_water_mark, past);
  const std::string expected = StorageError::page_out_of_bounds(past).message();
  for (bool cursor : {true, false}) {
    SCOPED_TRACE(cursor ? "cursor scan" : "walk");
    std::size_t visits = 0;
    auto visit = [&](ByteView, ByteView) {
      ++visits;
      return ScanStep::Continue;
    };
    auto scanned = cursor ? r.for_each_from("t", ByteView(), visit) : r.walk_entries("t", visit);
    ASSERT_FALSE(scanned.ok());
    EXPECT_EQ(scanned.error().message(), expected);
    EXPECT_EQ(visits, before);
  }
}

// Pages the snapshot's page map holds (as a read view holds its writer's
// pages, under ids the file keeps other frames for) are served from the
// map, never loaded ahead from the file in their place: an overflow page
// put into the map with one byte changed is what both scans show.
TEST_P(BatchReads, PagesInTheSnapshotsMapAreServedFromIt) {
  const std::vector<PageId> leaf_ids = leaves();
  const auto [firsts, second] = chains_of(leaf_ids[leaf_ids.size() / 2]);
  // The first page of a longer chain is full of the value's bytes.
  PageId full = 0;
  for (PageId first : firsts) {
    const SharedPage head = take(load_page_from_file(db.m().io(), db.m().page_keys(), first));
    if (Page::link(head->span()) != 0) full = first;
  }
  ASSERT_NE(full, 0u);
  for (bool cursor : {false, true}) {
    SCOPED_TRACE(cursor ? "cursor scan" : "walk");
    ASSERT_OK(db.reopen());
    ReadTxn r = db.m().begin_read();
    const SharedPage stored = take(load_page_from_file(db.m().io(), db.m().page_keys(), full));
    SharedPage changed = new_page();
    std::memcpy(changed->body.data(), stored->body.data(), kPageBodySize);
    changed->body[kPageBodySize / 2] ^= 0x01;
    Page::store_checksum(changed->span());
    r.pages().insert_or_assign(full, changed);
    std::size_t differing = 0;
    auto visit = [&](ByteView k, ByteView v) {
      const std::vector<std::uint8_t>& expected = rows.at(std::string(as_text(k)));
      EXPECT_EQ(v.size(), expected.size());
      std::size_t bytes = 0;
      for (std::size_t i = 0; i < std::min(v.size(), expected.size()); ++i) bytes += v[i] != expected[i];
      differing += bytes;
      return ScanStep::Continue;
    };
    ASSERT_OK(cursor ? r.for_each_from("t", ByteView(), visit) : r.walk_entries("t", visit));
    EXPECT_EQ(differing, 1u) << "the map's page, not the file's";
  }
}

// Lookups of many ascending keys that load each leaf with the leaves the
// next keys fall in (get_each_ahead) over a table three levels deep: the
// same rows as one lookup at a time, present and absent keys alike; where
// batches pay, the leaves after the one being read are in by the time its
// rows are visited; a frame that fails to read fails the lookups with its
// error (never a key silently missing); a snapshot taken before a commit
// reads the rows it had.
TEST_P(BatchReads, LookupsInKeyOrderLoadTheNextLeavesOfTheirBranch) {
  constexpr int kLookupRows = 3000;
  const auto row_key = [](int i) { return key_of(static_cast<std::uint64_t>(i)) + std::string(200, 'k'); };
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("u"));
    for (int i = 0; i < kLookupRows; ++i) ASSERT_OK(w.insert("u", bytes_of(row_key(i)), bytes_of(value_of(i, 40))));
    ASSERT_OK(w.commit());
  }
  std::vector<std::string> keys;  // every third row, each followed by an absent key
  for (int i = 0; i < kLookupRows; i += 3) {
    keys.push_back(row_key(i));
    keys.push_back(row_key(i) + "~");
  }
  const auto key_at = [&](std::size_t i) { return bytes_of(keys[i]); };
  using Rows = std::vector<std::pair<std::string, std::string>>;
  const auto lookups = [&](ReadTxn& r, bool ahead, const std::function<void()>& on_visit) -> Result<Rows, StorageError> {
    Rows got;
    std::vector<std::uint8_t> buffer;
    auto visit = [&](ByteView k, ByteView v) {
      if (on_visit) on_visit();
      got.emplace_back(as_text(k), as_text(v));
      return ScanStep::Continue;
    };
    if (ahead) {
      VIDU_TRY(r.get_each_ahead("u", keys.size(), key_at, key_at, buffer, visit));
    } else {
      VIDU_TRY(r.get_each("u", keys.size(), key_at, buffer, visit));
    }
    return got;
  };
  Rows want;
  for (int i = 0; i < kLookupRows; i += 3) want.emplace_back(row_key(i), value_of(i, 40));

  std::vector<PageId> leaf_ids;
  {
    ReadTxn r = db.m().begin_read();
    for (const SharedPage& p : take(r.collect_tree_pages("u"))) leaf_ids.push_back(Page::page_id(p->span()));
  }
  ASSERT_GT(leaf_ids.size(), 60u);
  const std::set<PageId> is_leaf(leaf_ids.begin(), leaf_ids.end());
  for (bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "ahead" : "one leaf at a time");
    ASSERT_OK(db.reopen());
    std::vector<PageId> read;
    db.io().fail = [&](IoOp op, std::uint64_t offset) -> std::optional<StorageError> {
      if (op == IoOp::ReadPage) read.push_back(static_cast<PageId>((offset - page_frame_offset(0)) / kPageFrameSize));
      return std::nullopt;
    };
    // Leaves read by the time the first row of the second leaf is visited.
    std::size_t leaves_in = 0;
    std::size_t visits = 0;
    ReadTxn r = db.m().begin_read();
    const Rows got = take(lookups(r, ahead, [&] {
      if (++visits == 1 + (want.size() / leaf_ids.size()) + 1 && leaves_in == 0) {
        for (PageId id : read) leaves_in += is_leaf.count(id);
      }
    }));
    db.io().fail = nullptr;
    EXPECT_EQ(got, want);
    EXPECT_EQ(std::set<PageId>(read.begin(), read.end()).size(), read.size()) << "a frame read twice";
    if (ahead && batch_loads_pay()) {
      EXPECT_GT(leaves_in, 3u);
    } else {
      EXPECT_LE(leaves_in, 3u);
    }
  }

  // A leaf whose frame cannot be read fails the lookups with that error.
  ASSERT_OK(db.reopen());
  const PageId broken = leaf_ids[leaf_ids.size() / 2];
  db.io().fail = [&](IoOp op, std::uint64_t offset) -> std::optional<StorageError> {
    if (op == IoOp::ReadPage && offset == page_frame_offset(broken)) return StorageError::page_out_of_bounds(broken);
    return std::nullopt;
  };
  {
    ReadTxn r = db.m().begin_read();
    auto failed = lookups(r, true, nullptr);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), StorageError::page_out_of_bounds(broken).message());
  }
  db.io().fail = nullptr;

  // A snapshot older than a commit that rewrote every row still reads its rows.
  ASSERT_OK(db.reopen());
  ReadTxn before = db.m().begin_read();
  {
    WriteTxn w = take(db.m().begin_write());
    for (int i = 0; i < kLookupRows; ++i) ASSERT_OK(w.insert("u", bytes_of(row_key(i)), bytes_of(value_of(i, 40, 1))));
    ASSERT_OK(w.commit());
  }
  EXPECT_EQ(take(lookups(before, true, nullptr)), want);
}

INSTANTIATE_TEST_SUITE_P(Lanes, BatchReads,
                         ::testing::Combine(::testing::Values(MacKernel::Lanes, MacKernel::Streams,
                                                              MacKernel::OneStream),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return kernel_name(std::get<0>(info.param)) +
                                  (std::get<1>(info.param) ? "_lent" : "_read");
                         });

}  // namespace
}  // namespace viduvurar::testing_support
