/*
 * Does exact decimal arithmetic for SQL/JSON path numbers in two representations. The general one
 * pairs an arbitrary-precision integer with a scale, so 12.34 is 1234 at scale 2; text is parsed
 * into it, operands are brought to a common scale, the work is done on integers, and results
 * beyond the digit limits come back as Overflow. The small one does the same in 128-bit integers
 * for operands of up to 18 digits, and its constructors return nullopt for whatever does not fit.
 * Separate readers turn text into machine integers and doubles. No state is kept between calls.
 */
#include "sql/json/path_numeric.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace viduvurar::sql {

namespace {

mpz_class pow10(unsigned long e) {
  mpz_class r;
  mpz_ui_pow_ui(r.get_mpz_t(), 10, e);
  return r;
}

// Multiplies the digits up to a larger scale: 1.5 (15, scale 1) at scale 3 becomes 1500. Callers
// must pass a scale no lower than n.scale, since a lower one would only relabel the same digits
// and change the value.
PathNumeric rescaled(const PathNumeric& n, std::int32_t scale) {
  PathNumeric r{n.value, scale};
  if (scale > n.scale) r.value *= pow10(static_cast<unsigned long>(scale - n.scale));
  return r;
}

// Rounds half away from zero to `scale` (lower than n.scale).
PathNumeric round_to(const PathNumeric& n, std::int32_t scale) {
  // The exponent below is unsigned, so a scale that is not lower has to leave here before the
  // subtraction.
  if (scale >= n.scale) return rescaled(n, scale);
  mpz_class div = pow10(static_cast<unsigned long>(n.scale - scale));
  mpz_class mag = abs(n.value);
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), mag.get_mpz_t(), div.get_mpz_t());
  // Comparing twice the remainder with the divisor avoids fractions, and working on the magnitude
  // rounds both signs alike: -1.25 to scale 1 gives 125 / 10 = 12 remainder 5, then 13, then -1.3.
  if (2 * r >= div) ++q;
  return PathNumeric{n.value < 0 ? mpz_class(-q) : q, scale};
}

// Counts the digits left of the decimal point: 123.45 has 5 digits at scale 2, so 3, and 0.05 has
// 1 digit at scale 2, so 0. Zero returns early because mpz_sizeinbase reports one digit for it.
std::size_t integer_digits(const PathNumeric& n) {
  mpz_class mag = abs(n.value);
  if (mag == 0) return 0;
  std::size_t d = mpz_sizeinbase(mag.get_mpz_t(), 10);
  // mpz_sizeinbase may overstate by one.
  if (mag < pow10(d - 1)) --d;
  return d > static_cast<std::size_t>(n.scale) ? d - static_cast<std::size_t>(n.scale) : 0;
}

// The common exit of the arithmetic functions: a result with too many fraction or integer digits
// becomes Overflow. Rounding to a permitted scale is up to the caller and must come first, as in
// path_numeric_mul.
Result<PathNumeric, NumericFailure> checked(PathNumeric n) {
  if (n.scale > kPathMaxScale || integer_digits(n) > static_cast<std::size_t>(kPathMaxIntegerDigits))
    return Err{NumericFailure::Overflow};
  return n;
}

// Index of the 4-digit group holding the leading digit, and that group's value.
void leading_group(const PathNumeric& n, long& group, long& value) {
  mpz_class mag = abs(n.value);
  long digits = static_cast<long>(mpz_sizeinbase(mag.get_mpz_t(), 10));
  if (mag < pow10(static_cast<unsigned long>(digits - 1))) --digits;
  long lead = digits - 1 - n.scale;  // decimal position of the leading digit
  // Floors the division by 4 for negative positions too, where plain division would truncate
  // toward zero. For 0.05 the leading digit is at position -2, so the group is -1; shift is then
  // -4 + 2 = -2 and the group value is 5 * 100 = 500, the digits 0500 after the point.
  group = lead >= 0 ? lead / 4 : -((-lead + 3) / 4);
  long shift = 4 * group + n.scale;  // digits to drop from mag
  mpz_class g = shift >= 0 ? mpz_class(mag / pow10(static_cast<unsigned long>(shift)))
                           : mpz_class(mag * pow10(static_cast<unsigned long>(-shift)));
  value = g.get_si();
}

}  // namespace

namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim_ascii_space(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Returns -1 for a character that is no digit in this base; the placeholder 99 is above every base
// that radix_of returns.
int digit_of(char c, int base) {
  int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
  return v < base ? v : -1;
}

// Expects the sign to be stripped already. Setting bit 0x20 folds the prefix letter to lower case,
// so 0X and 0x are alike. A leading zero without such a letter stays decimal: 010 is ten.
int radix_of(std::string_view t) {
  if (t.size() < 2 || t[0] != '0') return 10;
  const char b = static_cast<char>(t[1] | 0x20);
  return b == 'x' ? 16 : b == 'o' ? 8 : b == 'b' ? 2 : 10;
}

// A run of decimal digits with single underscores between digits, from `i`;
// appends the digits and returns where the run ends.
std::size_t decimal_run(std::string_view t, std::size_t i, std::string& out) {
  const std::size_t start = i;
  while (i < t.size()) {
    if (t[i] >= '0' && t[i] <= '9') {
      out += t[i++];
    } else if (t[i] == '_' && i > start && i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '9') {
      ++i;
    } else {
      break;
    }
  }
  return i;
}

}  // namespace

// Reads an optional sign and then either a prefixed integer or a decimal with optional fraction
// and exponent. Syntax errors and values beyond the limits both give nullopt, so a caller cannot
// tell them apart.
std::optional<PathNumeric> parse_numeric(std::string_view text) {
  std::string_view t = trim_ascii_space(text);
  if (t.empty()) return std::nullopt;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  PathNumeric n;
  if (const int base = radix_of(t); base != 10) {
    std::string digits;
    for (std::size_t i = 2; i < t.size(); ++i) {
      // An underscore is skipped only when a digit of the base follows, which rejects doubled and
      // trailing ones. The scan starts right behind the prefix, so 0x_ff is accepted, unlike a
      // leading underscore in decimal_run.
      if (t[i] == '_' && i + 1 < t.size() && digit_of(t[i + 1], base) >= 0) continue;
      if (digit_of(t[i], base) < 0) return std::nullopt;
      digits += t[i];
    }
    if (digits.empty()) return std::nullopt;
    n.value.set_str(digits, base);
    if (integer_digits(n) > static_cast<std::size_t>(kPathMaxIntegerDigits)) return std::nullopt;
    if (neg) n.value = -n.value;
    return n;
  }
  std::string int_run, frac_run;
  std::size_t i = decimal_run(t, 0, int_run);
  if (i < t.size() && t[i] == '.') i = decimal_run(t, i + 1, frac_run);
  if (int_run.empty() && frac_run.empty()) return std::nullopt;
  long long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) eneg = t[i++] == '-';
    std::string ed;
    i = decimal_run(t, i, ed);
    if (ed.empty()) return std::nullopt;
    const std::size_t nz = ed.find_first_not_of('0');
    // Leading zeros go first so that a padded exponent such as 1e00000000000005 is not refused for
    // its length. With at most 10 digits left, std::stoll cannot overflow.
    ed = nz == std::string::npos ? "0" : ed.substr(nz);
    if (ed.size() > 10) return std::nullopt;
    exp = std::stoll(ed);
    if (exp >= 1073741824) return std::nullopt;
    if (eneg) exp = -exp;
  }
  // decimal_run stops at the first character it cannot use, so a stray or misplaced one, such as
  // the second underscore of 1__0, shows up here as unread text.
  if (i != t.size()) return std::nullopt;
  // The fraction digits left once the exponent is applied; negative means zeros to append. For
  // 1.5e3 it is 1 - 3 = -2, so the coefficient 15 is multiplied by 100 and the scale is 0.
  const long long f = static_cast<long long>(frac_run.size()) - exp;
  if (f > kPathMaxScale) return std::nullopt;
  const std::string coef = int_run + frac_run;
  const std::size_t nz = coef.find_first_not_of('0');
  n.scale = static_cast<std::int32_t>(std::max<long long>(f, 0));
  if (nz == std::string::npos) return n;  // zero, unsigned, with its scale
  // The number of integer digits, worked out from lengths alone: 1.5e3 gives 1 + 3 - 0 = 4, and
  // 0.001 gives 1 + 0 - 3 = -2. It must be tested before the multiplication below, because it
  // bounds the power of ten built there.
  const long long weight = static_cast<long long>(int_run.size()) + exp - static_cast<long long>(nz);
  if (weight > kPathMaxIntegerDigits) return std::nullopt;
  n.value.set_str(coef.substr(nz), 10);
  if (f < 0) n.value *= pow10(static_cast<unsigned long>(-f));
  if (neg) n.value = -n.value;
  return n;
}

