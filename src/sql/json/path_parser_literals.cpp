// The literals of SQL/JSON path text (identifiers, strings, integers in
// four bases, decimals with exponents) and the texts of syntax errors.
#include <fmt/format.h>

#include <limits>
#include <string>

#include "sql/json/path_parser_internal.hpp"

namespace viduvurar::sql::path_parser_detail {

namespace {

// Serves both as a test and as a conversion: -1 means that c is no digit of this base, so `8` is
// refused in base 8 and `f` in base 10.
int digit_value(char c, int base) {
  int v = -1;
  if (is_digit(c)) v = c - '0';
  else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
  return v < base ? v : -1;
}

// Decimal digit string times `base` plus `add` (big-endian digits).
void mul_add(std::string& dec, int base, int add) {
  // Works from the last digit with `add` as the first carry. For "25" times 16 plus 15, 5 * 16 +
  // 15 = 95 writes 5 and carries 9, 2 * 16 + 9 = 41 writes 1 and carries 4, and the leftover carry
  // goes in front: "415".
  int carry = add;
  for (auto it = dec.rbegin(); it != dec.rend(); ++it) {
    int v = (*it - '0') * base + carry;
    *it = static_cast<char>('0' + v % 10);
    carry = v / 10;
  }
  while (carry > 0) {
    dec.insert(dec.begin(), static_cast<char>('0' + carry % 10));
    carry /= 10;
  }
}

// Writes digits scaled by 10^exp10 as a plain decimal with scale max(0, -exp10).
std::string plain_decimal(std::string digits, long long exp10) {
  std::size_t scale = 0;
  if (exp10 >= 0) {
    digits.append(static_cast<std::size_t>(exp10), '0');
  } else {
    scale = static_cast<std::size_t>(-exp10);
    // Padding leaves at least one digit before the point: "5" with exp10 -3 becomes "0005" and
    // then "0.005". Leading zeros of the integer part are stripped below, but trailing fraction
    // zeros stay, as they carry the scale.
    if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
  }
  std::string ip = digits.substr(0, digits.size() - scale);
  std::size_t nz = ip.find_first_not_of('0');
  ip = nz == std::string::npos ? "0" : ip.substr(nz);
  if (scale == 0) return ip;
  return ip + "." + digits.substr(digits.size() - scale);
}

}  // namespace

bool Parser::identifier(std::size_t p, std::string& out, std::size_t& end) {
  std::size_t q = p;
  while (q < t_.size() && is_ident(t_[q])) ++q;
  if (q == p) return fail(p);
  out.assign(t_.substr(p, q - p));
  end = q;
  return true;
}

bool Parser::string_literal(std::size_t p, std::string& out, std::size_t& end) {
  // A missing opening quote is an ordinary failure, so callers may try another form. After the
  // quote, each error is hard: a missing end, a raw control character or an unknown escape.
  if (at(p) != '"') return fail(p);
  out.clear();
  std::size_t q = p + 1;
  for (;;) {
    if (q >= t_.size()) return hard(q);
    char c = t_[q];
    if (c == '"') break;
    // The cast keeps bytes of multi-byte UTF-8 characters, negative where char is signed, from
    // being taken for control characters.
    if (static_cast<unsigned char>(c) < 0x20) return hard(q);
    if (c == '\\') {
      char e = at(q + 1);
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        default: return hard(q);
      }
      q += 2;
      continue;
    }
    out += c;
    ++q;
  }
  end = q + 1;
  return true;
}

// Digits of `base` with single underscores between them; appends the
// digits (underscores dropped) to `out`. Returns the end, or p when none.
std::size_t Parser::digit_run(std::size_t p, int base, std::string* out) const {
  std::size_t q = p;
  if (digit_value(at(q), base) < 0) return p;
  for (;;) {
    if (out) out->push_back(at(q));
    ++q;
    if (digit_value(at(q), base) >= 0) continue;
    // An underscore is taken only with a digit right after it, so `12_` ends after the 2 and
    // `1__2` after the 1.
    if (at(q) == '_' && digit_value(at(q + 1), base) >= 0) {
      ++q;
      continue;
    }
    return q;
  }
}

// An integer literal's value (saturated at UINT64 max through `overflow`).
bool Parser::integer_literal(std::size_t p, std::string& decimal, std::size_t& end) {
  int base = 10;
  std::size_t q = p;
  if (at(p) == '0') {
    char b = lower(at(p + 1));
    base = b == 'b' ? 2 : b == 'o' ? 8 : b == 'x' ? 16 : 10;
    // Without a radix prefix a leading zero is the whole number: `012` reads as 0 and leaves `12`
    // unread.
    if (base == 10) {
      decimal.assign(1, '0');
      end = p + 1;
      return true;
    }
    q = p + 2;
  } else if (!(at(p) >= '1' && at(p) <= '9')) {
    return fail(p);
  }
  std::string digits;
  std::size_t e = digit_run(q, base, &digits);
  if (e == q) return fail(p);
  // Builds the value digit by digit as decimal text of unbounded length: 0x1F goes from "0" to "1"
  // to "31". Callers that need 64 bits pass it through saturate.
  decimal.assign(1, '0');
  for (char c : digits) mul_add(decimal, base, digit_value(c, base));
  std::size_t nz = decimal.find_first_not_of('0');
  decimal = nz == std::string::npos ? "0" : decimal.substr(nz);
  end = e;
  return true;
}

