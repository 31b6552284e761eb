#include "agent/tools/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/tools/json_capture.hpp"
#include "sql/types/text_util.hpp"

extern char** environ;

namespace viduvurar::agent {
namespace {

using SteadyClock = std::chrono::steady_clock;

// What both readers and the collecting caller share. A reader that outlives
// the collection keeps it alive through its reference.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<int, CapturedOutput>> messages;  // (stream, output)
};

// The capacity asked for the output pipes, and the most one read takes: a
// child writing megabytes then wakes its reader a few times, not once per
// 64 KiB. The kernel may refuse it (a per-user limit on pipe memory); the
// default size then stays.
constexpr std::size_t kPipeBytes = 1 << 20;

struct ReaderJob {
  std::shared_ptr<Channel> channel;
  int fd;
  int stream;
  std::size_t cap;
};

// Drops what the child writes past the cap: spliced into the null device
// (the bytes never come up to this process), else read and discarded.
// True when the stream had more bytes; false at its end.
struct Discarder {
  int null_fd = -1;
  bool splice_failed = false;
  std::unique_ptr<char[]> scratch;

  ~Discarder() {
    if (null_fd >= 0) ::close(null_fd);
  }

  // Bytes dropped (0 at the end of the stream), or -1 with errno.
  ssize_t drop(int fd, std::size_t chunk) {
    if (!splice_failed) {
      if (null_fd < 0) null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null_fd >= 0) {
        const ssize_t n = ::splice(fd, nullptr, null_fd, nullptr, chunk, SPLICE_F_MOVE);
        if (n >= 0 || errno == EINTR) return n;
      }
      splice_failed = true;
    }
    if (!scratch) scratch = std::make_unique<char[]>(chunk);
    return ::read(fd, scratch.get(), chunk);
  }
};

// The most one read takes into the reader's chunk buffer: small enough to
// stay in the cache while the chunk is decoded and escaped.
constexpr std::size_t kReadChunk = 65536;

void* reader_main(void* arg) {
  std::unique_ptr<ReaderJob> job(static_cast<ReaderJob*>(arg));
  // Each read below the cap is written into the stream's JSON text at once;
  // what comes after the cap is drained (so the child never blocks on a
  // full pipe) and dropped.
  JsonStringCapture text(job->cap);
  bool truncated = false;
  std::size_t kept = 0;
  std::unique_ptr<char[]> chunk;
  Discarder discard;
  while (true) {
    const std::size_t room = job->cap - kept;
    ssize_t n = 0;
    int error = 0;
    if (room > 0) {
      if (!chunk) chunk = std::make_unique_for_overwrite<char[]>(kReadChunk);
      n = ::read(job->fd, chunk.get(), std::min(room, kReadChunk));
      error = errno;
      if (n > 0) {
        text.append(std::string_view(chunk.get(), static_cast<std::size_t>(n)));
        kept += static_cast<std::size_t>(n);
      }
    } else {
      n = discard.drop(job->fd, kPipeBytes);
      error = errno;
      if (n > 0) truncated = true;
    }
    if (n < 0 && error == EINTR) continue;  // a signal, not the end of the stream
    if (n <= 0) break;
  }
  ::close(job->fd);
  chunk.reset();
  text.finish();
  CapturedOutput captured{std::move(text.text()), truncated};
  {
    std::lock_guard lock(job->channel->mu);
    job->channel->messages.emplace_back(job->stream, std::move(captured));
  }
  job->channel->cv.notify_all();
  return nullptr;
}

// Starts a detached reader; errno value on failure (the pipe end is then
// still the caller's).
int start_reader(std::shared_ptr<Channel> channel, int fd, int stream, std::size_t cap) {
  auto job = std::make_unique<ReaderJob>(ReaderJob{std::move(channel), fd, stream, cap});
  pthread_attr_t attr;
  if (int e = ::pthread_attr_init(&attr)) return e;
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  const int e = ::pthread_create(&thread, &attr, reader_main, job.get());
  ::pthread_attr_destroy(&attr);
  if (e == 0) job.release();  // the thread owns it now
  return e;
}

// Moves a descriptor to 3 or above (so that the spawn's dup2 onto 0..2 never
// overwrites another pipe end), keeping close-on-exec.
int lift_fd(int fd) {
  if (fd >= 3) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  reap(pid);
}

// The deadline `timeout` after now, saturating at the clock's end.
SteadyClock::time_point deadline_after(std::chrono::milliseconds timeout) {
  const auto now = SteadyClock::now();
  if (timeout > std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::time_point::max() - now))
    return SteadyClock::time_point::max();
  return now + timeout;
}

enum class WaitEnd { Exited, TimedOut, Failed };

WaitEnd wait_status(pid_t pid, int& status) {
  while (true) {
    if (::waitpid(pid, &status, 0) >= 0) return WaitEnd::Exited;
    if (errno != EINTR) return WaitEnd::Failed;
  }
}

// Waits for the child until the deadline on its pidfd; polls with waitpid
// where the kernel has no pidfds.
WaitEnd wait_until(pid_t pid, SteadyClock::time_point deadline, int& status) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    struct pollfd p {
      pidfd, POLLIN, 0
    };
    while (true) {
      const auto now = SteadyClock::now();
      const auto left = deadline > now ? deadline - now : SteadyClock::duration::zero();
      const auto capped = std::min<SteadyClock::duration>(left, std::chrono::hours(24));
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(capped).count();
      struct timespec ts {
        static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)
      };
      const int r = ::ppoll(&p, 1, &ts, nullptr);
      if (r > 0) {
        ::close(pidfd);
        return wait_status(pid, status);
      }
      if (r == 0) {
        if (SteadyClock::now() >= deadline) {
          ::close(pidfd);
          return WaitEnd::TimedOut;
        }
        continue;
      }
      if (errno == EINTR) continue;
      ::close(pidfd);
      return WaitEnd::Failed;
    }
  }
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WaitEnd::Exited;
    if (r < 0 && errno != EINTR) return WaitEnd::Failed;
    const auto now = SteadyClock::now();
    if (now >= deadline) return WaitEnd::TimedOut;
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

