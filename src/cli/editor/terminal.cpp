/*
 * Switches a terminal between its saved, raw and held settings, and turns signals into readable
 * pipe bytes that a poll loop can wait on. Raw and held modes are both derived from the settings
 * saved at the start, never from the current ones, so switching back and forth does not drift.
 * While the terminal is held, a SIGTSTP handler gives it back before the process stops; that
 * handler is removed before raw mode or a restore. Handlers reach their data through globals,
 * which are filled in before the handler is installed.
 */
#include "cli/editor/terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace viduvurar::cli {

namespace {

// The write ends of the pipes of the live watches, by signal number. A
// handler only reads its slot and writes one byte (async-signal-safe).
std::atomic<int> g_watch_fds[65];

void on_signal(int signal_number) {
  // The handler can run between a failed call and the code that reads errno, so its own write must
  // not change the value.
  const int saved_errno = errno;
  if (signal_number > 0 && signal_number < 65) {
    const int fd = g_watch_fds[signal_number].load(std::memory_order_relaxed);
    if (fd >= 0) {
      const char byte = 1;
      // The pipe is non-blocking. If it is full the byte is lost, which does no harm: the reader
      // is woken by those already there.
      [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
    }
  }
  errno = saved_errno;
}

// The terminal held between two edited lines, for the SIGTSTP handler:
// written only while the handler is not installed, read by it.
struct HeldTerminal {
  int fd = -1;
  termios saved{};
  termios held{};
};
HeldTerminal g_held;
struct sigaction g_previous_tstp {};
std::atomic<bool> g_tstp_installed{false};

// Stops the process with the saved settings in force, and holds the terminal
// again once continued in the foreground. Only async-signal-safe calls.
void on_stop_while_held(int) {
  const int saved_errno = errno;
  // Gives the saved settings back first, so whatever uses the terminal during the stop finds them
  // in force.
  while (::tcsetattr(g_held.fd, TCSADRAIN, &g_held.saved) != 0 && errno == EINTR) {
  }
  struct sigaction stop {};
  // With this handler still installed, the raise below would call it again and not stop the
  // process.
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction mine {};
  ::sigaction(SIGTSTP, &stop, &mine);
  // SIGTSTP is blocked while its own handler runs; unless it is unblocked, the raised signal would
  // stay pending and the process would run on.
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &tstp, nullptr);
  ::raise(SIGTSTP);  // the process stops here until SIGCONT
  ::sigaction(SIGTSTP, &mine, nullptr);
  // Only in the foreground: changing the settings from a background process group would normally
  // stop the process with SIGTTOU.
  if (::tcgetpgrp(g_held.fd) == ::getpgrp()) {
    while (::tcsetattr(g_held.fd, TCSADRAIN, &g_held.held) != 0 && errno == EINTR) {
    }
  }
  errno = saved_errno;
}

void watch_stops_while_held(int fd, const termios& saved, const termios& held) {
  // Already installed: g_held must not be written while the handler could be reading it.
  if (g_tstp_installed.load(std::memory_order_relaxed)) return;
  g_held = HeldTerminal{fd, saved, held};
  struct sigaction action {};
  action.sa_handler = on_stop_while_held;
  sigemptyset(&action.sa_mask);
  // SA_RESTART lets restartable calls that the stop interrupted carry on, since the code running
  // between lines did not ask for the interruption.
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGTSTP, &action, &g_previous_tstp) == 0) g_tstp_installed.store(true, std::memory_order_relaxed);
}

void stop_watching_stops() noexcept {
  if (!g_tstp_installed.load(std::memory_order_relaxed)) return;
  ::sigaction(SIGTSTP, &g_previous_tstp, nullptr);
  g_tstp_installed.store(false, std::memory_order_relaxed);
}

}  // namespace

bool is_terminal(int fd) noexcept { return ::isatty(fd) == 1; }

std::optional<std::size_t> terminal_columns(int fd) noexcept {
  winsize ws{};
  // Some terminals report a width of 0 when it is not known; that counts as no answer, and the
  // caller picks a default.
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
  return ws.ws_col;
}

