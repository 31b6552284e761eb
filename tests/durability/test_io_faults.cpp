// Injected I/O faults: the scripted workload runs once per fault, with the
// Nth write, sync or length change (growth of the data file, sizing of the
// compacted copy) of the whole run failing with EIO or ENOSPC, for every N.
// An EIO write tears (its first half reaches the store); ENOSPC persists
// until the failed step ends, so the engine's own clean-up writes fail too;
// a failed sync loses what was written since the last good one.
//
// After each fault: the step reports an error; the open database still
// holds the last acknowledged commit and verifies, no page leaked; writers are refused with
// ReopenRequired exactly when the file may hold the failed commit; the
// store as it stands and as a power failure right then would leave it both
// reopen at an acknowledged commit (or the failed one, where its durability
// was reported unknown) and verify. The step is then retried, and the run
// ends at the workload's last commit.
#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>

#include "durability/tally.hpp"
#include "durability/workload.hpp"
#include "storage/io/fs.hpp"
#include "storage/io/mmap_io.hpp"
#include "storage/support/power_cut.hpp"
#include "storage/support/temp_dir.hpp"

namespace viduvurar::durability {
namespace {

using namespace testing_support;

enum class FaultClass { Write = 0, Sync = 1, SetLen = 2 };
constexpr const char* kClassNames[] = {"write", "sync", "length change"};

std::optional<FaultClass> class_of(IoOp op) {
  if (is_write_op(op)) return FaultClass::Write;
  if (op == IoOp::Sync) return FaultClass::Sync;
  if (op == IoOp::SetLen) return FaultClass::SetLen;
  return std::nullopt;
}

struct FaultPlan {
  FaultClass target = FaultClass::Write;
  std::uint64_t nth = 0;  // 0: count only
  int error = EIO;

  std::string describe() const {
    return fmt::format("{} #{} failing with {}", kClassNames[static_cast<int>(target)], nth,
                       error == EIO ? "EIO" : "ENOSPC");
  }
};

// Shared by every store wrapper of one run.
struct Injector {
  explicit Injector(FaultPlan p) : plan(p) {}
  FaultPlan plan;
  std::uint64_t seen[3] = {0, 0, 0};
  bool fired = false;
  bool failing = false;  // ENOSPC: until the step ends

  std::optional<StorageError> operator()(IoOp op) {
    const std::optional<FaultClass> c = class_of(op);
    if (!c) return std::nullopt;
    if (failing) return StorageError::io_errno(plan.error);
    if (++seen[static_cast<int>(*c)] != plan.nth || *c != plan.target || fired) return std::nullopt;
    fired = true;
    failing = plan.error == ENOSPC;
    return StorageError::io_errno(plan.error);
  }
  void install(CountingIo& io) {
    io.fail = [this](IoOp op, std::uint64_t) { return (*this)(op); };
    io.tear_failed_writes = plan.error == EIO;
  }
};

// The stores of one run: in memory, or real mapped files.
class Stores {
 public:
  explicit Stores(bool files) : files_(files) {}
  std::shared_ptr<PageIo> make() {
    if (!files_) return std::make_shared<MemoryPageIo>();
    auto fd = open_data_file(dir_ / fmt::format("db{}", count_++), true);
    EXPECT_TRUE(fd.ok());
    auto mapped = MmapPageIo::open(std::move(*fd));
    EXPECT_TRUE(mapped.ok());
    return std::shared_ptr<PageIo>(std::move(*mapped));
  }

 private:
  bool files_;
  TempDir dir_;
  int count_ = 0;
};

struct RunResult {
  std::vector<std::string> problems;
  std::uint64_t seen[3] = {0, 0, 0};
  bool fired = false;
  bool reopen_required = false;
  std::uint64_t records = 0;
};

class FaultRun {
 public:
  FaultRun(SyncMode mode, bool files, FaultPlan plan) : mode_(mode), stores_(files), injector_(plan) {}

  RunResult run() {
    store_ = stores_.make();
    db_.emplace(TestDb::recorded(store_, journal_, mode_));
    keys_ = db_->shared_keys();
    injector_.install(db_->io());
    for (const Step& step : scripted_steps(env_count("WORKLOAD_ROUNDS", 0))) {
      if (!run_step(step)) break;
    }
    if (out_.problems.empty()) finish();
    std::copy(std::begin(injector_.seen), std::end(injector_.seen), out_.seen);
    out_.fired = injector_.fired;
    return std::move(out_);
  }

