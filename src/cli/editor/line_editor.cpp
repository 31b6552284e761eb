/*
 * Reads one line, either through EditCore with the terminal in raw mode or byte by byte as plain
 * text; the choice is made once, in the constructor. An edited read loops over poll: bytes go
 * through the decoder to the core as keys, and the core's output is written after each round. The
 * decoder, the leftover bytes and the terminal mode outlive a single read, so typed-ahead input
 * and the settings found first carry over to the next one. If raw mode is refused, the read falls
 * back to the plain path.
 */
#include "cli/editor/line_editor.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "cli/editor/terminal.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::cli {

namespace {

bool terminal_supports_editing() {
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0') return false;
  return std::string_view(term) != "dumb";
}

std::string errno_text(int code) { return storage::IoError::from_errno(code).message(); }

}  // namespace

LineEditor::LineEditor(const EditorHelper& helper, int in_fd, int out_fd)
    : helper_(helper),
      in_fd_(in_fd),
      out_fd_(out_fd),
      editing_(terminal_supports_editing() && is_terminal(in_fd) && is_terminal(out_fd)) {}

ReadOutcome LineEditor::read_line(std::string_view prompt) {
  return editing_ ? read_edited(prompt) : read_plain(prompt);
}

bool LineEditor::enter_raw() {
  // RawMode is created once, so the settings it saved are those found before the first change;
  // later reads only switch back to raw.
  if (terminal_) return terminal_->reenter().ok();
  auto raw = RawMode::enter(in_fd_);
  if (!raw.ok()) return false;
  terminal_.emplace(std::move(*raw));
  return true;
}

void LineEditor::hold_terminal() {
  // Goes through raw mode first because the RawMode object that can hold the terminal is created
  // there.
  if (!editing_ || !enter_raw()) return;
  [[maybe_unused]] auto held = terminal_->hold();
}

ReadOutcome LineEditor::read_edited(std::string_view prompt) {
  if (!enter_raw()) return read_plain(prompt);
  // Whatever ends the read, the terminal is held again, not restored.
  struct HoldOnReturn {
    RawMode& mode;
    ~HoldOnReturn() { [[maybe_unused]] auto held = mode.hold(); }
  } hold_on_return{*terminal_};
  // A failed watch is tolerated: poll ignores a descriptor of -1, so the line is still edited,
  // only without following window changes.
  auto winch = SignalWatch::watch(SIGWINCH);
  EditCore core(helper_, history_, std::string(prompt), terminal_columns(out_fd_).value_or(80));

  // Returns an outcome only when writing failed; nullopt means carry on.
  auto flush_output = [&]() -> std::optional<ReadOutcome> {
    const std::string out = core.take_output();
    if (out.empty()) return std::nullopt;
    auto written = write_fd(out_fd_, out);
    if (!written.ok()) return ReadOutcome{ReadStatus::Error, {}, written.error().message()};
    return std::nullopt;
  };
  // Applies one key; an outcome when it ended the read.
  auto apply = [&](const Key& key) -> std::optional<ReadOutcome> {
    const EditAction action = core.handle(key);
    switch (action) {
      case EditAction::None: return std::nullopt;
      case EditAction::Suspend: {
        // The core's output must go out while the terminal is still raw, before the settings
        // change.
        if (auto failed = flush_output()) return failed;
        // Also removes the SIGTSTP handler if one is installed, so the raise below meets the
        // disposition that was there before it.
        terminal_->restore();
        ::raise(SIGTSTP);
        // Resumed: raw again, and the line drawn afresh where the cursor is.
        if (auto again = terminal_->reenter(); !again.ok()) return ReadOutcome{ReadStatus::Error, {}, again.error().message()};
        core.reset_screen();
        return std::nullopt;
      }
      case EditAction::Accept:
      case EditAction::Interrupt:
      case EditAction::Eof: break;
    }
    // The last redraw is written before the read ends, so the finished line is on screen before
    // the owner prints anything.
    if (auto failed = flush_output()) return failed;
    if (action == EditAction::Accept) return ReadOutcome{ReadStatus::Line, core.line(), {}};
    return ReadOutcome{action == EditAction::Interrupt ? ReadStatus::Interrupted : ReadStatus::Eof, {}, {}};
  };
  // Feeds bytes; on an ending key the bytes after it are kept for later.
  auto feed = [&](std::string_view bytes) -> std::optional<ReadOutcome> {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const std::optional<Key> key = decoder_.feed(static_cast<unsigned char>(bytes[i]));
      if (!key) continue;
      if (auto done = apply(*key)) {
        // If "a\rb\r" arrives in one read, the first Enter ends this line and "b\r" waits here for
        // the next call.
        pending_.assign(bytes.substr(i + 1));
        return done;
      }
    }
    return std::nullopt;
  };

  if (auto failed = flush_output()) return *failed;
  if (!pending_.empty()) {
    // Moved out first because feed() assigns pending_ again when these bytes hold another complete
    // line, while it is still reading from them.
    const std::string earlier = std::exchange(pending_, std::string());
    if (auto done = feed(earlier)) return *done;
    if (auto failed = flush_output()) return *failed;
  }
  for (;;) {
    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {winch.ok() ? winch->fd() : -1, POLLIN, 0}};
    // The wait is limited only while an ESC is undecided; otherwise poll sleeps until input or a
    // signal byte comes.
    const int ready = ::poll(fds, 2, decoder_.escape_pending() ? kEscapePauseMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ReadOutcome{ReadStatus::Error, {}, errno_text(errno)};
    }
    if (ready == 0) {
      // The pause ran out with no byte following, so the pending ESC becomes the Esc key.
      if (const std::optional<Key> key = decoder_.flush()) {
        if (auto done = apply(*key)) return *done;
      }
    }
    // drain() empties the pipe, so a burst of size changes costs one redraw, with the width asked
    // for afterwards.
    if (winch.ok() && (fds[1].revents & POLLIN) != 0 && winch->drain()) {
      core.set_columns(terminal_columns(out_fd_).value_or(80));
    }
    // Hang-up and error count as readable so that read() reports them; left out, poll would return
    // at once again and again.
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buf[512];
      const ssize_t n = ::read(in_fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return ReadOutcome{ReadStatus::Error, {}, errno_text(errno)};
      }
      if (n == 0) {
        // The terminal went away: the end of input.
        [[maybe_unused]] auto ignored = write_fd(out_fd_, "\r\n");
        return ReadOutcome{ReadStatus::Eof, {}, {}};
      }
      if (auto done = feed(std::string_view(buf, static_cast<std::size_t>(n)))) return *done;
    }
    if (auto failed = flush_output()) return *failed;
  }
}