Result<void, storage::IoError> write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{storage::IoError::from_errno(errno)};
    }
    // A write that takes nothing is an error here, as repeating it could loop forever.
    if (n == 0) return Err{storage::IoError::make(storage::IoError::Kind::Other, "failed to write whole buffer")};
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<RawMode, storage::IoError> RawMode::enter(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return Err{storage::IoError::from_errno(errno)};
  RawMode mode(fd, saved);
  VIDU_TRY(mode.reenter());
  return mode;
}

Result<void, storage::IoError> RawMode::reenter() {
  // Must come first: a stop handled during raw mode would put the held settings in place of the
  // raw ones on return.
  stop_watching_stops();
  termios raw = saved_;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  // Without output processing a line feed no longer returns to the first column, so text written
  // in raw mode needs "\r\n".
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_cflag |= CS8;
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  // read() waits for at least one byte and has no timeout of its own.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  return apply(raw);
}

Result<void, storage::IoError> RawMode::hold() {
  termios held = saved_;
  // Enter stays a CR in the queue, as in raw mode. ISIG and OPOST are left as saved, so Ctrl-C can
  // still send its signal and output keeps its line ends while a statement runs.
  held.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | ISTRIP);
  // Without ICANON a Ctrl-D typed ahead is queued as an ordinary byte and not taken as an end of
  // file.
  held.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN);
  held.c_cc[VMIN] = 1;
  held.c_cc[VTIME] = 0;
  VIDU_TRY(apply(held));
  // Installed only after the held settings took effect; if applying them fails, no handler is left
  // behind.
  watch_stops_while_held(fd_, saved_, held);
  return {};
}

// TCSADRAIN, never TCSAFLUSH: input already queued is kept.
Result<void, storage::IoError> RawMode::apply(const termios& settings) {
  while (::tcsetattr(fd_, TCSADRAIN, &settings) != 0) {
    if (errno != EINTR) return Err{storage::IoError::from_errno(errno)};
  }
  return {};
}

void RawMode::restore() noexcept {
  if (fd_ < 0) return;
  stop_watching_stops();
  while (::tcsetattr(fd_, TCSADRAIN, &saved_) != 0 && errno == EINTR) {
  }
}

Result<SignalWatch, storage::IoError> SignalWatch::watch(int signal_number) {
  SignalWatch w;
  int fds[2];
  // Non-blocking on both ends: the handler must not wait on a full pipe, and drain() relies on the
  // empty pipe returning an error.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Err{storage::IoError::from_errno(errno)};
  w.signal_number_ = signal_number;
  w.read_fd_ = fds[0];
  w.write_fd_ = fds[1];
  // The slot is filled before the handler is installed, so the first signal already finds its
  // pipe. There is one slot per signal, so a second live watch on the same signal would take it
  // over.
  g_watch_fds[signal_number].store(fds[1], std::memory_order_relaxed);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
  if (::sigaction(signal_number, &action, &w.previous_) != 0) {
    g_watch_fds[signal_number].store(-1, std::memory_order_relaxed);
    // The destructor of w closes both pipe ends; installed_ is still false, so it leaves the
    // signal's disposition alone.
    return Err{storage::IoError::from_errno(errno)};
  }
  w.installed_ = true;
  return w;
}

// The source is left with -1 descriptors and installed_ false, so its destructor neither closes
// the pipe nor removes the handler.
SignalWatch::SignalWatch(SignalWatch&& o) noexcept
    : signal_number_(o.signal_number_),
      read_fd_(std::exchange(o.read_fd_, -1)),
      write_fd_(std::exchange(o.write_fd_, -1)),
      previous_(o.previous_),
      installed_(std::exchange(o.installed_, false)) {}

SignalWatch::~SignalWatch() {
  // The handler goes first, then the slot, and the pipe is closed last, so the handler cannot
  // write to a closed or reused descriptor.
  if (installed_) {
    ::sigaction(signal_number_, &previous_, nullptr);
    g_watch_fds[signal_number_].store(-1, std::memory_order_relaxed);
  }
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

bool SignalWatch::drain() noexcept {
  bool any = false;
  char buf[64];
  for (;;) {
    const ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Reached when the pipe is empty or fails; true when at least one signal came since the last
    // call, however many there were.
    return any;
  }
}

}  // namespace viduvurar::cli
