// Crashes under SIGKILL: a child process (this binary, crash_child.cpp)
// commits numbered transactions to a file database in the full sync mode
// and reports each acknowledged one on a pipe; the parent kills it at a
// random moment (while it opens the database, or after a random number of
// acknowledged commits plus a random fraction of a commit), reopens the
// database and checks that every acknowledged transaction is there, that
// at most the one in flight is there besides, whole, that the integrity
// check finds nothing and that no page leaked. Then the next child goes on from there.
//
// CRASH_KILLS sets the kills of the whole suite, shared evenly by its three
// variants (default 240); CRASH_SECONDS the time one variant may take
// (default 120 s plus three seconds per kill: the 80 kills of a variant
// took 53-62 s on a busy 2-core machine running another suite beside them
// and 126 s with two busy loops added, which half a second per kill did not
// leave room for; the default run stays within ctest's 600 s, and each
// child's own waits end a stuck one); CRASH_SEED the random seed.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <random>
#include <thread>

#include "durability/crash_child.hpp"
#include "durability/crash_records.hpp"
#include "durability/tally.hpp"
#include "storage/support/cheap_kdf.hpp"
#include "storage/support/engine.hpp"
#include "storage/support/temp_dir.hpp"

namespace viduvurar::durability {
namespace {

using namespace viduvurar::storage;
using Clock = std::chrono::steady_clock;

// One child process with the read end of its report pipe.
class Child {
 public:
  Child(const std::filesystem::path& db, const char* variant, const std::filesystem::path& log) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
    const std::string path = db.string();
    const std::string flag(kCrashChildFlag);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err < 0 || ::dup2(err, 2) < 0 || ::dup2(fds[1], 3) < 0) ::_exit(5);
      char* const args[] = {const_cast<char*>("/proc/self/exe"),
                            const_cast<char*>(flag.c_str()),
                            const_cast<char*>(path.c_str()),
                            const_cast<char*>(variant),
                            const_cast<char*>("3"),
                            nullptr};
      ::execv("/proc/self/exe", args);
      ::_exit(6);
    }
    ::close(fds[1]);
    read_fd_ = fds[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) kill_and_reap();
    if (read_fd_ >= 0) ::close(read_fd_);
  }

  // Reads reports until `count` more arrived or `deadline`; false when the
  // pipe closed (the child is gone).
  bool wait_for(std::uint64_t count, Clock::time_point deadline) {
    const std::uint64_t target = reports_ + count;
    while (reports_ < target) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return true;
      pollfd p{read_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      if (!drain()) return false;
    }
    return true;
  }

  // SIGKILL, then wait for the child; the remaining reports are read.
  int kill_and_reap() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    while (drain()) {
    }
    return status;
  }

  std::uint64_t reports() const { return reports_; }
  std::optional<std::uint64_t> last_acknowledged() const { return last_; }

 private:
  // Reads what is there; false at end of file.
  bool drain() {
    std::uint8_t buf[4096];
    const ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.insert(pending_.end(), buf, buf + n);
    while (pending_.size() >= 8) {
      std::uint64_t v;
      std::memcpy(&v, pending_.data(), 8);
      pending_.erase(pending_.begin(), pending_.begin() + 8);
      if (last_ && v != *last_ + 1) ADD_FAILURE() << "reports out of order: " << v << " after " << *last_;
      last_ = v;
      ++reports_;
    }
    return true;
  }

  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::vector<std::uint8_t> pending_;
  std::uint64_t reports_ = 0;
  std::optional<std::uint64_t> last_;
};

std::string read_log(const std::filesystem::path& log) { return testing_support::read_file(log); }

// Checks the reopened database against `acked`; returns the number it
// holds (acked or acked + 1) and adds the records it compared.
std::optional<std::uint64_t> verify_after_kill(const std::filesystem::path& path, std::uint64_t acked,
                                               std::uint64_t& records) {
  auto opened = open_database(crash_builder(path));
  if (!opened.ok()) {
    ADD_FAILURE() << "reopening after a kill failed: " << opened.error().message();
    return std::nullopt;
  }
  Database& db = **opened;
  auto report = db.integrity_check(true);
  if (!report.ok()) {
    ADD_FAILURE() << "integrity check failed: " << report.error().message();
    return std::nullopt;
  }
  if (!report->ok()) {
    ADD_FAILURE() << "integrity check found " << report->findings.size()
                  << " problem(s), first: " << report->findings[0].message();
    return std::nullopt;
  }
  if (const std::string leak = testing_support::check_page_accounting(db.txn_manager()); !leak.empty()) {
    ADD_FAILURE() << "page accounting after a kill: " << leak;
    return std::nullopt;
  }
  ReadTxn r = db.begin_read();
  std::uint64_t last = 0;
  if (r.snapshot().directory_root != kNoPage) {
    auto got = r.get("meta", as_bytes(std::string_view("last")));
    if (!got.ok() || !got->has_value() || !parse_number(**got)) {
      ADD_FAILURE() << "meta/last unreadable";
      return std::nullopt;
    }
    last = *parse_number(**got);
  }
  if (last < acked || last > acked + 1) {
    ADD_FAILURE() << "the database holds transaction " << last << " with " << acked << " acknowledged";
    return std::nullopt;
  }
  if (last == 0) return last;
  // Each table holds exactly its keys for 1..last, in order, with their values.
  auto expect_table = [&](const char* table, char kind, std::uint64_t from, auto&& value_of) {
    std::uint64_t n = from;
    std::string problem;
    auto walked = r.walk_entries(table, [&](ByteView key, ByteView value) {
      const std::string k(key.begin(), key.end());
      if (k != crash_key(kind, n)) {
        problem = fmt::format("found {} where {} belongs", k, crash_key(kind, n));
        return ScanStep::Stop;
      }
      if (std::string(value.begin(), value.end()) != value_of(n)) {
        problem = fmt::format("wrong value under {}", k);
        return ScanStep::Stop;
      }
      ++n;
      ++records;
      return ScanStep::Continue;
    });
    if (!walked.ok()) problem = walked.error().message();
    if (problem.empty() && n != last + 1) problem = fmt::format("ends before {}", crash_key(kind, n));
    if (!problem.empty()) ADD_FAILURE() << "table " << table << " at transaction " << last << ": " << problem;
  };
  expect_table("records", 'r', 1, [](std::uint64_t n) { return crash_value(n); });
  expect_table("twins", 'c', 1, [](std::uint64_t n) { return crash_twin(crash_value(n)); });
  const std::uint64_t first_scratch = last > kScratchWindow ? last - kScratchWindow + 1 : 1;
  expect_table("scratch", 's', first_scratch, [](std::uint64_t n) { return crash_value(n).substr(0, 32); });
  return last;
}