 private:
  std::size_t acked() const { return models_.size() - 1; }

  void problem(std::string text) {
    out_.problems.push_back(fmt::format("{}: {}", injector_.plan.describe(), std::move(text)));
  }

  // One step, retried once after its fault; false ends the run.
  bool run_step(const Step& step) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      const bool fired_before = injector_.fired;
      Model next = models_.back();
      std::shared_ptr<PageIo> copy;
      Result<void, StorageError> r = [&]() -> Result<void, StorageError> {
        if (!step.compact) return run_commit(db_->m(), step, models_.size(), next);
        copy = stores_.make();
        CountingIo copy_io(copy);
        injector_.install(copy_io);
        return db_->m().compact_into(copy_io);
      }();
      injector_.failing = false;
      if (injector_.fired == fired_before) {
        if (!r.ok()) {
          problem("a step failed with no fault injected: " + r.error().message());
          return false;
        }
        return accept(step, std::move(next), copy);
      }
      tally().faults++;
      if (r.ok()) {
        problem("the injected fault was reported as success");
        return accept(step, std::move(next), copy);
      }
      const std::optional<bool> landed = after_fault(step.compact ? nullptr : &next);
      if (!landed) return false;
      if (*landed) return accept(step, std::move(next), copy, false);
    }
    problem("the step failed again when retried");
    return false;
  }

  // `confirmed`: the step's commit returned success (rather than turning up
  // after a reopen although it was reported of unknown durability).
  bool accept(const Step& step, Model next, const std::shared_ptr<PageIo>& copy, bool confirmed = true) {
    if (!step.compact) {
      models_.push_back(std::move(next));
      if (confirmed) confirmed_ = acked();
      return true;
    }
    // Go on in the compacted copy, whose writes all reached the disk.
    floor_ = confirmed_ = acked();
    db_.reset();
    base_ = image_of(*copy);
    journal_ = std::make_shared<IoJournal>();
    store_ = copy;
    auto opened = TestDb::open_store(store_, keys_, mode_, journal_);
    if (!opened.ok()) {
      problem("the compacted copy does not open: " + opened.error().message());
      return false;
    }
    db_.emplace(std::move(*opened));
    injector_.install(db_->io());
    return true;
  }

  // Checks what a failed step left (`failed`: the model of the commit that
  // failed); true when that commit turned out to be in the file after all
  // (it was reported of unknown durability), none when the run cannot go on.
  std::optional<bool> after_fault(const Model* failed) {
    const Verdict now = verify_database(db_->m(), models_, true);
    out_.records += now.records;
    if (!now.problem.empty() || *now.commit != acked()) {
      problem("the open database no longer holds the last acknowledged commit: " +
              (now.problem.empty() ? fmt::format("commit {}", *now.commit) : now.problem));
      return std::nullopt;
    }
    const bool unknown = db_->m().durability_unknown();
    {
      auto w = db_->m().begin_write();
      if (unknown && (w.ok() || w.error().kind() != StorageError::Kind::ReopenRequired)) {
        problem("durability is unknown, yet a writer was not refused with ReopenRequired");
      } else if (!unknown && !w.ok()) {
        problem("a writer was refused after the failed step: " + w.error().message());
      }
    }
    if (unknown) {
      out_.reopen_required = true;
      tally().reopen_required++;
    }
    std::vector<Model> candidates = models_;
    if (failed != nullptr) candidates.push_back(*failed);
    const std::size_t in_doubt = unknown && failed != nullptr ? acked() + 1 : acked();
    check_image("the store as it stands", image_of(*store_), acked(), in_doubt, candidates);
    check_image("the store after a power failure", durable_image(base_, *journal_), durable_floor(), acked(),
                candidates);
    if (!unknown) return false;

    auto reopened = db_->reopen();
    if (!reopened.ok()) {
      problem("reopening after ReopenRequired failed: " + reopened.error().message());
      return std::nullopt;
    }
    injector_.install(db_->io());
    const Verdict v = verify_database(db_->m(), candidates, true);
    out_.records += v.records;
    if (!v.problem.empty()) {
      problem("after reopening: " + v.problem);
      return std::nullopt;
    }
    return *v.commit != acked();
  }

