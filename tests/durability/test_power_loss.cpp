// Power loss at every cut point of the scripted workload: the store's
// journal is replayed into every image the disk may hold when the power
// fails (power_cut.hpp), and each image is opened and verified. In the
// full sync mode a reopened database holds the last acknowledged commit,
// or the one in flight when its writes had reached the disk; the normal
// mode may also fall back to the commit before the last acknowledged one.
#include <gtest/gtest.h>

#include <iostream>
#include <map>

#include "durability/tally.hpp"
#include "durability/workload.hpp"
#include "storage/support/power_cut.hpp"

namespace viduvurar::durability {
namespace {

using namespace testing_support;

struct Outcome {
  // The workload's own failures (a commit, the compaction or the reopening
  // of the copy): none is acceptable in any mode.
  std::vector<std::string> workload_errors;
  std::vector<std::string> problems;  // images that break the mode's promise
  std::uint64_t cut_points = 0;
  std::uint64_t images = 0;
  std::uint64_t records = 0;
  std::map<int, std::uint64_t> landed;  // images by (commit found - last acknowledged)
  std::uint64_t unopenable = 0;         // images that did not open or verify (off mode)
};

struct Phase {
  Image base;
  std::shared_ptr<IoJournal> journal = std::make_shared<IoJournal>();
  std::size_t first_cut = 0;
  std::size_t floor = 0;                                  // the first commit this store held
  std::vector<std::pair<std::size_t, std::size_t>> acks;  // (journal position, commit number)