// Writes exactly fraction_digits digits after the point, padding with zeros or cutting off without
// rounding; a caller that wants rounding rounds first, as numeric_to_i64 does. A negative count is
// taken as 0.
std::string render_numeric(const PathNumeric& n, std::int32_t fraction_digits) {
  const std::int32_t s = std::max(fraction_digits, 0);
  mpz_class mag = abs(n.value);
  if (s < n.scale) {
    mpz_tdiv_q(mag.get_mpz_t(), mag.get_mpz_t(), pow10(static_cast<unsigned long>(n.scale - s)).get_mpz_t());
  } else if (s > n.scale) {
    mag *= pow10(static_cast<unsigned long>(s - n.scale));
  }
  std::string digits = mag.get_str(10);
  const std::size_t us = static_cast<std::size_t>(s);
  // Pads so that at least one digit stands before the point: 5 at scale 3 becomes 0005 and prints
  // as 0.005.
  if (digits.size() <= us) digits.insert(0, us + 1 - digits.size(), '0');
  // The sign is tested against the cut magnitude, so -0.04 written with one digit is 0.0 and not
  // -0.0.
  std::string out = n.value < 0 && mag != 0 ? "-" : "";
  out.append(digits, 0, digits.size() - us);
  if (us > 0) {
    out.push_back('.');
    out.append(digits, digits.size() - us, us);
  }
  return out;
}

// Accumulates the magnitude unsigned and keeps the sign apart, with a limit per sign because two's
// complement types reach one further below zero. Out of range is reported through overflow, while
// nullopt means the text is not an integer.
std::optional<IntegerText> read_integer_text(std::string_view text, std::uint64_t positive_limit,
                                             std::uint64_t negative_limit) {
  std::string_view t = trim_ascii_space(text);
  IntegerText r;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    r.negative = t[0] == '-';
    t.remove_prefix(1);
  }
  const int base = radix_of(t);
  if (base != 10) t.remove_prefix(2);
  const std::uint64_t limit = r.negative ? negative_limit : positive_limit;
  bool any = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_' && i + 1 < t.size() && digit_of(t[i + 1], base) >= 0) continue;
    const int d = digit_of(t[i], base);
    if (d < 0) return std::nullopt;
    any = true;
    // After an overflow the magnitude stays at the limit, but the scan goes on so that a bad
    // character later in the text still gives nullopt. With limit 255, 300 passes 3 and 30, then
    // stops at 255 with overflow set.
    if (r.overflow) continue;
    std::uint64_t next = 0;
    if (__builtin_mul_overflow(r.magnitude, static_cast<std::uint64_t>(base), &next) ||
        __builtin_add_overflow(next, static_cast<std::uint64_t>(d), &next) || next > limit) {
      r.magnitude = limit;
      r.overflow = true;
      continue;
    }
    r.magnitude = next;
  }
  if (!any) return std::nullopt;
  return r;
}

