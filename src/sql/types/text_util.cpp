/*
 * Decodes UTF-8 and builds validation, lossy conversion and white space trimming on that one
 * decoder, next to ASCII folding and number text. Its callers rely on the reported length being at
 * least 1, even for invalid input, because that is what moves their loops forward. The ASCII folds
 * leave bytes from 0x80 up alone and so keep UTF-8 text intact.
 */
#include "sql/types/text_util.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace viduvurar::sql {

Utf8Char decode_utf8_char(std::string_view text, std::size_t pos) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t avail = text.size() - pos;
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t n;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only begin overlong forms, and F5 and above only code points past U+10FFFF.
  // They fall through to the default result, one invalid byte, as does a stray continuation byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {};
  }
  // An invalid sequence consumes its longest valid prefix (at least one byte).
  std::size_t i = 1;
  for (; i < n; ++i) {
    // Reports the bytes accepted so far and leaves the offending one for the next call: E2 82 41
    // gives an invalid result of length 2, and 41 is then decoded as 'A'.
    if (i >= avail || (s[i] & 0xC0) != 0x80) return {0, static_cast<std::uint8_t>(i), false};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (s[i] & 0x3F);
    // Reject overlong and out-of-range prefixes as early as the second byte.
    if (i == 1 && ((n == 3 && b0 == 0xE0 && s[1] < 0xA0) || (n == 3 && b0 == 0xED && s[1] > 0x9F) ||
                   (n == 4 && b0 == 0xF0 && s[1] < 0x90) || (n == 4 && b0 == 0xF4 && s[1] > 0x8F))) {
      // Only the lead byte is consumed, so the surrogate form ED A0 80 yields three invalid
      // results of one byte each.
      return {0, 1, false};
    }
  }
  if (cp < min) return {0, 1, false};
  return {cp, static_cast<std::uint8_t>(n), true};
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, bytes.data() + i, 8);
      // The mask tests the top bit of all eight bytes at once, so byte order does not matter. On a
      // hit the code below steps singly up to the non-ASCII byte.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8_char(bytes, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

// `bytes` must not view into `out`, whose buffer can move when it grows.
void append_utf8_lossy(std::string& out, std::string_view bytes) {
  // Valid runs are appended whole; ASCII bytes are passed over without a
  // decode.
  out.reserve(out.size() + bytes.size());
  std::size_t i = 0;
  // Start of the bytes not yet appended; everything from here up to `i` has been found valid.
  std::size_t run = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    while (i + 8 <= n) {  // ASCII, eight bytes at a time
      std::uint64_t w;
      std::memcpy(&w, bytes.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8_char(bytes, i);
    // For the bytes 61 FF 62 this appends "a" and U+FFFD and moves `run` to 2; the append after
    // the loop adds "b".
    if (!c.valid) {
      out.append(bytes.substr(run, i - run));
      out += "\xEF\xBF\xBD";
      run = i + c.length;
    }
    i += c.length;
  }
  out.append(bytes.substr(run));
}

bool is_unicode_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // U+200B, the zero width space, lies just past this range and is not White_Space.
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {

// Length of the White_Space character that ends text, or 0.
std::size_t trailing_space_length(std::string_view text) noexcept {
  const std::size_t n = text.size();
  // Three bytes are enough, since no White_Space character is above U+3000 and so none takes four.
  for (std::size_t len = 1; len <= 3 && len <= n; ++len) {
    const unsigned char lead = static_cast<unsigned char>(text[n - len]);
    if ((lead & 0xC0) == 0x80) continue;  // a continuation byte: the character starts earlier
    const Utf8Char c = decode_utf8_char(text, n - len);
    // The length must match exactly. For 20 80 the search steps back to the space, but it decodes
    // to length 1 rather than 2, so the stray byte ends the trimming.
    return (c.valid && c.length == len && is_unicode_white_space(c.code_point)) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trim_unicode_white_space_end(std::string_view text) noexcept {
  while (!text.empty()) {
    const std::size_t len = trailing_space_length(text);
    if (len == 0) break;
    text.remove_suffix(len);
  }
  return text;
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  while (!text.empty()) {
    const Utf8Char c = decode_utf8_char(text, 0);
    // An invalid byte stops the trim and stays in the text.
    if (!c.valid || !is_unicode_white_space(c.code_point)) break;
    text.remove_prefix(c.length);
  }
  return trim_unicode_white_space_end(text);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool append_non_finite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
  } else {
    return false;
  }
  return true;
}

void append_real(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  char buf[400];  // the longest fixed form of a double (about 310 digits) fits
  // Fixed notation keeps exponents out even for huge values. A whole number needs the explicit
  // precision to get its decimal, as in 2.0 or -0.0; 0.1 takes the shortest form.
  const auto r = v == std::trunc(v) ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1)
                                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

std::optional<std::int32_t> read_int32_decimal(std::string_view p) noexcept {
  bool neg = false;
  if (!p.empty() && (p[0] == '+' || p[0] == '-')) {
    neg = p[0] == '-';
    p.remove_prefix(1);
  }
  if (p.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checked at each digit, so `v` cannot overflow 64 bits however long the input is. 2147483648
    // itself must pass here because it is valid after a minus sign; without one, the test after
    // the loop refuses it.
    if (v > 2147483648LL) return std::nullopt;
  }
  v = neg ? -v : v;
  if (v > 2147483647LL) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

}  // namespace viduvurar::sql
