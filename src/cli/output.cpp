/*
 * Sends text to standard output, standard error or the output file through write_fd. The standard
 * streams have one mutex each, held for a whole text, so writers in different threads do not mix
 * their output. The output file and FdWriter take no lock.
 */
#include "cli/output.hpp"

#include <mutex>

#include "cli/editor/terminal.hpp"

namespace viduvurar::cli {

namespace {

std::mutex& stream_lock(int fd) {
  static std::mutex out_mu;
  static std::mutex err_mu;
  return fd == 1 ? out_mu : err_mu;
}

Result<void, storage::IoError> write_stream(int fd, std::string_view text) {
  std::lock_guard lock(stream_lock(fd));
  return write_fd(fd, text);
}

// The text and a line feed: one write for a short text, two for a long one
// (a result of megabytes is not copied to append one byte).
Result<void, storage::IoError> write_line_fd(int fd, std::string_view text) {
  // From 65536 bytes on there are two writes, so a caller that shares the descriptor must hold its
  // lock across this call.
  constexpr std::size_t kCopyBelow = 65536;
  if (text.size() < kCopyBelow) {
    std::string buf;
    buf.reserve(text.size() + 1);
    buf += text;
    buf += '\n';
    return write_fd(fd, buf);
  }
  VIDU_TRY(write_fd(fd, text));
  return write_fd(fd, "\n");
}

}  // namespace

Result<void, storage::IoError> write_stdout(std::string_view text) { return write_stream(1, text); }
Result<void, storage::IoError> write_stderr(std::string_view text) { return write_stream(2, text); }

void print_error(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  [[maybe_unused]] auto ignored = write_stderr(line);
}

std::optional<storage::IoError> write_output(const ShellSettings& settings, std::string_view text) {
  Result<void, storage::IoError> written;
  if (settings.output) {
    written = write_line_fd(settings.output.get(), text);
  } else {
    // The lock is taken here and write_line_fd called directly; going through write_stdout would
    // lock the same non-recursive mutex twice.
    std::lock_guard lock(stream_lock(1));
    written = write_line_fd(1, text);
  }
  if (!written.ok()) return written.error();
  return std::nullopt;
}

Result<void, storage::IoError> TextWriter::line(std::string_view text) {
  // Joining first gives write() the complete line in one call.
  std::string buf;
  buf.reserve(text.size() + 1);
  buf += text;
  buf += '\n';
  return write(buf);
}

Result<void, storage::IoError> FdWriter::write(std::string_view text) { return write_fd(fd_, text); }

}  // namespace viduvurar::cli