  std::size_t acked_at(std::size_t position) const {
    std::size_t n = floor;
    for (const auto& [at, number] : acks) {
      if (at <= position) n = number;
    }
    return n;
  }
};

// Whether a cut image may hold commit `found`, the last acknowledged being `acked`.
bool allowed(SyncMode mode, CutKind kind, const Phase& phase, std::size_t acked, std::size_t found,
             std::size_t last) {
  std::size_t lo = acked;
  if (mode == SyncMode::Normal && acked > phase.floor) lo = acked - 1;
  std::size_t hi =
      kind == CutKind::LoseUnsynced && mode == SyncMode::Full ? acked : std::min(acked + 1, last);
  return lo <= found && found <= hi;
}

void check_phase(SyncMode mode, const Phase& phase, const std::vector<Model>& models,
                 const std::shared_ptr<const TestKeys>& keys, unsigned shuffles, Outcome& out) {
  std::size_t last_position = SIZE_MAX;
  for_each_power_cut(
      phase.base, *phase.journal, phase.first_cut, shuffles, [&](const CutPoint& c, const Image& image) {
        if (c.position != last_position) ++out.cut_points;
        last_position = c.position;
        ++out.images;
        const std::size_t acked = phase.acked_at(c.position);
        const Verdict v = open_and_verify(store_of(image), keys, mode, models);
        out.records += v.records;
        std::string problem = v.problem;
        if (problem.empty()) {
          out.landed[static_cast<int>(*v.commit) - static_cast<int>(acked)]++;
          if (!allowed(mode, c.kind, phase, acked, *v.commit, models.size() - 1)) {
            problem = fmt::format("holds commit {} with {} acknowledged", *v.commit, acked);
          }
        } else {
          ++out.unopenable;
        }
        if (!problem.empty() && mode != SyncMode::Off) {
          out.problems.push_back(fmt::format("cut at journal entry {} ({}, seed {}): {}", c.position,
                                             cut_kind_name(c.kind), c.seed, problem));
        }
      });
}

// The compacted copy while it is being written: until its final sync it
// must either be refused at open or be complete. Only in-order images: the
// database writes the copy's key file after that sync, so a copy whose
// writes were reordered is never opened as a database.
void check_copy(const IoJournal& journal, const std::vector<Model>& models,
                const std::shared_ptr<const TestKeys>& keys, SyncMode mode, Outcome& out) {
  const std::size_t acked = models.size() - 1;
  for_each_power_cut({}, journal, 0, 0, [&](const CutPoint& c, const Image& image) {
    if (c.kind != CutKind::LoseUnsynced && c.kind != CutKind::KeepAll && c.kind != CutKind::TearLast) return;
    ++out.images;
    auto db = TestDb::open_store(store_of(image), keys, mode);
    if (!db.ok()) return;
    const Verdict v = verify_database(db->m(), models);
    out.records += v.records;
    if (!v.problem.empty() || *v.commit != acked) {
      out.problems.push_back(fmt::format(
          "compacted copy cut at journal entry {} ({}): opens, but {}", c.position, cut_kind_name(c.kind),
          v.problem.empty() ? fmt::format("holds commit {}", *v.commit) : v.problem));
    }
  });
}

Outcome run_power_loss(SyncMode mode, bool broken_order, unsigned shuffles) {
  Outcome out;
  std::vector<Model> models{Model{}};
  Phase phase;
  TestDb db = TestDb::recorded(std::make_shared<MemoryPageIo>(), phase.journal, mode);
  const std::shared_ptr<const TestKeys> keys = db.shared_keys();
  db.io().skip_sync_after_slot_write = broken_order;
  phase.first_cut = phase.journal->size();

  for (const Step& step : scripted_steps(env_count("WORKLOAD_ROUNDS", 0))) {
    if (!step.compact) {
      Model next = models.back();
      auto committed = run_commit(db.m(), step, models.size(), next);
      if (!committed.ok()) {
        out.workload_errors.push_back("the workload failed: " + committed.error().message());
        return out;
      }
      models.push_back(std::move(next));
      phase.acks.emplace_back(phase.journal->size(), models.size() - 1);
      continue;
    }
    check_phase(mode, phase, models, keys, shuffles, out);
    auto copy_store = std::make_shared<MemoryPageIo>();
    auto copy_journal = std::make_shared<IoJournal>();
    CountingIo copy_io(copy_store, copy_journal);
    if (auto copied = db.m().compact_into(copy_io); !copied.ok()) {
      out.workload_errors.push_back("compaction failed: " + copied.error().message());
      return out;
    }
    check_copy(*copy_journal, models, keys, mode, out);

    db.close();
    Phase next;
    next.base = image_of(*copy_store);
    next.floor = models.size() - 1;
    auto reopened = TestDb::open_store(copy_store, keys, mode, next.journal);
    if (!reopened.ok()) {
      out.workload_errors.push_back("the compacted copy does not open: " + reopened.error().message());
      return out;
    }
    db = std::move(*reopened);
    db.io().skip_sync_after_slot_write = broken_order;
    phase = std::move(next);
  }
  check_phase(mode, phase, models, keys, shuffles, out);
  return out;
}

unsigned shuffles_per_cut() { return static_cast<unsigned>(env_count("POWER_LOSS_SHUFFLES", 2)); }

void report(const char* mode, const Outcome& out) {
  tally().cut_points += out.cut_points;
  tally().cut_images += out.images;
  tally().cut_records += out.records;
  std::string landed;
  for (const auto& [delta, n] : out.landed) landed += fmt::format(" {:+}:{}", delta, n);
  std::cout << fmt::format(
      "power loss, {} mode: {} cut points, {} images, {} did not open or verify; commit found "
      "minus last acknowledged:{}\n",
      mode, out.cut_points, out.images, out.unopenable, landed);
}

// The workload ran to its end and its cut points gave images to open.
void expect_workload_ran(const Outcome& out) {
  for (const std::string& e : out.workload_errors) ADD_FAILURE() << e;
  EXPECT_GT(out.cut_points, 0u);
  EXPECT_GT(out.images, 0u);
}

void expect_no_problems(const Outcome& out) {
  expect_workload_ran(out);
  EXPECT_TRUE(out.problems.empty()) << out.problems.size()
                                    << " bad image(s), first: " << out.problems.front();
  for (std::size_t i = 1; i < std::min<std::size_t>(out.problems.size(), 8); ++i)
    ADD_FAILURE() << out.problems[i];
}

TEST(PowerLoss, FullModeOpensAtTheLastSyncedCommit) {
  const Outcome out = run_power_loss(SyncMode::Full, false, shuffles_per_cut());
  report("full", out);
  expect_no_problems(out);
  EXPECT_EQ(out.landed.count(-1), 0u);
  EXPECT_GT(out.landed.count(0), 0u);
  EXPECT_GT(out.landed.count(1), 0u);  // some cut points fall after a commit's flip reached the disk
}

TEST(PowerLoss, NormalModeLosesAtMostTheLastAcknowledgedCommit) {
  const Outcome out = run_power_loss(SyncMode::Normal, false, shuffles_per_cut());
  report("normal", out);
  expect_no_problems(out);
  EXPECT_GT(out.landed.count(-1), 0u);  // the unsynced flip of the last commit is measurably lost
}

// Off mode promises nothing after a power failure: the suite only measures
// it, and opening whatever is left must fail cleanly, never crash. The
// workload itself must still run, and its cut points give images.
TEST(PowerLoss, OffModeIsMeasuredOnly) {
  const Outcome out = run_power_loss(SyncMode::Off, false, shuffles_per_cut());
  report("off", out);
  expect_workload_ran(out);
}

// The same workload with the sync between the commit slot and the
// flags-byte flip skipped: the suite must notice.
TEST(PowerLoss, SkippingTheSyncBeforeTheFlipIsCaught) {
  const Outcome out = run_power_loss(SyncMode::Full, true, shuffles_per_cut());
  expect_workload_ran(out);
  ASSERT_FALSE(out.problems.empty()) << "a commit order without the sync before the flip went unnoticed";
  std::cout << fmt::format("power loss, broken commit order: {} of {} images caught, first: {}\n",
                           out.problems.size(), out.images, out.problems.front());
  tally().cut_points += out.cut_points;
  tally().cut_images += out.images;
  tally().cut_records += out.records;
}

}  // namespace
}  // namespace viduvurar::durability
