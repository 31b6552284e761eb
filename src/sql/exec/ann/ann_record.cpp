/*
 * Turns an ANN segment header into bytes and back, with the last 32 bytes a BLAKE3 hash of
 * everything before them. The writing side appends fields through Writer in one fixed order, and
 * the parsing side reads the same order through Cursor, so a field added, moved or resized in one
 * must change in the other too. Parsing stops at the first problem and reports it through one
 * helper that marks the record corrupt. The last function translates segment errors for the SQL
 * layer.
 */
#include "sql/exec/ann/ann_record.hpp"

#include <fmt/format.h>

#include <cstring>
#include <unordered_set>

#include "storage/crypto/blake3.hpp"

namespace viduvurar::exec {
namespace {

// The closing zero belongs to the magic, so it is compared and written as 7 raw bytes, not as a C
// string.
constexpr std::uint8_t kMagic[7] = {'A', 'N', 'N', 'S', 'E', 'G', 0};

AnnRefusal header_refusal(std::string_view reason) {
  return AnnRefusal{fmt::format("header: invalid value: ANN segment header: {}", reason), true};
}

class Writer {
 public:
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
  // Copies the value as it lies in memory: the stored width is that of T and the byte order that
  // of the host, so changing a header field's type changes the format.
  template <class T>
  void le(T v) {
    bytes(&v, sizeof v);
  }
  std::vector<std::uint8_t> out;
};

// A forward reader that checks left() before each copy and moves pos_ only afterwards, so pos_
// never passes the end and left() cannot wrap below zero.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> b) : b_(b) {}
  std::size_t left() const noexcept { return b_.size() - pos_; }
  std::size_t pos() const noexcept { return pos_; }
  template <class T>
  Result<T, AnnRefusal> read() {
    if (left() < sizeof(T)) return Err{header_refusal("truncated")};
    T v;
    // Fields are not aligned in the record (the version starts at offset 7), so the value is
    // copied out instead of read through a cast pointer.
    std::memcpy(&v, b_.data() + pos_, sizeof v);
    pos_ += sizeof v;
    return v;
  }
  Result<vector::Digest, AnnRefusal> digest() {
    if (left() < 32) return Err{header_refusal("truncated")};
    vector::Digest d;
    std::memcpy(d.data(), b_.data() + pos_, 32);
    pos_ += 32;
    return d;
  }
  Result<std::string, AnnRefusal> text(std::size_t n) {
    if (left() < n) return Err{header_refusal("truncated")};
    std::string s(reinterpret_cast<const char*>(b_.data() + pos_), n);
    pos_ += n;
    return s;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// Invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is
    // 14, so 3. A stray continuation byte such as 0x82 gives 0 and is replaced.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so decoding can resume at the next lead byte; a text cut off
      // after E2 82 yields two replacement characters.
      ++i;
    }
  }
  return out;
}

}  // namespace

std::vector<std::uint8_t> write_ann_segment_header(const AnnSegmentHeader& h) {
  Writer w;
  w.bytes(kMagic, 7);
  w.le(h.version);
  w.bytes(h.config_fingerprint.data(), 32);
  w.le(h.dimension);
  w.le(h.metric);
  w.le(h.n);
  w.le(h.max_row_id);
  w.le(h.root_page);
  w.le(h.root_txn);
  w.le(h.vector_column);
  w.le(static_cast<std::uint32_t>(h.filter_columns.size()));
  for (std::uint32_t c : h.filter_columns) w.le(c);
  // Written from its own vector, without comparing it to the filter columns; the parser refuses a
  // header where the two counts differ.
  w.le(static_cast<std::uint32_t>(h.dictionaries.size()));
  for (const auto& dict : h.dictionaries) {
    w.le(static_cast<std::uint64_t>(dict.size()));
    for (const auto& [key, code] : dict) {
      w.le(static_cast<std::uint64_t>(key.size()));
      w.bytes(key.data(), key.size());
      w.le(code);
    }
  }
  w.bytes(h.content_fingerprint.data(), 32);
  w.bytes(h.segment_b3.data(), 32);
  w.le(h.chunk_count);
  w.le(static_cast<std::uint32_t>(h.writer_tag.size()));
  w.bytes(h.writer_tag.data(), h.writer_tag.size());
  // Must follow the last field, since the hash covers whatever w.out holds at this point.
  const auto self = storage::blake3(w.out);
  w.bytes(self.data(), 32);
  return std::move(w.out);
}

