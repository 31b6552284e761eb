// Read snapshots alongside the single writer, on several threads at once.
//
// One thread commits a stream of random changes (inserts and replacements,
// overflow values, deletes, range removals, a second table created and
// dropped) and publishes a copy of its model after each commit, keyed by the
// commit's transaction id. Reader threads take snapshots while that goes on,
// and check each against the model of exactly its commit: full scans by the
// cursor and by the depth-first walk, point lookups, the second table's
// presence. Some snapshots are held across later commits and checked again,
// so a page freed and reused while a snapshot still needs it shows as a wrong
// value or a refused page. A small buffer pool keeps evicting and reloading
// pages under all of this. The same runs under ThreadSanitizer (make tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/support/engine.hpp"
#include "storage/support/temp_dir.hpp"

namespace viduvurar::testing_support {
namespace {

// What one key holds in one commit: absent (len 0) or value_of(key, len, round).
struct Version {
  std::uint32_t len = 0;
  std::uint32_t round = 0;
};

struct StressModel {
  std::vector<Version> rows;
  std::uint64_t side_rows = 0;  // rows of the second table
  bool side_exists = false;
};

std::uint64_t index_of_key(ByteView key) {
  std::uint64_t i = 0;
  for (std::size_t b = 4; b < 12; ++b) i = (i << 8) | key[b];
  return i;
}

// The models of published commits, and the first mismatch any thread saw.
class Published {
 public:
  void publish(std::uint64_t txn, const StressModel& model) {
    std::lock_guard lock(mu_);
    models_[txn] = std::make_shared<const StressModel>(model);
  }
  // The model of commit `txn`, waiting for the writer to publish it (it
  // does so right after its commit returns).
  std::shared_ptr<const StressModel> wait_for(std::uint64_t txn) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (auto it = models_.find(txn); it != models_.end()) return it->second;
      }
      std::this_thread::yield();
    }
  }
  void fail(const std::string& what) {
    std::lock_guard lock(mu_);
    if (failures_++ == 0) first_failure_ = what;
  }
  std::uint64_t failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }
  std::string first_failure() {
    std::lock_guard lock(mu_);
    return first_failure_;
  }

 private:
  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<const StressModel>> models_;
  std::uint64_t failures_ = 0;
  std::string first_failure_;
};

struct StressCase {
  const char* name;
  bool file;
  std::uint64_t cache_pages;
  int readers;
  int commits;
  std::uint64_t keys;
  int overflow_percent;  // share of written values that need an overflow chain
};

void PrintTo(const StressCase& c, std::ostream* os) { *os << c.name; }

class SnapshotStress : public ::testing::TestWithParam<StressCase> {};

// Checks snapshot `r` against `model`; returns a description of the first
// difference, or an empty string. `how` picks the read path.
std::string check_snapshot(ReadTxn& r, const StressModel& model, int how, std::mt19937_64& rng) {
  const std::string at = " (snapshot " + std::to_string(r.snapshot_txn()) + ")";
  auto expected_value = [&](std::uint64_t i) { return value_of(i, model.rows[i].len, model.rows[i].round); };
  if (how == 0 || how == 1) {
    std::uint64_t next = 0;  // every key below `next` was accounted for
    std::string problem;
    auto visit = [&](ByteView key, ByteView value) {
      const std::uint64_t i = index_of_key(key);
      while (next < i && model.rows[next].len == 0) ++next;
      if (i >= model.rows.size() || next != i || model.rows[i].len == 0) {
        problem = "unexpected key " + std::to_string(i) + ", expected " + std::to_string(next);
        return ScanStep::Stop;
      }
      if (std::string_view(reinterpret_cast<const char*>(value.data()), value.size()) != expected_value(i)) {
        problem = "wrong value of key " + std::to_string(i);
        return ScanStep::Stop;
      }
      ++next;
      return ScanStep::Continue;
    };
    auto done = how == 0 ? r.for_each_from("t", {}, visit) : r.walk_entries("t", visit);
    if (!done.ok()) return "scan failed: " + done.error().message() + at;
    if (!problem.empty()) return problem + at;
    while (next < model.rows.size() && model.rows[next].len == 0) ++next;
    if (next != model.rows.size()) return "scan ended before key " + std::to_string(next) + at;
  } else if (how == 2) {
    std::vector<std::uint8_t> got;
    for (int n = 0; n < 64; ++n) {
      const std::uint64_t i = rng() % model.rows.size();
      auto found = r.get_into("t", bytes_of(key_of(i)), got);
      if (!found.ok()) return "lookup failed: " + found.error().message() + at;
      if (*found != (model.rows[i].len != 0)) return "presence of key " + std::to_string(i) + at;
      if (*found && text_of(got) != expected_value(i)) return "wrong value of key " + std::to_string(i) + at;
    }
  } else {
    auto side = r.open_table("side");
    if (side.ok() != model.side_exists) return "second table presence" + at;
    if (side.ok()) {
      std::uint64_t n = 0;
      auto done = r.for_each_from("side", {}, [&](ByteView, ByteView) {
        ++n;
        return ScanStep::Continue;
      });
      if (!done.ok()) return "second table scan failed: " + done.error().message() + at;
      if (n != model.side_rows) return "second table holds " + std::to_string(n) + " rows" + at;
    }
  }
  return {};
}