ReadOutcome LineEditor::read_plain(std::string_view prompt) {
  if (auto written = write_fd(out_fd_, prompt); !written.ok()) {
    return ReadOutcome{ReadStatus::Error, {}, written.error().message()};
  }
  // Ctrl-C on a terminal in its own line mode sends SIGINT: caught here for
  // the read, so that it ends the read and nothing else.
  std::optional<SignalWatch> interrupt;
  // Only for a terminal: with piped input SIGINT keeps the effect it has in the process.
  if (is_terminal(in_fd_)) {
    auto w = SignalWatch::watch(SIGINT);
    if (w.ok()) interrupt.emplace(std::move(*w));
  }
  std::string bytes;
  bool any = false;
  for (;;) {
    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {interrupt ? interrupt->fd() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ReadOutcome{ReadStatus::Error, {}, errno_text(errno)};
    }
    // Checked before the input, so an interrupt wins over bytes that are ready, and the part of
    // the line read so far is dropped.
    if (interrupt && (fds[1].revents & POLLIN) != 0 && interrupt->drain()) {
      [[maybe_unused]] auto ignored = write_fd(out_fd_, "\n");
      return ReadOutcome{ReadStatus::Interrupted, {}, {}};
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char c = 0;
    // One byte at a time, so that nothing after the line feed is taken from the descriptor; it
    // stays there for the next read.
    const ssize_t n = ::read(in_fd_, &c, 1);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ReadOutcome{ReadStatus::Error, {}, errno_text(errno)};
    }
    if (n == 0) {
      // Input that ends without a line feed still yields its last line: "ab" and then the end
      // gives Line "ab", and the next call gives Eof.
      if (!any) return ReadOutcome{ReadStatus::Eof, {}, {}};
      break;
    }
    any = true;
    if (c == '\n') break;
    bytes += c;
  }
  // One carriage return is removed, so "ab\r\n" gives "ab".
  if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
  std::string line;
  sql::append_utf8_lossy(line, bytes);
  return ReadOutcome{ReadStatus::Line, std::move(line), {}};
}

}  // namespace viduvurar::cli