// The hash is checked before any field is read, so a later refusal means the bytes are intact but
// their structure is not acceptable.
Result<AnnSegmentHeader, AnnRefusal> parse_ann_segment_header(std::span<const std::uint8_t> bytes) {
  const std::size_t len = bytes.size();
  if (len < 32) return Err{header_refusal("truncated")};
  const auto self = storage::blake3(bytes.first(len - 32));
  if (std::memcmp(self.data(), bytes.data() + len - 32, 32) != 0) return Err{header_refusal("self-hash mismatch (corrupt)")};
  // 39 is the 7-byte magic plus the 32-byte hash; below that, the magic would overlap the hash and
  // the subspan below would start past its end.
  if (len < 39) return Err{header_refusal("truncated")};
  if (std::memcmp(bytes.data(), kMagic, 7) != 0) return Err{header_refusal("bad magic")};
  Cursor c(bytes.first(len - 32).subspan(7));
  AnnSegmentHeader h;
  // Kept as read and not compared with kAnnSegmentVersion, so a successful parse alone does not
  // tell which version the record has.
  h.version = VIDU_TRY(c.read<std::uint16_t>());
  h.config_fingerprint = VIDU_TRY(c.digest());
  h.dimension = VIDU_TRY(c.read<std::uint16_t>());
  h.metric = VIDU_TRY(c.read<std::uint8_t>());
  h.n = VIDU_TRY(c.read<std::uint64_t>());
  h.max_row_id = VIDU_TRY(c.read<std::uint64_t>());
  h.root_page = VIDU_TRY(c.read<std::uint64_t>());
  h.root_txn = VIDU_TRY(c.read<std::uint64_t>());
  h.vector_column = VIDU_TRY(c.read<std::uint32_t>());
  const std::uint32_t f = VIDU_TRY(c.read<std::uint32_t>());
  // Bounds the count by the bytes that remain before reserving, so a bad count cannot ask for a
  // huge allocation: with 40 bytes left, at most 10 positions fit.
  if (f > c.left() / 4) return Err{header_refusal("filter column count exceeds the header")};
  h.filter_columns.reserve(f);
  for (std::uint32_t i = 0; i < f; ++i) h.filter_columns.push_back(VIDU_TRY(c.read<std::uint32_t>()));
  const std::uint32_t d = VIDU_TRY(c.read<std::uint32_t>());
  if (d != f) return Err{header_refusal("dictionary count does not match filter columns")};
  if (d > c.left() / 8) return Err{header_refusal("dictionary count exceeds the header")};
  h.dictionaries.resize(d);
  for (auto& dict : h.dictionaries) {
    const std::uint64_t e = VIDU_TRY(c.read<std::uint64_t>());
    // An entry takes at least 12 bytes, an 8-byte key length and a 4-byte code, even with an empty
    // key; with 100 bytes left, at most 8 entries pass.
    if (e > c.left() / 12) return Err{header_refusal("dictionary entry count exceeds the header")};
    dict.reserve(e);
    std::unordered_set<std::string> keys;
    for (std::uint64_t i = 0; i < e; ++i) {
      const std::uint64_t key_len = VIDU_TRY(c.read<std::uint64_t>());
      // Leaves room for the code after the key: with 10 bytes left, a key may have at most 6. The
      // test for fewer than 4 keeps the subtraction from wrapping.
      if (key_len > (c.left() < 4 ? 0 : c.left() - 4)) return Err{header_refusal("truncated")};
      std::string key = VIDU_TRY(c.text(key_len));
      const std::uint32_t code = VIDU_TRY(c.read<std::uint32_t>());
      if (i >= (std::uint64_t{1} << 32)) return Err{header_refusal("dictionary has too many codes")};
      // A code must equal its entry's place, so the third entry carries code 2; codes are
      // therefore dense and unique without a separate check.
      if (code != i) return Err{header_refusal("dictionary codes are not canonical")};
      dict.emplace_back(std::move(key), code);
    }
    // Runs once the whole dictionary is read, so a truncated entry or a wrong code is reported
    // before a duplicate key.
    for (const auto& [key, code] : dict)
      if (!keys.insert(key).second) return Err{header_refusal("dictionary contains duplicate keys")};
  }
  h.content_fingerprint = VIDU_TRY(c.digest());
  h.segment_b3 = VIDU_TRY(c.digest());
  h.chunk_count = VIDU_TRY(c.read<std::uint32_t>());
  const std::uint32_t w = VIDU_TRY(c.read<std::uint32_t>());
  // Malformed text in the tag is replaced, not refused, so writing a parsed header again need not
  // give the same bytes.
  h.writer_tag = lossy_utf8(VIDU_TRY(c.text(w)));
  if (c.left() != 0) return Err{header_refusal("trailing bytes")};
  return h;
}

// Cancellation keeps its own SQL error, so a stopped query does not look like a bad value; kinds
// not listed fall to the general message.
sql::SqlError ann_segment_error_to_sql(const vector::SegmentError& e) {
  switch (e.kind()) {
    case vector::SegmentError::Kind::Cancelled: return sql::SqlError::interrupted();
    case vector::SegmentError::Kind::ReserveFailed:
      return sql::SqlError::invalid_value(fmt::format("ANN segment allocation failed in {}", e.name()));
    default: return sql::SqlError::invalid_value(fmt::format("ANN segment operation failed: {}", vector::fmt_segment_error(e)));
  }
}

}  // namespace viduvurar::exec
