/*
 * Reads a passphrase from the controlling terminal with echo off. prompt_passphrase() saves the
 * settings, switches to a quiet mode, shows the prompt, lets read_passphrase_bytes() apply the
 * editing keys, and then puts the settings back. The order matters: the prompt comes after the
 * mode change, and an interrupt is only noted during the read and raised once the terminal is
 * restored. Bytes taken out by an editing key are overwritten with zero at once.
 */
#include "cli/editor/passphrase_prompt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "cli/editor/terminal.hpp"
#include "storage/io/unique_fd.hpp"

namespace viduvurar::cli {

namespace {

// A growing buffer whose every allocation is zeroed before it is released.
class WipedBuffer {
 public:
  WipedBuffer() = default;
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  ~WipedBuffer() { wipe(); }

  void push(std::uint8_t b) {
    if (size_ == bytes_.size()) {
      std::vector<std::uint8_t> bigger(bytes_.empty() ? 64 : bytes_.size() * 2);
      std::copy(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(size_), bigger.begin());
      wipe();
      bytes_ = std::move(bigger);
    }
    bytes_[size_++] = b;
  }
  void pop_char() {
    // One UTF-8 character: continuation bytes, then the lead byte.
    while (size_ > 0 && (bytes_[size_ - 1] & 0xC0) == 0x80) bytes_[--size_] = 0;
    // The lead byte, or a one-byte character. For C3 A9 the loop above clears A9 and this clears
    // C3; on an empty buffer nothing happens.
    if (size_ > 0) bytes_[--size_] = 0;
  }
  // Trailing blanks go first, then the word before them: "ab cd " becomes "ab ", keeping the blank
  // between the words.
  void pop_word() {
    auto blank = [](std::uint8_t b) { return b == ' ' || b == '\t'; };
    while (size_ > 0 && blank(bytes_[size_ - 1])) bytes_[--size_] = 0;
    while (size_ > 0 && !blank(bytes_[size_ - 1])) bytes_[--size_] = 0;
  }
  void clear() {
    while (size_ > 0) bytes_[--size_] = 0;
  }
  bool empty() const { return size_ == 0; }
  SecretBytes take() const { return SecretBytes(bytes_.data(), size_); }

 private:
  void wipe() {
    if (!bytes_.empty()) secure_zero(bytes_.data(), bytes_.size());
    size_ = 0;
  }
  std::vector<std::uint8_t> bytes_;
  std::size_t size_ = 0;
};

// Reads one byte; none at the end of input.
Result<std::optional<std::uint8_t>, storage::IoError> read_byte(int fd) {
  for (;;) {
    std::uint8_t b = 0;
    const ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return std::optional<std::uint8_t>(b);
    if (n == 0) return std::optional<std::uint8_t>();
    if (errno != EINTR) return Err{storage::IoError::from_errno(errno)};
  }
}

// Whether a byte arrives within the pause.
bool byte_follows(int fd) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, kEscapePauseMs);
    // A signal starts the pause again from its full length.
    if (r < 0 && errno == EINTR) continue;
    // A poll error counts as no byte, which ends the escape sequence there.
    return r > 0;
  }
}

// Skips the rest of an escape sequence after ESC.
Result<void, storage::IoError> skip_escape(int fd) {
  // A lone Esc: nothing more is consumed, and the next key typed later counts as usual.
  if (!byte_follows(fd)) return {};
  auto b = VIDU_TRY(read_byte(fd));
  // The end of input is not reported here; the caller's next read meets it.
  if (!b) return {};
  if (*b == '[') {
    for (;;) {
      auto c = VIDU_TRY(read_byte(fd));
      // Reads up to the final byte: for ESC [ 3 ~ it takes 3 and stops at ~. Without this, the
      // rest of a cursor key would become part of the passphrase.
      if (!c || (*c >= 0x40 && *c <= 0x7E)) return {};
    }
  }
  if (*b == 'O') VIDU_TRY(read_byte(fd));
  return {};
}

storage::IoError eof_error() {
  return storage::IoError::make(storage::IoError::Kind::UnexpectedEof, "unexpected end of file");
}

}  // namespace

Result<SecretBytes, storage::IoError> read_passphrase_bytes(int fd, bool& interrupt) {
  // Cleared first, so a true left from an earlier call cannot be mistaken for a new interrupt.
  interrupt = false;
  WipedBuffer buf;
  for (;;) {
    auto b = VIDU_TRY(read_byte(fd));
    if (!b) return Err{eof_error()};
    switch (*b) {
      case '\r':
      case '\n': return buf.take();
      // prompt_passphrase() turns ISIG off, so Ctrl-C arrives as this byte and not as a signal.
      case 0x03:
        interrupt = true;
        return Err{storage::IoError::make(storage::IoError::Kind::Other, "interrupted")};
      case 0x04:
        if (buf.empty()) return Err{eof_error()};
        break;
      case 0x7F:
      case 0x08: buf.pop_char(); break;
      case 0x15: buf.clear(); break;
      case 0x17: buf.pop_word(); break;
      case 0x1B: VIDU_TRY(skip_escape(fd)); break;
      default:
        // Bytes from 0x80 up are accepted, so UTF-8 text goes in byte by byte; the remaining
        // control characters are dropped.
        if (*b >= 0x20) buf.push(*b);
        break;
    }
  }
}

Result<SecretBytes, storage::IoError> prompt_passphrase(std::string_view prompt) {
  storage::UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!tty) return Err{storage::IoError::from_errno(errno)};
  termios saved{};
  if (::tcgetattr(tty.get(), &saved) != 0) return Err{storage::IoError::from_errno(errno)};
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Enter's CR is translated to LF here; the reader accepts either.
  quiet.c_iflag |= ICRNL;
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  // TCSAFLUSH discards unread input together with the mode change.
  while (::tcsetattr(tty.get(), TCSAFLUSH, &quiet) != 0) {
    if (errno != EINTR) return Err{storage::IoError::from_errno(errno)};
  }
  // The prompt only once echo is off: a passphrase typed the moment it
  // shows is neither echoed nor discarded.
  bool interrupt = false;
  auto shown = write_fd(tty.get(), prompt);
  // When the prompt could not be written nothing is read, but control still reaches the restore
  // below.
  auto result = shown.ok() ? read_passphrase_bytes(tty.get(), interrupt)
                           : Result<SecretBytes, storage::IoError>(Err{std::move(shown).error()});
  // TCSADRAIN leaves unread input in place, so keys typed after Enter survive.
  while (::tcsetattr(tty.get(), TCSADRAIN, &saved) != 0 && errno == EINTR) {
  }
  // The Enter the terminal did not echo.
  [[maybe_unused]] auto ignored = write_fd(tty.get(), "\n");
  // Raised last, because the default action ends the process and would leave the terminal without
  // echo. If the signal is handled or ignored, the "interrupted" error is still returned.
  if (interrupt) ::raise(SIGINT);
  return result;
}

}  // namespace viduvurar::cli