void run_crashes(const char* variant) {
  const std::uint64_t kills_wanted = (env_count("CRASH_KILLS", 240) + 2) / 3;
  const auto budget = std::chrono::seconds(env_count("CRASH_SECONDS", 120 + kills_wanted * 3));
  const std::uint64_t seed = env_count("CRASH_SEED", std::random_device{}());
  SCOPED_TRACE(fmt::format("variant {}, seed {} (CRASH_SEED)", variant, seed));
  std::mt19937_64 rng(seed);

  testing_support::TempDir dir;
  const std::filesystem::path path = dir / "crash.db";
  const std::filesystem::path log = dir / "child.log";
  ASSERT_TRUE(create_database(crash_builder(path)).ok());
  // Every kill costs two opens, the child's and the check's; the key file
  // derives at the cheapest costs so that they go to the work under test.
  const auto cheap = testing_support::use_cheapest_kdf(path, kPassphrase);
  ASSERT_TRUE(cheap.ok()) << cheap.error().message();

  const auto start = Clock::now();
  std::uint64_t acked = 0;
  std::uint64_t kills = 0;
  std::uint64_t records = 0;
  std::uint64_t extra = 0;             // kills after which the unreported transaction was there
  double open_ms = 30, commit_ms = 2;  // running estimates that place the kills
  while (kills < kills_wanted) {
    ASSERT_LT(Clock::now() - start, budget)
        << "only " << kills << " kills in the time allowed (CRASH_SECONDS)";
    const auto spawned = Clock::now();
    Child child(path, variant, log);
    if (rng() % 8 == 0) {
      // While it opens the database, or soon after.
      std::this_thread::sleep_for(
          std::chrono::microseconds(rng() % static_cast<std::uint64_t>(open_ms * 1500)));
    } else {
      const std::uint64_t commits = rng() % 12;
      if (!child.wait_for(1, spawned + std::chrono::seconds(20))) {
        FAIL() << "the child died on its own: " << read_log(log);
      }
      open_ms =
          0.8 * open_ms + 0.2 * std::chrono::duration<double, std::milli>(Clock::now() - spawned).count();
      const auto first = Clock::now();
      if (!child.wait_for(commits, first + std::chrono::seconds(20))) {
        FAIL() << "the child died on its own: " << read_log(log);
      }
      if (commits > 0 && child.reports() > 1) {
        const double per = std::chrono::duration<double, std::milli>(Clock::now() - first).count() /
                           static_cast<double>(child.reports() - 1);
        commit_ms = 0.8 * commit_ms + 0.2 * per;
      }
      std::this_thread::sleep_for(
          std::chrono::microseconds(rng() % static_cast<std::uint64_t>(commit_ms * 2000 + 1)));
    }
    const int status = child.kill_and_reap();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child was not killed but ended with status " << status << ": " << read_log(log);
    ++kills;
    if (auto last = child.last_acknowledged()) {
      ASSERT_EQ(*last - child.reports(), acked) << "the child did not go on from the last transaction";
      acked = *last;
      tally().crash_commits += child.reports();
    }
    const std::optional<std::uint64_t> found = verify_after_kill(path, acked, records);
    ASSERT_TRUE(found.has_value()) << "after kill " << kills;
    if (*found == acked + 1) {
      ++extra;
      acked = *found;  // the next child goes on from it
    }
  }
  tally().kills += kills;
  tally().crash_records += records;
  std::cout << fmt::format(
      "crash, {}: {} kills, {} transactions in the database, {} of them found after a kill "
      "that came before their report, {} records verified ({:.1f} s)\n",
      variant, kills, acked, extra, records, std::chrono::duration<double>(Clock::now() - start).count());
}

TEST(Crash, KillsDuringCommits) { run_crashes("plain"); }
TEST(Crash, KillsWithSnapshotReaders) { run_crashes("readers"); }
TEST(Crash, KillsWithSavepointRollbacks) { run_crashes("savepoints"); }

}  // namespace
}  // namespace viduvurar::durability
