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
  const auto kb = static_cast<unsigned char>(*p);
  const std::size_t key_len = kb & 15;
  if ((kb >> 4) != 5 || key_len >= 12 || static_cast<std::size_t>(end - p) <= 1 + key_len) return false;
  const auto* const vp = reinterpret_cast<const unsigned char*>(p + 1 + key_len);
  const std::size_t left = static_cast<std::size_t>(end - reinterpret_cast<const char*>(vp));
  const unsigned vb = vp[0], type = vb >> 4, code = vb & 15;
  std::size_t header = 1, value_len = code;
  if (code == 12) {
    if (left < 2) return false;
    header = 2;
    value_len = vp[1];
  } else if (code == 13) {
    if (left < 3) return false;
    header = 3;
    value_len = vp[1] | (static_cast<std::size_t>(vp[2]) << 8);
  } else if (code > 13) {
    return false;
  }
  if (type <= 2) value_len = 0;
  else if (type <= 4) value_len = 8;
  if (vb >= 0x80 || value_len > left - header) return false;
  m.key = std::string_view(p + 1, key_len);
  m.value = std::string_view(reinterpret_cast<const char*>(vp), header + value_len);
  m.value_header.header_size = header;
  m.value_header.type = static_cast<JsonbType>(type);
  m.value_header.length = value_len;
  m.next = m.value.data() + m.value.size();
  return true;
}

// Steps over members from `p` with jsonb_short_member while their keys
// differ from `key`: true with the member that has it in `m`, or false with
// `p` at the first member jsonb_short_member does not read (or at `end`).
inline bool jsonb_find_short_member(const char*& p, const char* end, std::string_view key,
                                    JsonbShortMember& m) noexcept {
  while (p < end && jsonb_short_member(p, end, m)) {
    p = m.next;
    if (json_key_equal(m.key, key)) return true;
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
