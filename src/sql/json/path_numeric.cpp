#include "sql/json/path_numeric.hpp"

#include <cstdlib>

namespace viduvurar::sql {

namespace {

mpz_class pow10(unsigned long e) {
  mpz_class r;
  mpz_ui_pow_ui(r.get_mpz_t(), 10, e);
  return r;
}

PathNumeric rescaled(const PathNumeric& n, std::int32_t scale) {
  PathNumeric r{n.value, scale};
  if (scale > n.scale) r.value *= pow10(static_cast<unsigned long>(scale - n.scale));
  return r;
}

// Rounds half away from zero to `scale` (lower than n.scale).
PathNumeric round_to(const PathNumeric& n, std::int32_t scale) {
  if (scale >= n.scale) return rescaled(n, scale);
  mpz_class div = pow10(static_cast<unsigned long>(n.scale - scale));
  mpz_class mag = abs(n.value);
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), mag.get_mpz_t(), div.get_mpz_t());
  if (2 * r >= div) ++q;
  return PathNumeric{n.value < 0 ? mpz_class(-q) : q, scale};
}

std::size_t integer_digits(const PathNumeric& n) {
  mpz_class mag = abs(n.value);
  if (mag == 0) return 0;
  std::size_t d = mpz_sizeinbase(mag.get_mpz_t(), 10);
  // mpz_sizeinbase may overstate by one.
  if (mag < pow10(d - 1)) --d;
  return d > static_cast<std::size_t>(n.scale) ? d - static_cast<std::size_t>(n.scale) : 0;
}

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
  group = lead >= 0 ? lead / 4 : -((-lead + 3) / 4);
  long shift = 4 * group + n.scale;  // digits to drop from mag
  mpz_class g = shift >= 0 ? mpz_class(mag / pow10(static_cast<unsigned long>(shift)))
                           : mpz_class(mag * pow10(static_cast<unsigned long>(-shift)));
  value = g.get_si();
}

}  // namespace

std::optional<PathNumeric> parse_path_numeric(std::string_view t) {
  std::size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
  std::string digits;
  long frac = 0;
  bool any = false;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') digits += t[i++], any = true;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') digits += t[i++], ++frac, any = true;
  }
  if (!any) return std::nullopt;
  long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) eneg = t[i++] == '-';
    std::size_t s = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      if (exp < 10000000) exp = exp * 10 + (t[i] - '0');
      ++i;
    }
    if (i == s) return std::nullopt;
    if (eneg) exp = -exp;
  }
  if (i != t.size()) return std::nullopt;
  long scale = frac - exp;
  if (scale > kPathMaxScale || scale < -kPathMaxIntegerDigits - 1000) return std::nullopt;
  PathNumeric n;
  n.value = mpz_class(digits, 10);
  if (scale < 0) {
    n.value *= pow10(static_cast<unsigned long>(-scale));
    scale = 0;
  }
  n.scale = static_cast<std::int32_t>(scale);
  if (neg) n.value = -n.value;
  if (integer_digits(n) > static_cast<std::size_t>(kPathMaxIntegerDigits)) return std::nullopt;
  return n;
}

std::string render_path_numeric(const PathNumeric& n) {
  std::string mag = mpz_class(abs(n.value)).get_str(10);
  std::size_t s = static_cast<std::size_t>(n.scale);
  if (mag.size() <= s) mag.insert(0, s + 1 - mag.size(), '0');
  std::string out = n.value < 0 ? "-" : "";
  out.append(mag, 0, mag.size() - s);
  if (s > 0) {
    out.push_back('.');
    out.append(mag, mag.size() - s, s);
  }
  return out;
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

Result<PathNumeric, NumericFailure> path_numeric_mul(const PathNumeric& a, const PathNumeric& b) {
  PathNumeric r{a.value * b.value, a.scale + b.scale};
  if (r.scale > kPathMaxScale) r = round_to(r, kPathMaxScale);
  return checked(std::move(r));
}

Result<PathNumeric, NumericFailure> path_numeric_div(const PathNumeric& a, const PathNumeric& b) {
  if (b.value == 0) return Err{NumericFailure::DivisionByZero};
  std::int32_t rscale = std::max(a.scale, b.scale);
  if (a.value != 0) {
    long w1 = 0, f1 = 0, w2 = 0, f2 = 0;
    leading_group(a, w1, f1);
    leading_group(b, w2, f2);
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
  if (2 * r >= den) ++q;
  if ((a.value < 0) != (b.value < 0)) q = -q;
  return checked(PathNumeric{q, rscale});
}

Result<PathNumeric, NumericFailure> path_numeric_mod(const PathNumeric& a, const PathNumeric& b) {
  if (b.value == 0) return Err{NumericFailure::DivisionByZero};
  std::int32_t s = std::max(a.scale, b.scale);
  mpz_class x = rescaled(a, s).value, y = rescaled(b, s).value, r;
  mpz_tdiv_r(r.get_mpz_t(), x.get_mpz_t(), y.get_mpz_t());
  return checked(PathNumeric{r, s});
}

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

std::optional<std::int64_t> path_numeric_trunc_i64(const PathNumeric& n) {
  mpz_class q = n.value;
  if (n.scale > 0) mpz_tdiv_q(q.get_mpz_t(), n.value.get_mpz_t(), pow10(static_cast<unsigned long>(n.scale)).get_mpz_t());
  if (!q.fits_slong_p()) return std::nullopt;
  return static_cast<std::int64_t>(q.get_si());
}

}  // namespace viduvurar::sql
