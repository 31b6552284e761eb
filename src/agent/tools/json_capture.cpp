#include "agent/tools/json_capture.hpp"

#include <algorithm>
#include <cstring>

#include "sql/json/render.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::agent {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::size_t kSizingPoint = 65536;
constexpr std::size_t kFrontRoom = 4096;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The length a lead byte announces; 1 for a byte that starts no sequence.
std::size_t announced_length(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 1;
}

// Whether `bytes` (starting at a lead byte) are a valid prefix of a sequence
// that is longer than they are: what a later chunk may still complete.
bool is_unfinished_sequence(std::string_view bytes) {
  if (bytes.empty() || announced_length(static_cast<unsigned char>(bytes[0])) <= bytes.size()) return false;
  const sql::Utf8Char c = sql::decode_utf8_char(bytes, 0);
  return !c.valid && c.length == bytes.size();
}

// Where an unfinished sequence at the end of `bytes` begins (bytes.size()
// when there is none). A sequence starts at the last byte that is not a
// continuation byte, at most three bytes back.
std::size_t unfinished_tail(std::string_view bytes) {
  const std::size_t n = bytes.size();
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, n); ++back) {
    const auto b = static_cast<unsigned char>(bytes[n - back]);
    if (is_continuation(b)) continue;
    return is_unfinished_sequence(bytes.substr(n - back)) ? n - back : n;
  }
  return n;
}

}  // namespace

JsonStringCapture::JsonStringCapture(std::size_t expected) : expected_(expected) { out_.push_back('"'); }

void JsonStringCapture::append(std::string_view bytes) {
  if (bytes.empty()) return;
  appended_ += bytes.size();
  if (pending_size_ > 0) {
    // The held sequence with as many of the new bytes as it can take.
    char joined[8];
    const std::size_t take = std::min<std::size_t>(bytes.size(), 4 - pending_size_);
    std::memcpy(joined, pending_, pending_size_);
    std::memcpy(joined + pending_size_, bytes.data(), take);
    const std::string_view both(joined, pending_size_ + take);
    if (is_unfinished_sequence(both)) {
      std::memcpy(pending_, joined, both.size());
      pending_size_ = static_cast<std::uint8_t>(both.size());
      return;
    }
    // The held bytes are a valid prefix, so the character (or the ill-formed
    // subpart) decoded here covers them all.
    const sql::Utf8Char c = sql::decode_utf8_char(both, 0);
    out_.append(c.valid ? both.substr(0, c.length) : kReplacement);
    bytes.remove_prefix(std::max<std::size_t>(c.length, pending_size_) - pending_size_);
    pending_size_ = 0;
  }
  const std::size_t tail = unfinished_tail(bytes);
  std::memcpy(pending_, bytes.data() + tail, bytes.size() - tail);
  pending_size_ = static_cast<std::uint8_t>(bytes.size() - tail);
  append_complete(bytes.substr(0, tail));
  if (!sized_ && appended_ >= kSizingPoint) {
    // The rest at the rate seen so far (at most six bytes a byte).
    sized_ = true;
    const double rate = static_cast<double>(out_.size()) / static_cast<double>(appended_);
    const std::size_t rest = expected_ > appended_ ? expected_ - appended_ : 0;
    const std::size_t want =
        out_.size() + std::min<std::size_t>(rest * 6, static_cast<std::size_t>(rate * static_cast<double>(rest))) +
        kFrontRoom;
    out_.reserve(want);
  }
}

void JsonStringCapture::append_complete(std::string_view bytes) {
  if (sql::is_valid_utf8(bytes)) {
    sql::write_json_string_piece(bytes, out_);
    return;
  }
  scratch_.clear();
  sql::append_utf8_lossy(scratch_, bytes);
  sql::write_json_string_piece(scratch_, out_);
}

void JsonStringCapture::finish() {
  if (pending_size_ > 0) out_.append(kReplacement);
  pending_size_ = 0;
  out_.push_back('"');
}

}  // namespace viduvurar::agent
