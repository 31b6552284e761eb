// JSONB: the binary form of a JSON document carried by `Jsonb` values, rows
// and index keys. A byte string holds exactly one item; an item is a header
// and a payload.
//
// Header, first byte: high nibble = type (0..7; a byte >= 0x80 is invalid),
// low nibble = length code:
//
//   code 0..11  1-byte header   payload length = code
//   code 12     2-byte header   length = next byte
//   code 13     3-byte header   length = next 2 bytes, u16 little-endian
//   code 14     5-byte header   length = next 4 bytes, u32 little-endian
//   code 15     9-byte header   length = next 8 bytes, u64 little-endian
//
//   type 0 null   0x00, no payload        (declared length ignored: 0)
//   type 1 true   0x10, no payload        (0)
//   type 2 false  0x20, no payload        (0)
//   type 3 int    0x30 + 8 bytes i64 LE   (length taken as 8)
//   type 4 real   0x40 + 8 bytes f64 LE   (length taken as 8)
//   type 5 string 0x5? + UTF-8 bytes
//   type 6 array  0x6? + element items back to back
//   type 7 object 0x7? + (string key item, value item) per member, keys in
//                 ascending byte order
//
// For types 5..7 the length is the payload's byte length. The encoder always
// writes the shortest length form; the reader accepts any (and for types 0..4
// still skips the extended length bytes). Example: {"a":1,"b":[true,null,"x"]}
// is 7C 12 | 51 61 | 30 01 00 00 00 00 00 00 00 | 51 62 | 64 10 00 51 78.
//
// Lengths are u64: the reader compares a declared length with the bytes left,
// never position + length. Encoding, decoding and the NUL scan use explicit
// stacks, so documents of any depth are safe. Values are immutable: a change
// decodes, edits the JsonValue and encodes anew.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::sql {

enum class JsonbType : std::uint8_t { Null = 0, True, False, Integer, Real, String, Array, Object };

struct JsonbHeader {
  std::size_t header_size = 1;
  JsonbType type = JsonbType::Null;
  std::uint64_t length = 0;  // after the per-type replacements
  std::uint64_t item_size() const noexcept { return header_size + length; }
};

// The size of the shortest header for a payload length (what the encoder writes).
inline std::size_t jsonb_header_size_for(std::uint64_t length) noexcept {
  return length < 12 ? 1 : length < 256 ? 2 : length < 65536 ? 3 : length <= 0xFFFFFFFFull ? 5 : 9;
}

// Appends the shortest header for a type and payload length.
void jsonb_write_header(JsonbType type, std::uint64_t length, std::string& out);

// The header at the start of `s` (which runs to the end of the enclosing
// item) into `h`; false when it is malformed (jsonb_read_header says how).
// Inline and without a Result: every walk over stored bytes reads one per item.
inline bool jsonb_try_header(std::string_view s, JsonbHeader& h) noexcept {
  if (s.empty()) return false;
  const unsigned char b = static_cast<unsigned char>(s[0]);
  if (b >= 0x80) return false;
  h.type = static_cast<JsonbType>(b >> 4);
  const unsigned code = b & 15;
  if (code < 12) {
    h.header_size = 1;
    h.length = code;
  } else {
    static constexpr int kExtra[4] = {1, 2, 4, 8};
    const int extra = kExtra[code - 12];
    if (s.size() - 1 < static_cast<std::size_t>(extra)) return false;
    h.header_size = 1 + static_cast<std::size_t>(extra);
    h.length = 0;
    for (int i = 0; i < extra; ++i) h.length |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[1 + i])) << (8 * i);
  }
  if (h.type <= JsonbType::False) h.length = 0;
  else if (h.type <= JsonbType::Real) h.length = 8;
  return h.type < JsonbType::Integer || h.length <= s.size() - h.header_size;
}

