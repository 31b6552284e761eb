// Terminal services of the shell: whether a descriptor is a terminal, the
// width of the terminal on standard output, raw input mode for the line
// editor, and signal watches that turn SIGWINCH (and SIGINT while plain
// lines are read) into a readable byte on a pipe, so that a poll on the
// terminal and the pipe sees them whatever thread the signal reaches.
//
// The watches replace the process's handlers only while they live and put
// the previous ones back; they are meant for the thread that reads the
// terminal, one at a time.
#pragma once

#include <signal.h>
#include <termios.h>

#include <cstddef>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "storage/error.hpp"

namespace viduvurar::cli {

// How long a lone ESC waits for the rest of an escape sequence before it
// counts as the Escape key, in milliseconds.
inline constexpr int kEscapePauseMs = 50;

bool is_terminal(int fd) noexcept;
// The column count of the terminal on `fd`, or none when it is not one or
// does not say.
std::optional<std::size_t> terminal_columns(int fd) noexcept;

// Writes every byte, retrying interrupted and short writes.
Result<void, storage::IoError> write_fd(int fd, std::string_view bytes);

// Raw input on a terminal for the life of the object: no echo, no line
// buffering, no signals from Ctrl-C, Ctrl-Z or Ctrl-\ (they arrive as
// keys), no flow control, no output post-processing. The settings found at
// construction are restored by the destructor (and by restore()).
//
// hold() is the mode between two edited lines: input is still taken byte
// for byte without echo, so keys typed while a statement runs wait in the
// terminal's queue exactly as typed, while output post-processing, signal
// keys and flow control are those of the saved settings. (In the terminal's
// own line mode a typed-ahead Ctrl-D would be taken as an end-of-file mark
// and handed to the next raw read as a NUL byte, and typed-ahead text would
// be echoed once by the terminal and again by the editor.)
//
// While held, a stop (Ctrl-Z while a statement runs, or SIGTSTP from
// elsewhere) first puts the saved settings back, so that the user's shell
// and the programs run meanwhile get a terminal that echoes; when the
// process is continued in the foreground the held mode comes back. The
// SIGTSTP handler that does this is installed by hold() and removed by
// reenter() and restore() (raw mode takes Ctrl-Z as a key). One RawMode at
// a time may hold the terminal.
class RawMode {
 public:
  // Fails with the system's error when `fd` is not a terminal.
  static Result<RawMode, storage::IoError> enter(int fd);
  RawMode(RawMode&& o) noexcept : fd_(o.fd_), saved_(o.saved_) { o.fd_ = -1; }
  RawMode& operator=(RawMode&&) = delete;
  RawMode(const RawMode&) = delete;
  ~RawMode() { restore(); }
  void restore() noexcept;
  // Raw mode again after restore() or hold() (a resumed process, the
  // next line).
  Result<void, storage::IoError> reenter();
  // The mode between lines (above).
  Result<void, storage::IoError> hold();

 private:
  RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  Result<void, storage::IoError> apply(const termios& settings);
  int fd_;
  termios saved_;
};

// A signal turned into a byte on a pipe while the watch lives.
class SignalWatch {
 public:
  // Installs the handler; fails when the pipe cannot be made.
  static Result<SignalWatch, storage::IoError> watch(int signal_number);
  SignalWatch(SignalWatch&& o) noexcept;
  SignalWatch& operator=(SignalWatch&&) = delete;
  SignalWatch(const SignalWatch&) = delete;
  ~SignalWatch();

  // The descriptor that becomes readable when the signal arrived.
  int fd() const noexcept { return read_fd_; }
  // Reads what is pending; true when the signal arrived since the last call.
  bool drain() noexcept;

 private:
  SignalWatch() = default;
  int signal_number_ = 0;
  int read_fd_ = -1;
  int write_fd_ = -1;
  struct sigaction previous_ {};
  bool installed_ = false;
};

}  // namespace viduvurar::cli