std::optional<std::int64_t> numeric_to_i64(std::string_view text) {
  auto n = parse_numeric(text);
  if (!n) return std::nullopt;
  // Rounds half away from zero before the range check, so 2.5 gives 3 and -2.5 gives -3. The plain
  // digits are then read back by read_integer_text, which applies the 64-bit limits.
  const std::string whole = render_numeric(path_numeric_round(*n, 0), 0);
  auto r = read_integer_text(whole, 9223372036854775807ULL, 9223372036854775808ULL);
  if (!r || r->overflow) return std::nullopt;
  // Negating in unsigned arithmetic also covers magnitude 2^63, which has no positive int64
  // counterpart.
  return r->negative ? static_cast<std::int64_t>(0 - r->magnitude) : static_cast<std::int64_t>(r->magnitude);
}

std::optional<double> numeric_to_double(std::string_view text) {
  std::string_view v = trim_ascii_space(text);
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  // from_chars accepts a minus sign itself, so a second sign has to be refused here or --1 would
  // be read as a number.
  if (v.empty() || v[0] == '+' || v[0] == '-') return std::nullopt;
  double d = 0;
  auto r = std::from_chars(v.data(), v.data() + v.size(), d, std::chars_format::general);
  std::string_view mantissa = v;
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) {
    // The general format stops at the x of a hexadecimal number, so an incomplete or failed read
    // is retried as hex without the prefix. The size test also guarantees that hex[0] exists.
    if (v.size() < 3 || v[0] != '0' || (v[1] != 'x' && v[1] != 'X')) return std::nullopt;
    const std::string_view hex = v.substr(2);
    if (hex[0] == '+' || hex[0] == '-') return std::nullopt;
    r = std::from_chars(hex.data(), hex.data() + hex.size(), d, std::chars_format::hex);
    if (r.ec != std::errc() || r.ptr != hex.data() + hex.size()) return std::nullopt;
    mantissa = hex.substr(0, hex.find_first_of("pP"));
  } else {
    mantissa = v.substr(0, v.find_first_of("eE"));
  }
  // from_chars also reads inf and nan, which are refused here.
  if (!std::isfinite(d)) return std::nullopt;
  // A zero result from a mantissa with a nonzero digit is an underflow, not a zero. The exponent
  // was cut off above so that 0e5 is not mistaken for one.
  if (d == 0 && mantissa.find_first_of("123456789abcdefABCDEF") != std::string_view::npos) return std::nullopt;
  return neg ? -d : d;
}