// One object member read inline when its key header is a single byte (a
// string of at most 11 bytes) and its value header at most three bytes, all
// inside [p, end): the key's bytes, the value's header and full item, and
// where the next member starts. False (nothing set) for any other member,
// which the caller reads header by header; what it answers is what
// jsonb_try_header gives for the same bytes.
struct JsonbShortMember {
  std::string_view key;
  std::string_view value;  // header and payload
  JsonbHeader value_header;
  const char* next;
};
inline bool jsonb_short_member(const char* p, const char* end, JsonbShortMember& m) noexcept {
  // A string key of at most 11 bytes has a header byte 0x50..0x5B.
  const std::size_t key_len = static_cast<std::size_t>(static_cast<unsigned char>(*p)) - 0x50;
  if (key_len >= 12 || static_cast<std::size_t>(end - p) <= 1 + key_len) return false;
  const auto* const vp = reinterpret_cast<const unsigned char*>(p + 1 + key_len);
  const std::size_t left = static_cast<std::size_t>(end - reinterpret_cast<const char*>(vp));
  const unsigned vb = vp[0], type = vb >> 4, code = vb & 15;
  if (vb >= 0x80) return false;
  std::size_t header = 1, value_len = code;
  if (code >= 12) [[unlikely]] {
    if (code == 12 && left >= 2) {
      header = 2;
      value_len = vp[1];
    } else if (code == 13 && left >= 3) {
      header = 3;
      value_len = vp[1] | (static_cast<std::size_t>(vp[2]) << 8);
    } else {
      return false;
    }
  }
  // null, true, false: no payload; integer, real: eight bytes whatever the code says.
  static constexpr unsigned char kFixedLength[8] = {0, 0, 0, 8, 8, 0xFF, 0xFF, 0xFF};
  if (kFixedLength[type] != 0xFF) value_len = kFixedLength[type];
  if (value_len > left - header) return false;
  m.key = std::string_view(p + 1, key_len);
  m.value = std::string_view(reinterpret_cast<const char*>(vp), header + value_len);
  m.value_header.header_size = header;
  m.value_header.type = static_cast<JsonbType>(type);
  m.value_header.length = value_len;
  m.next = m.value.data() + m.value.size();
  return true;
}

// Steps over the members from `p` that have the shape of `last` (read by
// jsonb_short_member just before `p`) while their keys differ from `key`.
// A member's shape is its key header byte and its value header byte: when
// `last` has a key of at most 6 bytes and a one-byte value header, every
// member with the same two bytes at the same offsets has the same size, so
// where the members of a run start is known from the run's start alone.
// Each is checked from one 8-byte load at that place (the two header bytes,
// then the key item), and the loads of a run do not wait for one another as
// a member-by-member walk waits for each header. Objects written by one
// program mostly repeat a shape (keys of one width, values of one type and
// size). True with the member that has `key` in `m` (as jsonb_short_member
// reads it) and `p` past it; false with `p` at the first member not of the
// shape, or where less than a member or 8 bytes is left.
inline bool jsonb_skip_same_shape(const char*& p, const char* end, const JsonbShortMember& last,
                                  std::string_view key, JsonbShortMember& m) noexcept {
  const std::size_t key_len = last.key.size();
  if (key_len > 6 || last.value_header.header_size != 1) return false;
  const std::size_t stride = static_cast<std::size_t>(last.next - last.key.data()) + 1;
  const unsigned value_at = 8 * static_cast<unsigned>(key_len + 1);  // bit offset of the value header
  const std::uint64_t shape_mask = 0xFFull | (0xFFull << value_at);
  const std::uint64_t shape = (0x50ull + key_len) |
                              (std::uint64_t{static_cast<unsigned char>(last.value.front())} << value_at);
  // The key item (header byte and bytes) as a member of this shape holds it;
  // a key of another length never matches ((w & 0) != 1).
  std::uint64_t key_mask = 0, key_item = 1;
  if (key.size() == key_len) {
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < key_len; ++i)
      bytes |= std::uint64_t{static_cast<unsigned char>(key[i])} << (8 * (i + 1));
    key_mask = (std::uint64_t{1} << value_at) - 1;
    key_item = (0x50ull + key_len) | bytes;
  }
  const std::size_t need = stride > 8 ? stride : 8;  // bytes one member's check reads
  auto word = [](const char* at) { return load_le64(at); };
  const char* q = p;
  while (static_cast<std::size_t>(end - q) >= 3 * stride + need) {
    const std::uint64_t w0 = word(q), w1 = word(q + stride), w2 = word(q + 2 * stride), w3 = word(q + 3 * stride);
    const bool same = ((w0 & shape_mask) == shape) & ((w1 & shape_mask) == shape) & ((w2 & shape_mask) == shape) &
                      ((w3 & shape_mask) == shape);
    const bool hit = ((w0 & key_mask) == key_item) | ((w1 & key_mask) == key_item) |
                     ((w2 & key_mask) == key_item) | ((w3 & key_mask) == key_item);
    if (!same || hit) break;  // settled one member at a time below
    q += 4 * stride;
  }
  while (static_cast<std::size_t>(end - q) >= need) {
    const std::uint64_t w = word(q);
    if ((w & shape_mask) != shape) break;
    if ((w & key_mask) == key_item) {
      m.key = std::string_view(q + 1, key_len);
      m.value = std::string_view(q + 1 + key_len, stride - 1 - key_len);
      m.value_header = last.value_header;
      m.next = q + stride;
      p = m.next;
      return true;
    }
    q += stride;
  }
  p = q;
  return false;
}

