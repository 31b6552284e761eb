// Newline-delimited frames read from a file descriptor with read(2).
//
// A frame is the bytes up to, not including, the next newline (0x0A); one
// trailing carriage return is then removed. A line longer than the frame
// limit (counted before the carriage return is removed; a line of exactly
// the limit passes) is read on to its newline in bounded pieces and dropped:
// it is reported as Oversized and reading goes on after it. Memory stays
// bounded by the limit plus one read buffer whatever the input.
//
// End of input with nothing read is End; end of input inside a line (an
// oversized one included) is the error "stdio frame ended before newline
// delimiter". EBADF counts as end of input; any other read error, EINTR
// included, is returned as it is, and the read is not retried.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "mcp/server/io_error.hpp"

namespace viduvurar::mcp {

class FrameReader {
 public:
  enum class Status : std::uint8_t { Frame, Oversized, End };

  FrameReader(int fd, std::uint64_t frame_limit);

  Result<Status, IoError> next();
  // The last Frame's bytes (without newline and trailing CR).
  std::string_view frame() const noexcept { return frame_; }

 private:
  // Refills the read buffer; false at the end of input.
  Result<bool, IoError> fill();

  static constexpr std::size_t kReadSize = 65536;

  int fd_;
  std::uint64_t limit_;
  std::unique_ptr<char[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::string frame_;
};

}  // namespace viduvurar::mcp
