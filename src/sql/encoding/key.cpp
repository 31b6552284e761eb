/*
 * Writes values as byte strings that compare like the values, and reads them back.
 * encode_key_value picks a form by type: a variable-length integer, fixed-width big-endian words
 * with adjusted sign bits, or escaped bytes with a terminator; arrays encode their elements
 * recursively and escape the result as one piece. The collated path first normalises text or an
 * interval, then uses the same forms. Decoding mirrors this, and each step reports the bytes it
 * used so that the caller can move to the next piece; encoder and decoder must therefore change
 * together.
 */
#include "sql/encoding/key.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/bytes.hpp"
#include "sql/encoding/key_int_form.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

constexpr std::uint8_t kZeroMarker = kKeyIntZeroMarker;

// The marker carries sign and length, so a longer magnitude sorts further from zero before its
// bytes are compared. 300 is 0x012C and becomes 82 01 2C; -300 becomes 7E FE D3.
void put_int_form(std::int64_t v, ByteBuffer& out) {
  if (v == 0) {
    out.push_back(kZeroMarker);
    return;
  }
  const bool neg = v < 0;
  // Negating in unsigned arithmetic keeps the smallest int64 defined: its magnitude 2^63 has no
  // signed counterpart.
  const std::uint64_t m = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  // Bits in use, rounded up to bytes: 300 has 55 leading zeros, so 9 bits, and (9 + 7) / 8 = 2.
  const int n = (64 - std::countl_zero(m) + 7) / 8;
  out.push_back(static_cast<std::uint8_t>(neg ? kZeroMarker - n : kZeroMarker + n));
  // Complementing a negative value's bytes reverses their order, so the larger magnitude sorts
  // first.
  const std::uint8_t flip = neg ? 0xFF : 0x00;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(m >> (8 * i)) ^ flip);
}

// Content with every 0x00 written as 00 FF, then the 0x00 terminator.
void put_escaped(ByteView content, ByteBuffer& out) {
  // A lone 0x00 can end the content because what follows it in a key is the end or another tag, at
  // most 15, and never 0xFF. This also sorts "a" before "a" plus NUL: after 61 00 comes a small
  // tag or nothing in one, and FF in the other.
  if (content.empty() || !std::memchr(content.data(), 0, content.size())) {  // the common case: no NUL inside
    out.insert(out.end(), content.begin(), content.end());
    out.push_back(0x00);
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + 2 * content.size() + 1);  // the worst case: every byte a NUL
  std::uint8_t* w = out.data() + at;
  for (const std::uint8_t b : content) {
    *w++ = b;
    if (b == 0) *w++ = 0xFF;
  }
  *w++ = 0x00;
  // Cuts off the unused part of the worst-case space.
  out.resize(static_cast<std::size_t>(w - out.data()));
}

void put_u64_be(std::uint64_t v, ByteBuffer& out) {
  std::uint8_t b[8];
  store_be(b, v);
  out.insert(out.end(), b, b + 8);
}

void put_u32_be(std::uint32_t v, ByteBuffer& out) {
  std::uint8_t b[4];
  store_be(b, v);
  out.insert(out.end(), b, b + 4);
}

// Flipping the sign bit makes signed fields compare as unsigned bytes: -1 is stored as 7FFFFFFF
// and 0 as 80000000. The fields have fixed widths, so no terminator is needed.
void encode_interval(Interval iv, ByteBuffer& out) {
  out.push_back(static_cast<std::uint8_t>(KeyTag::Interval));
  put_u32_be(static_cast<std::uint32_t>(iv.months) ^ 0x80000000u, out);
  put_u32_be(static_cast<std::uint32_t>(iv.days) ^ 0x80000000u, out);
  put_u64_be(static_cast<std::uint64_t>(iv.micros) ^ 0x8000000000000000ull, out);
}

SqlError key_error(const char* text) { return SqlError::invalid_value(text); }

}  // namespace