TEST_P(SnapshotStress, EverySnapshotSeesExactlyItsCommit) {
  const StressCase& c = GetParam();
  TempDir dir;
  TestDb db = c.file ? TestDb::file(dir.path() / "stress.db", SyncMode::Off, c.cache_pages)
                     : TestDb::memory(SyncMode::Off, c.cache_pages);
  Published published;
  StressModel model;
  model.rows.resize(c.keys);
  std::mt19937_64 wrng(0x5eed + c.cache_pages);
  auto value_len = [&] {
    return static_cast<std::uint32_t>(static_cast<int>(wrng() % 100) < c.overflow_percent ? 3000 + wrng() % 17000
                                                                                            : 8 + wrng() % 200);
  };
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (std::uint64_t i = 0; i < c.keys; i += 2) {
      model.rows[i] = {value_len(), 0};
      ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i, model.rows[i].len, 0))));
    }
    ASSERT_OK(w.commit());
  }
  published.publish(db.m().committed_state().txn_id, model);

  std::atomic<bool> writer_done{false};
  std::atomic<std::uint64_t> snapshots_checked{0};
  std::atomic<std::uint64_t> held_rechecks{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < c.readers; ++t) {
    readers.emplace_back([&, t] {
      std::mt19937_64 rng(1000 + t);
      std::deque<std::pair<ReadTxn, std::shared_ptr<const StressModel>>> held;
      auto check = [&](ReadTxn& r, const StressModel& m, int how) {
        std::string problem = check_snapshot(r, m, how, rng);
        if (!problem.empty()) published.fail(problem);
      };
      while (!writer_done.load(std::memory_order_acquire)) {
        ReadTxn r = db.m().begin_read();
        std::shared_ptr<const StressModel> m = published.wait_for(r.snapshot_txn());
        check(r, *m, static_cast<int>(rng() % 4));
        snapshots_checked.fetch_add(1, std::memory_order_relaxed);
        // Hold some snapshots across later commits and look again.
        if (rng() % 4 == 0) held.emplace_back(std::move(r), std::move(m));
        if (held.size() > 3 || (!held.empty() && rng() % 3 == 0)) {
          check(held.front().first, *held.front().second, static_cast<int>(rng() % 4));
          held_rechecks.fetch_add(1, std::memory_order_relaxed);
          held.pop_front();
        }
      }
      for (auto& [r, m] : held) check(r, *m, 0);
    });
  }

  for (int commit = 0; commit < c.commits && published.failures() == 0; ++commit) {
    WriteTxn w = take(db.m().begin_write());
    const int ops = 1 + static_cast<int>(wrng() % 80);
    for (int op = 0; op < ops; ++op) {
      const std::uint64_t i = wrng() % c.keys;
      const int kind = static_cast<int>(wrng() % 100);
      if (kind < 60) {
        model.rows[i] = {value_len(), static_cast<std::uint32_t>(commit + 1)};
        ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i, model.rows[i].len, commit + 1))));
      } else if (kind < 97) {
        ASSERT_EQ(take(w.delete_key("t", bytes_of(key_of(i)))), model.rows[i].len != 0);
        model.rows[i].len = 0;
      } else {
        // A run of keys removed leaf by leaf.
        const std::uint64_t hi = std::min<std::uint64_t>(c.keys, i + 1 + wrng() % 200);
        std::uint64_t expected = 0;
        for (std::uint64_t k = i; k < hi; ++k) expected += std::exchange(model.rows[k].len, 0) != 0;
        auto removed = w.delete_range<StorageError>("t", bytes_of(key_of(i)), [&](ByteView key) {
          return Result<WriteTxn::RangeCell, StorageError>(index_of_key(key) < hi ? WriteTxn::RangeCell::Remove
                                                                                    : WriteTxn::RangeCell::Stop);
        });
        ASSERT_EQ(take(std::move(removed)), expected);
      }
    }
    if (commit % 9 == 4) {
      if (model.side_exists) {
        ASSERT_OK(w.drop_table("side"));
        model.side_exists = false;
      } else {
        ASSERT_OK(w.create_table("side"));
        model.side_rows = 50 + wrng() % 400;
        for (std::uint64_t k = 0; k < model.side_rows; ++k)
          ASSERT_OK(w.insert("side", bytes_of(key_of(k)), bytes_of(value_of(k, 100 + k % 3000, commit))));
        model.side_exists = true;
      }
    }
    ASSERT_OK(w.commit());
    published.publish(db.m().committed_state().txn_id, model);
    // Let the readers take snapshots of most commits.
    if (commit % 4 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  writer_done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();

  EXPECT_EQ(published.failures(), 0u) << published.first_failure();
  EXPECT_GT(snapshots_checked.load(), static_cast<std::uint64_t>(c.readers));
  EXPECT_GT(held_rechecks.load(), 0u);
  EXPECT_TRUE(db.m().readers().empty());
  const IntegrityReport report = take(db.m().integrity_check());
  EXPECT_TRUE(report.ok()) << report.error_count() << " findings";
  ReadTxn last = db.m().begin_read();
  std::mt19937_64 rng(7);
  for (int how = 0; how < 4; ++how) EXPECT_EQ(check_snapshot(last, model, how, rng), "") << how;
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, SnapshotStress,
    ::testing::Values(
        // Most pages in the pool; readers mostly hit.
        StressCase{"memory_large_cache", false, 4096, 4, 160, 3000, 5},
        // A pool of a few pages: every reader keeps loading and evicting.
        StressCase{"memory_tiny_cache", false, 8, 6, 120, 3000, 10},
        // A mapped file, overflow-heavy values and a small pool.
        StressCase{"file_overflow_values", true, 32, 4, 100, 1500, 40}),
    [](const ::testing::TestParamInfo<StressCase>& info) { return std::string(info.param.name); });

