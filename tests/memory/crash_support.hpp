// The parent side of the memory store's crash test: a child process
// (tests/tools/memory_crash_child.cpp) runs a workload on a file database
// and reports each acknowledged operation as a line; the parent kills it
// with SIGKILL at a random moment and reads what it acknowledged.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "storage/db/open.hpp"
#include "storage/support/cheap_kdf.hpp"

namespace viduvurar::memory::testing {

// The passphrase of the crash databases (the child processes open with it too).
inline constexpr std::string_view kCrashPassphrase = "crash test";

inline storage::DatabaseBuilder crash_builder(const std::filesystem::path& path) {
  storage::DatabaseBuilder b(path);
  b.passphrase(kCrashPassphrase);
  b.argon2_profile(storage::Argon2ProfileId::Iot);
  b.sync_mode(storage::SyncMode::Full);
  return b;
}

// Creates the database of a crash test. Its key file then derives at the
// cheapest Argon2id costs (cheap_kdf.hpp): the test opens the database twice
// a kill, in the child and to check it, and is not about key derivation.
inline void create_crash_database(const std::filesystem::path& path, bool region_keys) {
  storage::DatabaseBuilder b = crash_builder(path);
  b.region_keys(region_keys);
  ASSERT_TRUE(storage::create_database(std::move(b)).ok());
  const auto cheap = testing_support::use_cheapest_kdf(path, kCrashPassphrase);
  ASSERT_TRUE(cheap.ok()) << cheap.error().message();
}

// The number of kills of a crash test: MEMORY_CRASH_KILLS, else `fallback`.
inline int crash_kills(int fallback) {
  const char* env = std::getenv("MEMORY_CRASH_KILLS");
  return env && *env ? std::atoi(env) : fallback;
}

class CrashChild {
 public:
  CrashChild(const std::filesystem::path& db, const char* workload, const std::string& seed,
             const std::filesystem::path& log) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2 failed";
    const std::string path = db.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err < 0 || ::dup2(err, 2) < 0 || ::dup2(fds[1], 3) < 0) ::_exit(5);
      char* const args[] = {const_cast<char*>(VIDU_MEMORY_CRASH_CHILD), const_cast<char*>(path.c_str()),
                            const_cast<char*>(workload), const_cast<char*>("3"), const_cast<char*>(seed.c_str()),
                            nullptr};
      ::execv(VIDU_MEMORY_CRASH_CHILD, args);
      ::_exit(6);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  CrashChild(const CrashChild&) = delete;
  CrashChild& operator=(const CrashChild&) = delete;
  ~CrashChild() {
    if (pid_ > 0) kill_and_reap();
    if (fd_ >= 0) ::close(fd_);
  }

  // Reads reports for `millis` milliseconds.
  void run_for(int millis) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      if (!drain()) return;
    }
  }

  // Reads reports until `enough` holds of them or `millis` milliseconds
  // have passed; whether it held.
  template <class Enough>
  bool run_until(Enough&& enough, int millis) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    while (!enough(lines_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      if (!drain()) return enough(lines_);
    }
    return true;
  }

  // Reads reports until the first one arrives, that is until the child has
  // opened the store and is at work, or `millis` milliseconds have passed;
  // whether one came. Crash tests wait for it on most kills so that a slow
  // open on a loaded machine cannot leave a run with nothing acknowledged.
  bool run_until_first_report(int millis = 120'000) {
    return run_until([](const std::vector<std::string>& lines) { return !lines.empty(); }, millis);
  }

  // SIGKILL, reap, read what is left; the child's status.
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

  // The acknowledged operations, one line each.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  bool drain() {
    char buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string pending_;
  std::vector<std::string> lines_;
};

}  // namespace viduvurar::memory::testing
