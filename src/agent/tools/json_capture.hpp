// JsonStringCapture: one captured output stream written as the text of a
// JSON string while it is read, so that the bytes kept are decoded and
// escaped once, each chunk while it is still in the cache, and nothing is
// left to do for them when the child has ended.
//
// Invariants:
// - After `finish`, `text()` is exactly the quoted, escaped JSON string of
//   the appended bytes decoded as UTF-8 with one U+FFFD per maximal subpart
//   of an ill-formed sequence, however the bytes were split into chunks: a
//   sequence a chunk's end cuts short (at most three bytes, a valid prefix
//   so far) is held back and completed by the next chunk; one still
//   unfinished at `finish` (the stream ended, or the cap cut it) is one
//   U+FFFD.
// - Escapes are the JSON writer's (write_json_string_piece): '"', '\' and
//   the short forms \b \t \n \f \r, other bytes below 0x20 as \u00xx; every
//   other character as itself. Runs of plain bytes are copied whole.
// - `expected` (the most bytes the stream will append) only sizes the
//   buffer: once 64 KiB have been appended, room for the rest at the rate
//   seen so far is taken at once, not by doubling copies; 4 KiB beyond it
//   is left so that a reply can be put in front without moving to new
//   memory (json_capture.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace viduvurar::agent {

class JsonStringCapture {
 public:
  explicit JsonStringCapture(std::size_t expected);

  // The next bytes of the stream.
  void append(std::string_view bytes);
  // Ends the string (a held sequence becomes U+FFFD, then the closing quote).
  void finish();

  // The JSON string text so far (complete after `finish`).
  std::string& text() noexcept { return out_; }

 private:
  void append_complete(std::string_view bytes);

  std::string out_;
  std::string scratch_;  // a chunk with ill-formed sequences, replaced
  std::size_t expected_;
  std::size_t appended_ = 0;
  bool sized_ = false;
  char pending_[4] = {};
  std::uint8_t pending_size_ = 0;
};

}  // namespace viduvurar::agent