std::int64_t Parser::saturate(const std::string& dec, bool negative) {
  const std::string maxs = negative ? "9223372036854775808" : "9223372036854775807";
  // With no leading zeros in dec, the longer text is the larger number, and at equal length text
  // order is numeric order.
  if (dec.size() > maxs.size() || (dec.size() == maxs.size() && dec > maxs))
    return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  // The magnitude of the smallest value does not fit a positive 64-bit integer, so it must not
  // reach stoll, which would throw.
  if (negative && dec == maxs) return std::numeric_limits<std::int64_t>::min();
  std::int64_t v = std::stoll(dec);
  return negative ? -v : v;
}

bool Parser::number_literal(std::size_t p, std::string& out, std::size_t& end) {
  if (at(p) == '0') {
    char b = lower(at(p + 1));
    if (b == 'b' || b == 'o' || b == 'x') return integer_literal(p, out, end);
  }
  std::string digits;
  std::size_t q = p;
  if (at(p) >= '1' && at(p) <= '9') {
    q = digit_run(p, 10, &digits);
  } else if (at(p) == '0') {
    digits = "0";
    q = p + 1;
  } else if (at(p) != '.') {
    return fail(p);
  }
  long long frac = 0;
  // `.5` needs a digit after the point, but `1.` is a number by itself. The point in `1.type()`
  // therefore belongs to the number, while `1..type()` still has one left for the accessor.
  if (at(q) == '.') {
    if (is_digit(at(q + 1))) {
      std::size_t before = digits.size();
      q = digit_run(q + 1, 10, &digits);
      frac = static_cast<long long>(digits.size() - before);
    } else {
      if (q == p) return fail(p);
      ++q;
    }
  }
  long long exp = 0;
  if (at(q) == 'e' || at(q) == 'E') {
    std::size_t r = q + 1;
    bool neg = false;
    if (at(r) == '+' || at(r) == '-') neg = at(r++) == '-';
    std::string ed;
    std::size_t e = digit_run(r, 10, &ed);
    if (e == r) return fail(p);
    std::size_t nz = ed.find_first_not_of('0');
    ed = nz == std::string::npos ? "0" : ed.substr(nz);
    // Leading zeros are gone by now, so `1e0000002` is accepted. The length limit also keeps stoll
    // within range.
    if (ed.size() > 6) return fail(p);  // beyond the numeric type's exponent range
    exp = std::stoll(ed);
    if (neg) exp = -exp;
    q = e;
  }
  // The digits are held without their point, so the fraction length is taken off the exponent:
  // 1.25e1 is "125" with 1 - 2 = -1, written as 12.5. The bounds below also limit how many zeros
  // plain_decimal may add.
  long long exp10 = exp - frac;
  if (exp10 > 131072 || exp10 < -16383) return fail(p);
  out = plain_decimal(std::move(digits), exp10);
  end = q;
  return true;
}

std::string Parser::near_token(std::size_t p) const {
  while (p > 0 && (static_cast<unsigned char>(t_[p]) & 0xC0) == 0x80) --p;
  // p now stands on the first byte of a character, so the quoted token never begins inside one.
  std::size_t start = p;
  char c = t_[p];
  bool numeric = false;
  // An error at the point of a number quotes the digits before it as well. Only the quoted text
  // widens; error_at still reports its own position.
  if (c == '.' && p > 0 && is_digit(t_[p - 1])) {
    while (start > 0 && (is_digit(t_[start - 1]) || t_[start - 1] == '_')) --start;
    numeric = true;
  }
  if (numeric || is_digit(c)) {
    std::size_t q = start;
    while (q < t_.size()) {
      char d = t_[q];
      // A sign belongs to the token only right after `e` or `E`, so `1e+x` is quoted whole while
      // `5-3` gives `5`.
      if (is_alpha(d) || is_digit(d) || d == '.' || d == '_' ||
          ((d == '+' || d == '-') && q > start && (t_[q - 1] == 'e' || t_[q - 1] == 'E'))) {
        ++q;
        continue;
      }
      break;
    }
    return std::string(t_.substr(start, q - start));
  }
  if (is_ident(c)) {
    std::size_t q = p;
    while (q < t_.size() && is_ident(t_[q])) ++q;
    return std::string(t_.substr(p, q - p));
  }
  std::size_t len = 1;
  unsigned char u = static_cast<unsigned char>(c);
  // The lead byte tells the length of the character; substr shortens it if the text ends early.
  if (u >= 0xF0) len = 4;
  else if (u >= 0xE0) len = 3;
  else if (u >= 0xC0) len = 2;
  return std::string(t_.substr(p, len));
}

PathParseError Parser::error_at(std::size_t p) const {
  if (p >= t_.size()) return {"syntax error at end of jsonpath input", t_.size()};
  return {fmt::format("syntax error at or near \"{}\" of jsonpath input", near_token(p)), p};
}

PathParseError Parser::failure() const {
  // fail_ holds the last failure noted, not the furthest one, because each call of fail overwrites
  // it.
  if (hard_ && !hard_msg_.empty()) return {hard_msg_, fail_};
  return error_at(fail_);
}

}  // namespace viduvurar::sql::path_parser_detail