bool keys_sort_as_values(ValueTag t) noexcept {
  return t != ValueTag::Real && t != ValueTag::Interval && t != ValueTag::Array && t != ValueTag::Vector;
}

bool key_part_is_nan(ByteView part) noexcept {
  if (part.size() < 9 || part[0] != static_cast<std::uint8_t>(KeyTag::Real)) return false;
  // The stored forms of +infinity and -infinity; NaNs lie beyond them.
  constexpr std::uint64_t kPlusInfinity = 0xFFF0000000000000ull;
  // Both limits are the IEEE bits after the REAL transform in encode_key_value: +infinity 7FF0...
  // has its sign bit flipped to FFF0..., and -infinity FFF0... is complemented to 000FFF.... A
  // change to that transform must change these too.
  constexpr std::uint64_t kMinusInfinity = 0x000FFFFFFFFFFFFFull;
  const std::uint64_t b = load_be<std::uint64_t>(part.data() + 1);
  return b > kPlusInfinity || b < kMinusInfinity;
}

void encode_key_int(KeyTag tag, std::int64_t v, ByteBuffer& out) {
  // Room for the longest form (tag, length marker, eight bytes) at once,
  // instead of three growths of an empty buffer; doubling still where the
  // buffer holds a longer key.
  constexpr std::size_t kLongest = 10;
  if (out.capacity() - out.size() < kLongest) out.reserve(std::max(out.size() + kLongest, 2 * out.capacity()));
  out.push_back(static_cast<std::uint8_t>(tag));
  put_int_form(v, out);
}

void encode_key_bytes(KeyTag tag, ByteView bytes, ByteBuffer& out) {
  out.push_back(static_cast<std::uint8_t>(tag));
  put_escaped(bytes, out);
}

void encode_key_value(const Value& v, ByteBuffer& out) {
  const KeyTag tag = key_tag_of(v.tag());
  switch (v.tag()) {
    case ValueTag::Null: out.push_back(0); return;
    case ValueTag::Integer:
    case ValueTag::Time:
    case ValueTag::Date:
    case ValueTag::Timestamp: encode_key_int(tag, v.i64_unchecked(), out); return;
    case ValueTag::Boolean:
      out.push_back(static_cast<std::uint8_t>(KeyTag::Boolean));
      out.push_back(v.as_bool() ? 1 : 0);
      return;
    case ValueTag::Real: {
      std::uint64_t b = std::bit_cast<std::uint64_t>(v.real_unchecked());
      // Positive numbers get the top bit set and so sort above negatives, whose bits are all
      // inverted to put larger magnitudes first. 1.0 goes from 3FF0... to BFF0..., -1.0 from
      // BFF0... to 400FFF....
      b = (b & 0x8000000000000000ull) ? ~b : (b ^ 0x8000000000000000ull);
      out.push_back(static_cast<std::uint8_t>(KeyTag::Real));
      put_u64_be(b, out);
      return;
    }
    case ValueTag::Interval: encode_interval(v.interval_unchecked(), out); return;
    case ValueTag::Array: {
      // Elements go to a buffer of their own because their terminators must be escaped again, or
      // the first would end the array. An array holding the text "a" has the inner bytes 02 61 00
      // and the key 0E 02 61 00 FF 00.
      ByteBuffer elements;
      for (const Value& e : v.as_array()) encode_key_value(e, elements);
      encode_key_bytes(KeyTag::Array, elements, out);
      return;
    }
    case ValueTag::Vector: {
      const auto f = v.as_vector();
      // Two bytes of count, then four per float, so three floats give 14 bytes before escaping.
      // The decoder checks the size against that count.
      ByteBuffer content(2 + 4 * f.size());
      store_le16(content.data(), static_cast<std::uint16_t>(f.size()));
      for (std::size_t i = 0; i < f.size(); ++i) {
        store_le32(content.data() + 2 + 4 * i, std::bit_cast<std::uint32_t>(f[i]));
      }
      encode_key_bytes(KeyTag::Vector, content, out);
      return;
    }
    default:  // the byte kinds
      encode_key_bytes(tag, as_bytes_of(v.bytes_unchecked()), out);
      return;
  }
}