int compare_path_numeric(const PathNumeric& a, const PathNumeric& b) {
  std::int32_t s = std::max(a.scale, b.scale);
  int c = cmp(rescaled(a, s).value, rescaled(b, s).value);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

Result<PathNumeric, NumericFailure> path_numeric_add(const PathNumeric& a, const PathNumeric& b) {
  std::int32_t s = std::max(a.scale, b.scale);
  return checked(PathNumeric{rescaled(a, s).value + rescaled(b, s).value, s});
}

Result<PathNumeric, NumericFailure> path_numeric_sub(const PathNumeric& a, const PathNumeric& b) {
  std::int32_t s = std::max(a.scale, b.scale);
  return checked(PathNumeric{rescaled(a, s).value - rescaled(b, s).value, s});
}

// The exact product has the sum of both scales; it is rounded only if that exceeds the maximum
// scale, before the digit check.
Result<PathNumeric, NumericFailure> path_numeric_mul(const PathNumeric& a, const PathNumeric& b) {
  PathNumeric r{a.value * b.value, a.scale + b.scale};
  if (r.scale > kPathMaxScale) r = round_to(r, kPathMaxScale);
  return checked(std::move(r));
}

Result<PathNumeric, NumericFailure> path_numeric_div(const PathNumeric& a, const PathNumeric& b) {
  if (b.value == 0) return Err{NumericFailure::DivisionByZero};
  std::int32_t rscale = std::max(a.scale, b.scale);
  {
    // A zero dividend has no leading digit: it counts as group 0 holding 0, as
    // PostgreSQL's numeric division takes it (0 / 4 has scale 20).
    long w1 = 0, f1 = 0, w2 = 0, f2 = 0;
    if (a.value != 0) leading_group(a, w1, f1);
    leading_group(b, w2, f2);
    // Estimates the group position of the quotient's leading digits, one lower if the dividend's
    // leading group does not exceed the divisor's. Each lower group adds four fraction digits: 10
    // / 2 gets scale 16, 1 / 3 gets 20 and 100000 / 3 gets 12.
    long q = w1 - w2 - (f1 <= f2 ? 1 : 0);
    long s = 16 - 4 * q;
    rscale = static_cast<std::int32_t>(std::max<long>(s, rscale));
  }
  rscale = std::clamp<std::int32_t>(rscale, 0, kPathMaxScale);
  // |a| / |b| * 10^rscale = ma * 10^(sb - sa + rscale) / mb
  long e = static_cast<long>(b.scale) - a.scale + rscale;
  mpz_class num = abs(a.value), den = abs(b.value);
  if (e >= 0) num *= pow10(static_cast<unsigned long>(e));
  else den *= pow10(static_cast<unsigned long>(-e));
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), num.get_mpz_t(), den.get_mpz_t());
  // Rounds the magnitude half up before the sign is restored, which is half away from zero: 2 / 3
  // ends in 67 at scale 20.
  if (2 * r >= den) ++q;
  if ((a.value < 0) != (b.value < 0)) q = -q;
  return checked(PathNumeric{q, rscale});
}

Result<PathNumeric, NumericFailure> path_numeric_mod(const PathNumeric& a, const PathNumeric& b) {
  if (b.value == 0) return Err{NumericFailure::DivisionByZero};
  std::int32_t s = std::max(a.scale, b.scale);
  mpz_class x = rescaled(a, s).value, y = rescaled(b, s).value, r;
  // Truncated division gives the remainder the sign of the dividend: -7 mod 3 is -1. At the common
  // scale 5.5 mod 2 is 55 mod 20 = 15, that is 1.5.
  mpz_tdiv_r(r.get_mpz_t(), x.get_mpz_t(), y.get_mpz_t());
  return checked(PathNumeric{r, s});
}

// A negative scale rounds left of the point: 1250 at -2 is seen as 12.50, rounds to 13 and is
// multiplied back to 1300, with scale 0.
PathNumeric path_numeric_round(const PathNumeric& n, std::int32_t scale) {
  if (scale >= 0) return scale >= n.scale ? rescaled(n, scale) : round_to(n, scale);
  // Round to scale 0 after shifting the point left by -scale digits.
  PathNumeric shifted{n.value, n.scale - scale};
  PathNumeric r = round_to(shifted, 0);
  r.value *= pow10(static_cast<unsigned long>(-scale));
  return r;
}

PathNumeric path_numeric_floor(const PathNumeric& n) {
  if (n.scale == 0) return n;
  mpz_class q;
  // Divides toward minus infinity, so -1.5 gives -2; the ceiling below divides the other way and
  // gives -1.
  mpz_fdiv_q(q.get_mpz_t(), n.value.get_mpz_t(), pow10(static_cast<unsigned long>(n.scale)).get_mpz_t());
  return PathNumeric{q, 0};
}

PathNumeric path_numeric_ceil(const PathNumeric& n) {
  if (n.scale == 0) return n;
  mpz_class q;
  mpz_cdiv_q(q.get_mpz_t(), n.value.get_mpz_t(), pow10(static_cast<unsigned long>(n.scale)).get_mpz_t());
  return PathNumeric{q, 0};
}

std::size_t path_numeric_integer_digits(const PathNumeric& n) { return integer_digits(n); }