  // The oldest commit a power failure may fall back to: the last one whose
  // commit succeeded (a commit found after a reopen, of unknown durability,
  // is durable only once a later commit succeeds), or the one before it in
  // the normal mode.
  std::size_t durable_floor() const {
    return mode_ == SyncMode::Normal && confirmed_ > floor_ ? confirmed_ - 1 : confirmed_;
  }

  // `image` must open at one of the commits lo..hi of `models` and verify.
  void check_image(const char* what, const Image& image, std::size_t lo, std::size_t hi,
                   const std::vector<Model>& models) {
    const Verdict v = open_and_verify(store_of(image), keys_, mode_, models);
    out_.records += v.records;
    if (!v.problem.empty()) {
      problem(fmt::format("{}: {}", what, v.problem));
    } else if (*v.commit < lo || *v.commit > hi) {
      problem(fmt::format("{} holds commit {}, outside {}..{}", what, *v.commit, lo, hi));
    }
  }

  // The last commit, in the running database, in the store, and after a
  // power failure.
  void finish() {
    const Verdict live = verify_database(db_->m(), models_, true);
    out_.records += live.records;
    if (!live.problem.empty() || *live.commit != acked()) {
      problem("at the end: " +
              (live.problem.empty() ? fmt::format("commit {}", *live.commit) : live.problem));
    }
    check_image("the final store", image_of(*store_), acked(), acked(), models_);
    check_image("the final store after a power failure", durable_image(base_, *journal_), durable_floor(),
                acked(), models_);
  }

  SyncMode mode_;
  Stores stores_;
  Injector injector_;
  std::shared_ptr<PageIo> store_;
  std::shared_ptr<IoJournal> journal_ = std::make_shared<IoJournal>();
  Image base_;
  std::optional<TestDb> db_;
  std::shared_ptr<const TestKeys> keys_;
  std::vector<Model> models_{Model{}};
  std::size_t floor_ = 0;      // the first commit of the current store
  std::size_t confirmed_ = 0;  // the last commit that returned success
  RunResult out_;
};

struct SuiteResult {
  std::vector<std::string> problems;
  std::uint64_t runs = 0;
  std::uint64_t reopen_required = 0;
};

SuiteResult run_every_fault(SyncMode mode, bool files) {
  SuiteResult out;
  const RunResult dry = FaultRun(mode, files, FaultPlan{}).run();
  out.problems = dry.problems;
  for (int c = 0; c < 3; ++c) {
    for (std::uint64_t n = 1; n <= dry.seen[c]; ++n) {
      for (int error : {EIO, ENOSPC}) {
        const FaultPlan plan{static_cast<FaultClass>(c), n, error};
        RunResult r = FaultRun(mode, files, plan).run();
        ++out.runs;
        out.reopen_required += r.reopen_required ? 1 : 0;
        tally().fault_records += r.records;
        if (!r.fired) r.problems.push_back(plan.describe() + ": never reached");
        out.problems.insert(out.problems.end(), r.problems.begin(), r.problems.end());
      }
    }
  }
  std::cout << fmt::format(
      "I/O faults, {} mode on {}: {} writes, {} syncs, {} length changes; {} faulted runs, {} "
      "with ReopenRequired\n",
      mode == SyncMode::Full ? "full" : "normal", files ? "files" : "memory", dry.seen[0], dry.seen[1],
      dry.seen[2], out.runs, out.reopen_required);
  return out;
}

void expect_clean(const SuiteResult& r) {
  EXPECT_TRUE(r.problems.empty()) << r.problems.size() << " problem(s), first: " << r.problems.front();
  for (std::size_t i = 1; i < std::min<std::size_t>(r.problems.size(), 10); ++i)
    ADD_FAILURE() << r.problems[i];
}

TEST(IoFaults, EveryFaultOfTheFullModeOnFiles) {
  const SuiteResult r = run_every_fault(SyncMode::Full, true);
  expect_clean(r);
  EXPECT_GT(r.reopen_required, 0u);
}

TEST(IoFaults, EveryFaultOfTheNormalMode) {
  const SuiteResult r = run_every_fault(SyncMode::Normal, false);
  expect_clean(r);
  EXPECT_GT(r.reopen_required, 0u);
}

}  // namespace
}  // namespace viduvurar::durability