ByteBuffer encode_key_value_new(std::span<const Value> values) {
  ByteBuffer out;
  for (const Value& v : values) encode_key_value(v, out);
  return out;
}

std::string_view collation_normalize_text(Collation collation, std::string_view text, std::string& storage) {
  switch (collation) {
    // The result views storage here and the input text in the other cases, so the caller must keep
    // both alive while using it.
    case Collation::NoCase: storage = ascii_lower(text); return storage;
    case Collation::Rtrim:
      while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
      return text;
    case Collation::Binary:
    case Collation::IntervalLength: break;
  }
  return text;
}

Value collate_key_value(Value v, Collation collation) {
  if (v.tag() == ValueTag::Text && (collation == Collation::NoCase || collation == Collation::Rtrim)) {
    std::string storage;
    const std::string_view normal = collation_normalize_text(collation, v.as_text(), storage);
    // Rtrim only removes bytes, so an equal size proves the text unchanged and v can go back as it
    // is. Under NoCase the size proves nothing.
    if (normal.size() == v.as_text().size() && collation == Collation::Rtrim) return v;
    return Value::text(normal);
  }
  if (v.tag() == ValueTag::Interval && collation == Collation::IntervalLength) {
    return Value::interval(interval_normal_form(v.as_interval()));
  }
  return v;
}

void encode_key_value_collated(const Value& v, Collation collation, ByteBuffer& out) {
  if (v.tag() == ValueTag::Text) {
    std::string storage;
    encode_key_bytes(KeyTag::Text, as_bytes_of(collation_normalize_text(collation, v.as_text(), storage)),
                     out);
  } else if (v.tag() == ValueTag::Interval && collation == Collation::IntervalLength) {
    encode_interval(interval_normal_form(v.as_interval()), out);
  } else {
    encode_key_value(v, out);
  }
}

Interval interval_normal_form(Interval iv) noexcept {
  using i128 = __int128;
  constexpr i128 D = kMicrosPerDay;
  constexpr i128 kI64Max = std::numeric_limits<std::int64_t>::max();
  // The total needs 128 bits: 2^31 months alone come to about 5.6e21 microseconds, far beyond the
  // int64 limit of about 9.2e18.
  const i128 t = static_cast<i128>(iv.months) * 30 * D + static_cast<i128>(iv.days) * D + iv.micros;
  // A length that fits goes wholly into micros, so one month and 30 days both become 30 days of
  // microseconds and give equal keys.
  if (t >= std::numeric_limits<std::int64_t>::min() && t <= kI64Max) {
    return Interval{0, 0, static_cast<std::int64_t>(t)};
  }
  // Floor division: q whole days and a remainder 0 <= r < D.
  i128 q = t / D;
  i128 r = t - q * D;
  // C++ division truncates toward zero, so a negative total can leave a negative remainder; moving
  // one day across makes it 0 or more.
  if (r < 0) {
    q -= 1;
    r += D;
  }
  // As many whole days in micros as the 64-bit range allows, on T's side.
  const i128 keep = t > 0 ? (kI64Max - r) / D : -((kI64Max + 1 + r) / D);
  const i128 micros = r + keep * D;
  const i128 rest = q - keep;
  i128 months = rest / 30;
  // Rounding down leaves days in 0 to 29 unless the clamp below acts. A rest of -1 becomes month
  // -1 and day 29, which sorts before every length with zero months, as it must.
  if (rest % 30 != 0 && rest < 0) months -= 1;  // floor
  // Days of the input can push months past 32 bits; the clamp leaves that surplus in days, where
  // it still fits.
  months = std::clamp<i128>(months, std::numeric_limits<std::int32_t>::min(),
                            std::numeric_limits<std::int32_t>::max());
  const i128 days = rest - 30 * months;
  return Interval{static_cast<std::int32_t>(months), static_cast<std::int32_t>(days),
                  static_cast<std::int64_t>(micros)};
}