// Drops the fraction toward zero, so -1.9 gives -1. The range test comes after the cut, and a
// whole part that does not fit gives nullopt.
std::optional<std::int64_t> path_numeric_trunc_i64(const PathNumeric& n) {
  mpz_class q = n.value;
  if (n.scale > 0) mpz_tdiv_q(q.get_mpz_t(), n.value.get_mpz_t(), pow10(static_cast<unsigned long>(n.scale)).get_mpz_t());
  if (!q.fits_slong_p()) return std::nullopt;
  return static_cast<std::int64_t>(q.get_si());
}

namespace {

__extension__ typedef __int128 Int128;

constexpr std::int64_t kPow10[19] = {1,
                                     10,
                                     100,
                                     1000,
                                     10000,
                                     100000,
                                     1000000,
                                     10000000,
                                     100000000,
                                     1000000000,
                                     10000000000,
                                     100000000000,
                                     1000000000000,
                                     10000000000000,
                                     100000000000000,
                                     1000000000000000,
                                     10000000000000000,
                                     100000000000000000,
                                     1000000000000000000};

// a and b brought to the larger of their scales (both read operands: the
// rescaled values stay below 10^36).
std::int32_t common_scale(const SmallNumeric& a, const SmallNumeric& b, Int128& x, Int128& y) {
  // The scales may differ by at most 18, the last index of kPow10. Parsed operands keep to this,
  // but a product can have a scale of up to 36, so chaining results needs care.
  const std::int32_t s = std::max(a.scale, b.scale);
  x = a.value * kPow10[s - a.scale];
  y = b.value * kPow10[s - b.scale];
  return s;
}

}  // namespace

// Takes only a sign, digits and one point; spaces, exponents and underscores give nullopt even
// where parse_numeric would accept them. 1.50 becomes 150 at scale 2, so trailing zeros are kept.
std::optional<SmallNumeric> parse_small_numeric(std::string_view t) {
  std::size_t i = 0;
  bool neg = false;
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
    neg = t[0] == '-';
    i = 1;
  }
  std::int64_t v = 0;
  int digits = 0;
  std::int32_t scale = 0;
  bool dot = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c >= '0' && c <= '9') {
      // Counts every digit, leading zeros included. Eighteen keep v within int64 and the scale
      // within kPow10.
      if (++digits > 18) return std::nullopt;
      v = v * 10 + (c - '0');
      if (dot) ++scale;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0) return std::nullopt;
  return SmallNumeric{neg ? -v : v, scale};
}

SmallNumeric small_numeric_add(const SmallNumeric& a, const SmallNumeric& b) {
  Int128 x, y;
  const std::int32_t s = common_scale(a, b, x, y);
  return SmallNumeric{x + y, s};
}

SmallNumeric small_numeric_sub(const SmallNumeric& a, const SmallNumeric& b) {
  Int128 x, y;
  const std::int32_t s = common_scale(a, b, x, y);
  return SmallNumeric{x - y, s};
}

// No rescaling is needed: two read operands are each below 10^18, so the product stays below 10^36
// and fits 128 bits.
SmallNumeric small_numeric_mul(const SmallNumeric& a, const SmallNumeric& b) {
  return SmallNumeric{a.value * b.value, a.scale + b.scale};
}

int compare_small_numeric(const SmallNumeric& a, const SmallNumeric& b) {
  Int128 x, y;
  common_scale(a, b, x, y);
  return x < y ? -1 : x > y ? 1 : 0;
}