// Many threads loading the same few pages through a pool far too small for
// them: every lookup answers the committed value.
TEST(SnapshotStress, ManyLoadersThroughATinyPool) {
  TestDb db = TestDb::memory(SyncMode::Off, 4);
  constexpr std::uint64_t kKeys = 4000;
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (std::uint64_t i = 0; i < kKeys; ++i)
      ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i, i % 50 == 0 ? 9000 : 60))));
    ASSERT_OK(w.commit());
  }
  std::atomic<std::uint64_t> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      std::vector<std::uint8_t> got;
      for (int round = 0; round < 20; ++round) {
        ReadTxn r = db.m().begin_read();  // a fresh snapshot maps no page yet
        for (int n = 0; n < 100; ++n) {
          const std::uint64_t i = rng() % kKeys;
          auto found = r.get_into("t", bytes_of(key_of(i)), got);
          if (!found.ok() || !*found || text_of(got) != value_of(i, i % 50 == 0 ? 9000 : 60)) ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0u);
}

// A token tripped on another thread stops a scan at its next poll: the scan
// answers "the operation was cancelled" within 256 rows of the trip.
TEST(SnapshotStress, TokenTrippedFromAnotherThreadStopsTheScan) {
  TestDb db = TestDb::memory(SyncMode::Off, 64);
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (std::uint64_t i = 0; i < 20000; ++i) ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i))));
    ASSERT_OK(w.commit());
  }
  for (int how = 0; how < 2; ++how) {
    auto token = std::make_shared<CancelToken>();
    std::atomic<bool> started{false};
    std::thread canceller([&] {
      while (!started.load(std::memory_order_acquire)) std::this_thread::yield();
      token->cancel();
    });
    ReadTxn r = db.m().begin_read();
    r.set_cancel(token);
    std::uint64_t seen = 0;
    std::uint64_t seen_at_trip = 0;
    auto visit = [&](ByteView, ByteView) {
      if (++seen == 1000) {
        started.store(true, std::memory_order_release);
        while (!token->is_cancelled()) std::this_thread::yield();
        seen_at_trip = seen;
      }
      return ScanStep::Continue;
    };
    auto done = how == 0 ? r.for_each_from("t", {}, visit) : r.walk_entries("t", visit);
    canceller.join();
    ASSERT_FALSE(done.ok()) << how;
    EXPECT_EQ(done.error().message(), "the operation was cancelled");
    EXPECT_EQ(seen_at_trip, 1000u);
    EXPECT_LE(seen, seen_at_trip + 256) << how;
  }
}

}  // namespace
}  // namespace viduvurar::testing_support