Result<Decoded<std::int64_t>, SqlError> decode_key_int(ByteView bytes) {
  std::int64_t value = 0;
  std::size_t used = 0;
  if (const char* why = read_key_int_form(bytes, value, used)) return Err{key_error(why)};
  return Decoded<std::int64_t>{value, used};
}

std::size_t key_int_form_length(ByteView bytes) noexcept {
  std::int64_t value = 0;
  std::size_t used = 0;
  // Even zero uses one byte, its marker, so 0 is free to mean failure.
  return read_key_int_form(bytes, value, used) ? 0 : used;
}

Result<Decoded<std::string_view>, SqlError> decode_escaped_bytes(ByteView bytes, std::string& scratch) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  const auto* zero = n ? static_cast<const std::uint8_t*>(std::memchr(p, 0, n)) : nullptr;
  if (!zero) return Err{key_error("unterminated null-escaped string")};
  std::size_t i = static_cast<std::size_t>(zero - p);
  // The first NUL is the terminator unless 0xFF follows it.
  if (i + 1 >= n || p[i + 1] != 0xFF) {  // no escaped NUL: the content is a view of the input
    return Decoded<std::string_view>{std::string_view(reinterpret_cast<const char*>(p), i), i + 1};
  }
  // Everything before the first NUL is copied at once and the loop goes on from there. 61 00 FF 62
  // 00 yields a, NUL, b with 5 bytes used. The returned view then points into scratch, which must
  // outlive it.
  scratch.assign(reinterpret_cast<const char*>(p), i);
  scratch.reserve(n);
  while (i < n) {
    const std::uint8_t b = p[i];
    if (b != 0) {
      scratch.push_back(static_cast<char>(b));
      ++i;
    } else if (i + 1 < n && p[i + 1] == 0xFF) {
      scratch.push_back('\0');
      i += 2;
    } else {
      return Decoded<std::string_view>{scratch, i + 1};
    }
  }
  // Reached when the bytes run out after an escaped NUL, as in 61 00 FF.
  return Err{key_error("unterminated null-escaped string")};
}