// Steps over members from `p` with jsonb_short_member (and runs of one
// shape with jsonb_skip_same_shape) while their keys differ from `key`:
// true with the member that has it in `m`, or false with `p` at the first
// member jsonb_short_member does not read (or at `end`).
inline bool jsonb_find_short_member(const char*& p, const char* end, std::string_view key,
                                    JsonbShortMember& m) noexcept {
  while (p < end && jsonb_short_member(p, end, m)) {
    p = m.next;
    if (json_key_equal(m.key, key)) return true;
    const JsonbShortMember last = m;
    if (jsonb_skip_same_shape(p, end, last, key, m)) return true;
  }
  return false;
}

// Why the header at the start of `s` is malformed: "empty JSONB", "invalid
// JSONB type tag", "truncated JSONB header", "JSONB payload truncated".
SqlError jsonb_header_error(std::string_view s);

// The header at the start of `bytes`, or the error jsonb_header_error names.
inline Result<JsonbHeader, SqlError> jsonb_read_header(std::string_view s) {
  JsonbHeader h;
  if (jsonb_try_header(s, h)) [[likely]] return h;
  return Err{jsonb_header_error(s)};
}

// Appends the item of a document: "unsupported number: {}" for a number text
// that is neither an i64 nor a finite f64. With a context: a counted poll per
// item and chunked copies of strings.
Result<void, SqlError> json_to_jsonb(const JsonValue& doc, std::string& out, InterruptContext* ctx = nullptr);

// Fails with "unsupported Unicode escape sequence \u0000" at the first string
// or key holding U+0000.
Result<void, SqlError> jsonb_reject_nul(const JsonValue& doc, InterruptContext* ctx = nullptr);

// Decodes the item at `pos` and advances `pos` past it.
Result<JsonValue, SqlError> decode_jsonb_value(std::string_view bytes, std::size_t& pos,
                                              InterruptContext* ctx = nullptr);

// Decodes a whole value: bytes after the item fail with "trailing bytes in JSONB".
Result<JsonValue, SqlError> decode_jsonb(std::string_view bytes, InterruptContext* ctx = nullptr);

// The item of an array's element (negative counts from the end), or none for a
// missing element or a value that is not an array. Reads headers only.
Result<std::optional<std::string_view>, SqlError> jsonb_array_element(std::string_view bytes, std::int64_t index,
                                                                      InterruptContext* ctx = nullptr);
// The value item of an object's member with this key, or none.
Result<std::optional<std::string_view>, SqlError> jsonb_object_field(std::string_view bytes, std::string_view key,
                                                                     InterruptContext* ctx = nullptr);

// The float text form of a finite double: "0.0", "-0.0", "100.0", "1.5",
// "0.00001", "1e+16", "1e-6", "1.5e-7" (shortest round-trip digits).
void append_json_float(std::string& out, double x);
// The same text from the number's shortest round-trip digits (no leading or
// trailing zero, at least one digit) and the decimal exponent of the first
// digit: 1.5 is ("15", 0), 0.001 is ("1", -3).
void append_json_float_digits(std::string& out, bool negative, std::string_view digits, int e);
std::string json_float_text(double x);

// A number text read as an i64 (optional sign, digits only, in range).
std::optional<std::int64_t> json_number_as_i64(std::string_view text) noexcept;
// A number text read as a double rounded to nearest; none when it does not
// read as a number (an out-of-range text reads as an infinity).
std::optional<double> json_number_as_f64(std::string_view text) noexcept;

}  // namespace viduvurar::sql