// Returns the length written and adds no terminator. The caller provides the room,
// kSmallNumericTextMax characters in render_small_numeric.
std::size_t write_small_numeric(const SmallNumeric& n, char* out) {
  // Digits right to left; magnitudes below 2^64 (all read operands and most
  // results) divide in 64 bits.
  Int128 mag = n.value < 0 ? -n.value : n.value;
  char buf[kSmallNumericTextMax];
  char* const end = buf + sizeof buf;
  char* p = end;
  while (mag > static_cast<Int128>(UINT64_MAX)) {
    *--p = static_cast<char>('0' + static_cast<int>(mag % 10));
    mag /= 10;
  }
  auto low = static_cast<std::uint64_t>(mag);
  // Runs at least once so that zero still yields a digit.
  do {
    *--p = static_cast<char>('0' + static_cast<int>(low % 10));
    low /= 10;
  } while (low != 0);
  const std::size_t us = static_cast<std::size_t>(n.scale);
  while (static_cast<std::size_t>(end - p) <= us) *--p = '0';
  char* o = out;
  if (n.value < 0) *o++ = '-';
  const std::size_t whole = static_cast<std::size_t>(end - p) - us;
  std::memcpy(o, p, whole);
  o += whole;
  if (us > 0) {
    *o++ = '.';
    std::memcpy(o, end - us, us);
    o += us;
  }
  return static_cast<std::size_t>(o - out);
}

std::string render_small_numeric(const SmallNumeric& n) {
  char buf[kSmallNumericTextMax];
  return std::string(buf, write_small_numeric(n, buf));
}

namespace {

constexpr std::int64_t kSmallIntegerLimit = 999'999'999'999'999'999;  // 18 digits

constexpr double kPow10Double[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

}  // namespace

// Keeps to the same 18 digits as parse_small_numeric, on which the bounds in common_scale rest.
std::optional<SmallNumeric> small_numeric_of_integer(std::int64_t v) {
  if (v > kSmallIntegerLimit || v < -kSmallIntegerLimit) return std::nullopt;
  return SmallNumeric{v, 0};
}

// The shortest round-trip decimal of a double d is the one with the fewest
// fraction digits s among the decimals m / 10^s that read back as d (fewer
// fraction digits at the same magnitude are fewer significant digits; where
// the candidates straddle a power of ten, that power itself is the shortest
// and has the fewest fraction digits). Below 2^52 every candidate m is an
// exact double, as is 10^s (s <= 22), so `m / 10^s == d` is exactly the
// correctly rounded reading of that decimal. The candidate nearest d * 10^s
// lies within one of its rounding, so m - 1, m and m + 1 are tried; two that
// read back as d at the fewest digits would need the nearest of them, which
// is left to the text.
std::optional<SmallNumeric> small_numeric_of_double(double d) {
  if (d == 0) return SmallNumeric{0, 1};  // "0.0" and "-0.0"
  const double a = std::fabs(d);
  constexpr double kExactLimit = 4503599627370496.0;  // 2^52
  if (!(a >= 1e-5 && a < kExactLimit)) return std::nullopt;  // NaN fails too
  // Tries ever more fraction digits and takes the first count that reads back. For 0.1, s = 0
  // offers only 1, which fails; s = 1 finds 1 / 10 == 0.1 and gives 1 at scale 1.
  for (std::size_t s = 0; s < std::size(kPow10Double); ++s) {
    const double p = kPow10Double[s];
    const double scaled = a * p;
    if (scaled >= kExactLimit) return std::nullopt;
    const double r = std::nearbyint(scaled);
    int hits = 0;
    double m = 0;
    for (const double c : {r - 1, r, r + 1})
      if (c > 0 && c / p == a) {
        ++hits;
        m = c;
      }
    if (hits == 0) continue;
    if (hits > 1) return std::nullopt;
    auto digits = static_cast<std::int64_t>(m);
    // Below 1e-5 the text is written with an exponent; below 1 it starts
    // "0." and s digits follow, too many for a short decimal from s = 18 on.
    if ((s > 5 && digits < kPow10[s - 5]) || s >= 18) return std::nullopt;
    std::int32_t scale = static_cast<std::int32_t>(s);
    if (s == 0) {  // an integral real is written with ".0"
      // digits is below 2^52 here, so ten times it still fits: 5 becomes 50 at scale 1, written
      // 5.0.
      digits *= 10;
      scale = 1;
    }
    return SmallNumeric{d < 0 ? -digits : digits, scale};
  }
  return std::nullopt;
}

}  // namespace viduvurar::sql