namespace {

Result<Decoded<Value>, SqlError> decode_key_value_at(ByteView key, int depth) {
  if (key.empty()) return Err{key_error("empty key data")};
  const std::uint8_t tag = key[0];
  const ByteView rest = key.subspan(1);
  // Local to each recursion level: an array's inner view may point into it while deeper calls fill
  // their own.
  std::string scratch;
  switch (static_cast<KeyTag>(tag)) {
    case KeyTag::Null: return Decoded<Value>{Value(), 1};
    case KeyTag::Blob:
    case KeyTag::Text:
    case KeyTag::Json:
    case KeyTag::Jsonb:
    case KeyTag::TsVector:
    case KeyTag::TsQuery: {
      const auto content = VIDU_TRY(decode_escaped_bytes(rest, scratch));
      if (tag == static_cast<std::uint8_t>(KeyTag::Text) && !is_valid_utf8(content.value)) {
        return Err{key_error("invalid UTF-8 in key")};
      }
      if (tag == static_cast<std::uint8_t>(KeyTag::Json) && !is_valid_utf8(content.value)) {
        return Err{key_error("invalid UTF-8 in JSON key")};
      }
      return Decoded<Value>{Value::bytes(value_tag_of(static_cast<KeyTag>(tag)), content.value),
                            1 + content.used};
    }
    case KeyTag::Boolean:
      if (rest.empty()) return Err{key_error("truncated boolean")};
      return Decoded<Value>{Value::boolean(rest[0] != 0), 2};
    case KeyTag::Integer:
    case KeyTag::Time:
    case KeyTag::Date:
    case KeyTag::Timestamp: {
      std::int64_t n = 0;
      std::size_t used = 0;
      if (const char* why = read_key_int_form(rest, n, used)) return Err{key_error(why)};
      switch (static_cast<KeyTag>(tag)) {
        case KeyTag::Integer: return Decoded<Value>{Value::integer(n), 1 + used};
        case KeyTag::Time: return Decoded<Value>{Value::time(n), 1 + used};
        case KeyTag::Timestamp: return Decoded<Value>{Value::timestamp(n), 1 + used};
        default:
          // The integer form can carry 64 bits, so n is clamped before the cast narrows it to 32.
          return Decoded<Value>{Value::date(static_cast<std::int32_t>(
                                    std::clamp<std::int64_t>(n, kDateNegInfinity, kDatePosInfinity))),
                                1 + used};
      }
    }
    case KeyTag::Real: {
      if (rest.size() < 8) return Err{key_error("truncated real")};
      std::uint64_t b = load_be<std::uint64_t>(rest.data());
      // Undoes the encoder's step: a set top bit marks a number stored with its sign clear, and
      // anything else was complemented.
      b = (b & 0x8000000000000000ull) ? (b & ~0x8000000000000000ull) : ~b;
      return Decoded<Value>{Value::real(std::bit_cast<double>(b)), 9};
    }
    case KeyTag::Interval: {
      if (rest.size() < 16) return Err{key_error("truncated interval")};
      const Interval iv{
          static_cast<std::int32_t>(load_be<std::uint32_t>(rest.data()) ^ 0x80000000u),
          static_cast<std::int32_t>(load_be<std::uint32_t>(rest.data() + 4) ^ 0x80000000u),
          static_cast<std::int64_t>(load_be<std::uint64_t>(rest.data() + 8) ^ 0x8000000000000000ull)};
      return Decoded<Value>{Value::interval(iv), 17};
    }
    case KeyTag::Array: {
      // The outermost array has depth 0, so 256 levels decode and the 257th is refused.
      if (depth >= kMaxArrayNesting) return Err{key_error("array nesting too deep")};
      const auto content = VIDU_TRY(decode_escaped_bytes(rest, scratch));
      std::vector<Value> elements;
      ByteView inner = as_bytes_of(content.value);
      while (!inner.empty()) {
        auto e = VIDU_TRY(decode_key_value_at(inner, depth + 1));
        // Each decoded element uses at least its tag byte, so the loop ends; an error in one
        // element fails the whole array.
        inner = inner.subspan(e.used);
        elements.push_back(std::move(e.value));
      }
      // Counts the escaped bytes and terminator consumed from the key, not the shorter unescaped
      // content.
      return Decoded<Value>{Value::array(std::move(elements)), 1 + content.used};
    }
    case KeyTag::Vector: {
      const auto content = VIDU_TRY(decode_escaped_bytes(rest, scratch));
      const std::string_view c = content.value;
      if (c.size() < 2) return Err{key_error("truncated vector key")};
      const std::size_t count = load_le16(c.data());
      // Demanding the exact size keeps the loop below inside the content.
      if (c.size() != 2 + 4 * count) return Err{key_error("truncated vector key")};
      float* out = nullptr;
      Value v = Value::vector_uninit(count, &out);
      for (std::size_t i = 0; i < count; ++i) out[i] = std::bit_cast<float>(load_le32(c.data() + 2 + 4 * i));
      return Decoded<Value>{std::move(v), 1 + content.used};
    }
  }
  return Err{SqlError::invalid_value(fmt::format("unknown key tag: {:#x}", tag))};
}

}  // namespace

Result<Decoded<Value>, SqlError> decode_key_value(ByteView key) { return decode_key_value_at(key, 0); }

Result<std::vector<Value>, SqlError> decode_key_values(ByteView key, std::size_t n) {
  std::vector<Value> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A key with fewer than n values fails here with "empty key data" and gives no partial result.
    auto d = VIDU_TRY(decode_key_value(key));
    key = key.subspan(d.used);
    out.push_back(std::move(d.value));
  }
  return out;
}

}  // namespace viduvurar::sql
