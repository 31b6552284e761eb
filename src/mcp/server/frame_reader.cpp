/*
 * Splits a file descriptor's byte stream into newline-terminated frames of bounded size. next()
 * consumes the buffer between pos_ and len_ and calls fill() when it is used up, so bytes after a
 * newline wait for the following call. An oversized line is consumed to its end, which leaves the
 * reader at the start of the next one.
 */
#include "mcp/server/frame_reader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace viduvurar::mcp {

IoError IoError::from_errno(int error) { return IoError{std::system_category().message(error)}; }

FrameReader::FrameReader(int fd, std::uint64_t frame_limit)
    : fd_(fd), limit_(frame_limit), buffer_(std::make_unique<char[]>(kReadSize)) {
  // A huge limit must not allocate its full size up front; longer frames grow as needed.
  frame_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(frame_limit, 8192)));
}

Result<bool, IoError> FrameReader::fill() {
  const ssize_t n = ::read(fd_, buffer_.get(), kReadSize);
  if (n < 0) {
    if (errno == EBADF) return false;
    return Err{IoError::from_errno(errno)};
  }
  pos_ = 0;
  len_ = static_cast<std::size_t>(n);
  return n > 0;
}

Result<FrameReader::Status, IoError> FrameReader::next() {
  frame_.clear();
  bool oversized = false;
  bool started = false;
  while (true) {
    if (pos_ == len_) {
      if (!VIDU_TRY(fill())) {
        // End of input is clean only between lines; after even one byte of a line it is an error.
        if (!started) return Status::End;
        return Err{IoError{"stdio frame ended before newline delimiter"}};
      }
    }
    started = true;
    const char* begin = buffer_.get() + pos_;
    const std::size_t avail = len_ - pos_;
    const void* nl = std::memchr(begin, '\n', avail);
    const std::size_t piece = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - begin) : avail;
    if (!oversized) {
      // A trailing '\r' still counts here: with a limit of 10, ten characters plus "\r\n" are
      // oversized.
      if (frame_.size() + piece > limit_) {
        oversized = true;  // the rest of the line is read and dropped
        frame_.clear();
      } else {
        frame_.append(begin, piece);
      }
    }
    pos_ += piece;
    if (nl) {
      ++pos_;  // the newline
      if (oversized) return Status::Oversized;
      if (!frame_.empty() && frame_.back() == '\r') frame_.pop_back();
      return Status::Frame;
    }
  }
}

}  // namespace viduvurar::mcp