std::string upper_ascii(std::string_view s) { return sql::ascii_upper(s); }

}  // namespace

bool is_scrubbed_variable(std::string_view name) {
  // The build tool's output-directory variable goes unconditionally.
  if (name == "CARGO_TARGET_DIR") return true;
  const std::string upper = upper_ascii(name);
  static constexpr std::string_view kExact[] = {
      "GH_TOKEN",
      "GITHUB_TOKEN",
      "OPENAI_API_KEY",
      "ANTHROPIC_API_KEY",
      "AWS_SESSION_TOKEN",
      "AWS_SECRET_ACCESS_KEY",
      "GOOGLE_APPLICATION_CREDENTIALS",
      // This database's passphrase: a child's output reaches the model, the
      // provider and the stored evidence.
      "REDUVEZ_KEY",
  };
  static constexpr std::string_view kParts[] = {"API_KEY",    "APIKEY",      "_TOKEN",
                                                "SECRET",     "PASSWORD",    "PASSWD",
                                                "CREDENTIAL", "PRIVATE_KEY", "PASSPHRASE"};
  for (std::string_view e : kExact)
    if (upper == e) return true;
  for (std::string_view p : kParts)
    if (upper.find(p) != std::string::npos) return true;
  return false;
}

std::vector<std::string> scrubbed_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    if (is_scrubbed_variable(name)) continue;
    out.emplace_back(entry);
  }
  return out;
}

Result<std::string, int> find_on_path(std::string_view name) {
  std::string path_list;
  if (const char* p = ::getenv("PATH")) {
    path_list = p;
  } else {
    const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n > 0) {
      path_list.resize(n);
      ::confstr(_CS_PATH, path_list.data(), n);
      path_list.resize(n - 1);
    }
  }
  int err = ENOENT;
  std::size_t pos = 0;
  while (pos <= path_list.size()) {
    std::size_t end = path_list.find(':', pos);
    if (end == std::string::npos) end = path_list.size();
    const std::string_view dir = std::string_view(path_list).substr(pos, end - pos);
    pos = end + 1;
    if (dir.empty() || dir[0] != '/') continue;  // the working directory: never searched
    std::string candidate(dir);
    if (candidate.back() != '/') candidate.push_back('/');
    candidate.append(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    err = EACCES;
  }
  return Err{err};
}

Result<ChildOutcome, SpawnFailure> run_child(const ChildSpec& spec, std::chrono::milliseconds timeout,
                                             std::size_t max_output, std::chrono::milliseconds grace) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) return Err{SpawnFailure{SpawnFailure::Stage::Spawn, errno}};
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    close_fd(out[0]);
    close_fd(out[1]);
    return Err{SpawnFailure{SpawnFailure::Stage::Spawn, e}};
  }
  for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) *fd = lift_fd(*fd);
  if (out[0] >= 0) ::fcntl(out[0], F_SETPIPE_SZ, static_cast<int>(kPipeBytes));
  const auto close_all = [&] {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
  };
  if (out[0] < 0 || out[1] < 0 || err[0] < 0 || err[1] < 0) {
    const int e = errno;
    close_all();
    return Err{SpawnFailure{SpawnFailure::Stage::Spawn, e}};
  }

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  ::posix_spawn_file_actions_addchdir_np(&actions, spec.working_dir.c_str());
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(spec.argv.size() + 1);
  for (const std::string& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(spec.env.size() + 1);
  for (const std::string& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawn_error =
      ::posix_spawn(&pid, spec.executable.c_str(), &actions, &attr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  close_fd(out[1]);
  close_fd(err[1]);
  if (spawn_error != 0) {
    close_all();
    return Err{SpawnFailure{SpawnFailure::Stage::Spawn, spawn_error}};
  }

  auto channel = std::make_shared<Channel>();
  int readers = 0;
  for (auto [fd, stream] : {std::pair{&out[0], 0}, std::pair{&err[0], 1}}) {
    if (int e = start_reader(channel, *fd, stream, max_output)) {
      close_all();
      kill_and_reap(pid);
      // A started reader ends on its own once the child is gone.
      return Err{SpawnFailure{SpawnFailure::Stage::Reader, e}};
    }
    *fd = -1;  // the reader owns it
    ++readers;
  }

  ChildOutcome outcome;
  int status = 0;
  switch (wait_until(pid, deadline_after(timeout), status)) {
    case WaitEnd::Exited:
      if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
      break;
    case WaitEnd::TimedOut:
      outcome.timed_out = true;
      kill_and_reap(pid);
      break;
    case WaitEnd::Failed:
      outcome.wait_failed = true;
      kill_and_reap(pid);
      break;
  }

  const auto grace_end = SteadyClock::now() + grace;
  std::unique_lock lock(channel->mu);
  for (int received = 0; received < readers; ++received) {
    if (!channel->cv.wait_until(lock, grace_end, [&] { return !channel->messages.empty(); })) break;
    auto [stream, captured] = std::move(channel->messages.front());
    channel->messages.pop_front();
    (stream == 0 ? outcome.out : outcome.err) = std::move(captured);
  }
  return outcome;
}

}  // namespace viduvurar::agent
