/*
 * Reads TIME, DATE, TIMESTAMP and INTERVAL text into microseconds, day numbers or an Interval. The
 * entry points at the end trim white space, pick off special spellings such as infinity or a BC
 * suffix, and then try one written form after another. Local forms are token lists that
 * PatternReader matches into Fields, which local_micros turns into a number. Timestamps go to the
 * stricter offset-and-zone reader first, then to the local forms, then to a local form followed by
 * a zone name. Intervals come as ISO durations or unit lists, and both add into an IntervalBuilder
 * that checks for overflow.
 */
#include "sql/datetime/parse.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "sql/datetime/civil.hpp"
#include "sql/datetime/date_conversions.hpp"
#include "sql/datetime/zone.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

// ---------------------------------------------------------------------------
// Fixed-form patterns («YYYY-MM-DD HH:MI:SS[.F]» and their relatives).

enum class Tok { Year, Month, Day, Hour, Minute, Second, Frac, Dash, Colon, T, Blank };

// Why a pattern did not match; the wording is this parser's own.
constexpr const char* kInvalid = "input contains invalid characters";
constexpr const char* kTooShort = "premature end of input";
constexpr const char* kTooLong = "trailing input";
constexpr const char* kOutOfRange = "input is out of range";

// The defaults stand for parts a pattern does not mention: a date alone means midnight, and a time
// alone lies on 1 January 1970, which passes the day check in match.
struct Fields {
  std::int64_t year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
};

bool is_ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Matches one text against one pattern, left to right and without backing up. The position is not
// reset, so a second attempt needs a new reader.
class PatternReader {
 public:
  explicit PatternReader(std::string_view text) : s_(text) {}

  // nullptr on a match; otherwise the reason. With `bc` the written year
  // counts backwards from 1 BC (astronomical 1 - year), so February 29 is
  // checked in the year the date lies in, not in the year as written.
  const char* match(const std::vector<Tok>& pattern, Fields& f, bool bc = false) {
    for (Tok t : pattern) {
      const char* why = step(t, f);
      if (why) return why;
    }
    if (i_ != s_.size()) return kTooLong;
    // The Day step accepts up to 31, because the real limit needs month and year. "0005-02-29 BC"
    // lies in astronomical year -4, a leap year, and passes; in year 5 it would fail.
    if (f.day > days_in_month(bc ? 1 - f.year : f.year, f.month)) return kOutOfRange;
    return nullptr;
  }

 private:
  const char* step(Tok t, Fields& f) {
    switch (t) {
      case Tok::Dash: return literal('-');
      case Tok::Colon: return literal(':');
      case Tok::T: return literal('T');
      // Zero blanks match as well, so "2024-01-0512:30" reads as 5 January, 12:30.
      case Tok::Blank:
        while (i_ < s_.size() && is_ascii_blank(s_[i_])) ++i_;
        return nullptr;
      // The fraction is optional: without a '.' the token matches nothing. Up to nine digits are
      // scaled to nanoseconds, so ".5" becomes 500,000,000; a tenth digit stays unread and fails
      // the match as trailing input.
      case Tok::Frac: {
        if (i_ >= s_.size() || s_[i_] != '.') return nullptr;
        ++i_;
        std::int64_t v = 0;
        int digits = 0;
        while (digits < 9 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
          v = v * 10 + (s_[i_++] - '0'), ++digits;
        if (digits == 0) return i_ >= s_.size() ? kTooShort : kInvalid;
        for (int k = digits; k < 9; ++k) v *= 10;
        f.nanos = v;
        return nullptr;
      }
      case Tok::Year: {
        skip_blanks();
        bool neg = false;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) neg = s_[i_++] == '-';
        std::int64_t v;
        if (const char* why = digits(4, v)) return why;
        f.year = neg ? -v : v;
        return nullptr;
      }
      // These fields take one or two digits. Blanks may stand before a number but not before a
      // separator, so "2024- 1-5" matches and "2024 -1-5" does not.
      default: {
        skip_blanks();
        std::int64_t v;
        if (const char* why = digits(2, v)) return why;
        switch (t) {
          case Tok::Month:
            if (v < 1 || v > 12) return kOutOfRange;
            f.month = static_cast<unsigned>(v);
            break;
          case Tok::Day:
            if (v < 1 || v > 31) return kOutOfRange;
            f.day = static_cast<unsigned>(v);
            break;
          case Tok::Hour:
            if (v > 23) return kOutOfRange;
            f.hour = static_cast<unsigned>(v);
            break;
          case Tok::Minute:
            if (v > 59) return kOutOfRange;
            f.minute = static_cast<unsigned>(v);
            break;
          default:  // seconds: 60 is taken as 59
            if (v > 60) return kOutOfRange;
            f.second = static_cast<unsigned>(v == 60 ? 59 : v);
        }
        return nullptr;
      }
    }
  }
  void skip_blanks() {
    while (i_ < s_.size() && is_ascii_blank(s_[i_])) ++i_;
  }
  const char* literal(char c) {
    if (i_ >= s_.size()) return kTooShort;
    if (s_[i_] != c) return kInvalid;
    ++i_;
    return nullptr;
  }
  const char* digits(int max, std::int64_t& v) {
    v = 0;
    int n = 0;
    while (n < max && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') v = v * 10 + (s_[i_++] - '0'), ++n;
    if (n == 0) return i_ >= s_.size() ? kTooShort : kInvalid;
    return nullptr;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Nanoseconds to microseconds, rounded to nearest with ties to even.
std::int64_t round_nanos(std::int64_t nanos) {
  // The result can be 1,000,000, since 999,999,999 ns rounds up to a full second. Callers add it
  // to a total instead of storing it as a field, so the carry reaches the next second.
  return static_cast<std::int64_t>(std::nearbyint(static_cast<double>(nanos) / 1e9 * 1e6));
}

std::int64_t local_micros(const Fields& f) {
  const std::int64_t days = days_from_civil(f.year, f.month, f.day);
  return days * kMicrosPerDay + (f.hour * 3600 + f.minute * 60 + f.second) * kMicrosPerSecond +
         round_nanos(f.nanos);
}

// A BC suffix: " BC" or " bc" at the end.
bool strip_bc(std::string_view& text) {
  // The space goes with the suffix, but more blanks may stand before it, so callers trim again
  // after a match.
  if (text.size() >= 3 && (text.ends_with(" BC") || text.ends_with(" bc"))) {
    text.remove_suffix(3);
    return true;
  }
  return false;
}

using Pattern = std::vector<Tok>;
constexpr Tok Y = Tok::Year, M = Tok::Month, D = Tok::Day, H = Tok::Hour, MI = Tok::Minute, S = Tok::Second,
              F = Tok::Frac, DASH = Tok::Dash, COLON = Tok::Colon, TT = Tok::T, BL = Tok::Blank;

// The seven local TIMESTAMP forms, in the order they are tried.
const char* match_local_timestamp(std::string_view text, Fields& f, bool bc = false) {
  static const std::vector<Pattern> kForms = {{Y, DASH, M, DASH, D, BL, H, COLON, MI, COLON, S, F},
                                              {Y, DASH, M, DASH, D, TT, H, COLON, MI, COLON, S, F},
                                              {Y, DASH, M, DASH, D, BL, H, COLON, MI, COLON, S},
                                              {Y, DASH, M, DASH, D, TT, H, COLON, MI, COLON, S},
                                              {Y, DASH, M, DASH, D, BL, H, COLON, MI},
                                              {Y, DASH, M, DASH, D, TT, H, COLON, MI},
                                              {Y, DASH, M, DASH, D}};
  const char* why = nullptr;
  for (const Pattern& p : kForms) {
    // A failed attempt leaves some fields set, so each form starts from fresh defaults. When no
    // form matches, f holds leftovers and must not be read.
    f = Fields{};
    why = PatternReader(text).match(p, f, bc);
    if (!why) return nullptr;
  }
  return why;
}

// The BC year conversion: written year y becomes 1 - y, and the date must exist in it.
const char* convert_bc(Fields& f) {
  // BC counting has no year 0, so 1 BC becomes 0 and 44 BC becomes -43. A written -9999 would
  // become 10000 and is refused. Callers reject a written year 0 before coming here.
  f.year = 1 - f.year;
  if (f.year < -9999 || f.year > 9999) return kOutOfRange;
  if (f.day > days_in_month(f.year, f.month)) return kOutOfRange;
  return nullptr;
}

constexpr const char* kTimestampYearZero = "year 0 is not supported; use 'YYYY-MM-DD HH:MM:SS BC' for 1 BC";

// ---------------------------------------------------------------------------
// RFC 3339 / RFC 9557 date-times with offsets and zone annotations.

struct ZonedText {
  Fields local;
  bool has_time = false;
  // Utc is kept apart from a numeric zero: next to a zone annotation, Z fixes the instant
  // outright, whereas +00:00 has to agree with the zone's own offset.
  enum class Offset { None, Utc, Numeric } offset = Offset::None;
  std::int32_t offset_seconds = 0;
  std::optional<std::string_view> annotation;
};

// Takes exactly n digits. On failure i may already have moved, so callers must not go on reading
// from there.
bool read_fixed_digits(std::string_view s, std::size_t& i, int n, std::int64_t& v) {
  v = 0;
  for (int k = 0; k < n; ++k, ++i) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

// ±HH[:MM] or ±HHMM, within ±23:59.
bool read_numeric_offset(std::string_view s, std::size_t& i, std::int32_t& seconds) {
  // Two hour digits are enough; a following character that is neither a colon nor a digit is left
  // to the caller. "-0330" gives -(3 * 3600 + 30 * 60) = -12600. The output is written only on
  // success.
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
  const bool neg = s[i++] == '-';
  std::int64_t h, m = 0;
  if (!read_fixed_digits(s, i, 2, h) || h > 23) return false;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!read_fixed_digits(s, i, 2, m)) return false;
  } else if (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    if (!read_fixed_digits(s, i, 2, m)) return false;
  }
  if (m > 59) return false;
  seconds = static_cast<std::int32_t>((h * 3600 + m * 60) * (neg ? -1 : 1));
  return true;
}

// Stricter than the pattern forms: digit counts are fixed and the whole text must be used up.
// nullopt means "not written this way" and is no error yet; parse_timestamp then goes on to its
// other forms.
std::optional<ZonedText> read_zoned_text(std::string_view s) {
  ZonedText z;
  std::size_t i = 0;
  std::int64_t v;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {  // extended years: a sign and six digits
    const bool neg = s[i++] == '-';
    if (!read_fixed_digits(s, i, 6, v)) return std::nullopt;
    z.local.year = neg ? -v : v;
  } else {
    if (!read_fixed_digits(s, i, 4, v)) return std::nullopt;
    z.local.year = v;
  }
  if (i >= s.size() || s[i++] != '-' || !read_fixed_digits(s, i, 2, v) || v < 1 || v > 12)
    return std::nullopt;
  z.local.month = static_cast<unsigned>(v);
  if (i >= s.size() || s[i++] != '-' || !read_fixed_digits(s, i, 2, v) || v < 1) return std::nullopt;
  if (v > days_in_month(z.local.year, z.local.month)) return std::nullopt;
  z.local.day = static_cast<unsigned>(v);
  // The separator starts a time only when a digit follows. In "2024-01-05 Europe/Paris" the blank
  // stays unread, so this reader declines the text and parse_timestamp later treats the last word
  // as a zone name.
  if (i < s.size() && (s[i] == 'T' || s[i] == 't' || s[i] == ' ') && i + 1 < s.size() && s[i + 1] >= '0' &&
      s[i + 1] <= '9') {
    ++i;
    z.has_time = true;
    if (!read_fixed_digits(s, i, 2, v) || v > 23) return std::nullopt;
    z.local.hour = static_cast<unsigned>(v);
    if (i >= s.size() || s[i++] != ':' || !read_fixed_digits(s, i, 2, v) || v > 59) return std::nullopt;
    z.local.minute = static_cast<unsigned>(v);
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!read_fixed_digits(s, i, 2, v) || v > 60) return std::nullopt;
      z.local.second = static_cast<unsigned>(v == 60 ? 59 : v);
      if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        ++i;
        std::int64_t nanos = 0;
        int n = 0;
        while (n < 9 && i < s.size() && s[i] >= '0' && s[i] <= '9') nanos = nanos * 10 + (s[i++] - '0'), ++n;
        if (n == 0) return std::nullopt;
        for (int k = n; k < 9; ++k) nanos *= 10;
        z.local.nanos = nanos;
      }
    }
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
    z.offset = ZonedText::Offset::Utc;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    if (!read_numeric_offset(s, i, z.offset_seconds)) return std::nullopt;
    z.offset = ZonedText::Offset::Numeric;
  }
  if (i < s.size() && s[i] == '[') {
    const std::size_t close = s.find(']', i);
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view a = s.substr(i + 1, close - i - 1);
    if (!a.empty() && a[0] == '!') a.remove_prefix(1);  // the critical flag
    if (a.empty()) return std::nullopt;
    z.annotation = a;
    i = close + 1;
  }
  if (i != s.size()) return std::nullopt;
  return z;
}

// The zone of an annotation: a numeric offset or a zone name of the zoneinfo.
std::optional<TimeZone> annotation_zone(std::string_view a) {
  std::size_t i = 0;
  std::int32_t fixed = 0;
  if (read_numeric_offset(a, i, fixed) && i == a.size()) return TimeZone::fixed(fixed);
  return find_named_zone(a);
}

// Offsets compared in whole minutes (a zone offset with seconds is rounded).
std::int32_t round_to_minutes(std::int32_t seconds) {
  // Written offsets have no seconds, but old local mean times do: 561 seconds is 9.35 minutes and
  // rounds to 540, which "+00:09" can match.
  return static_cast<std::int32_t>(std::nearbyint(seconds / 60.0)) * 60;
}

// The zoned and instant forms: an RFC 9557 text with a zone annotation, or an RFC 3339
// instant with an offset. nullopt when neither form applies.
std::optional<Result<std::int64_t, SqlError>> parse_zoned_or_instant(std::string_view text) {
  using R = Result<std::int64_t, SqlError>;
  const std::optional<ZonedText> z = read_zoned_text(text);
  if (!z) return std::nullopt;
  const std::int64_t local = local_micros(z->local);
  // Zone lookups take whole seconds. Floor division keeps sub_second in 0..999,999 before 1970
  // too: a local value of -1 splits into second -1 and 999,999 microseconds.
  const std::int64_t local_seconds = floor_div(local, kMicrosPerSecond);
  const std::int64_t sub_second = local - local_seconds * kMicrosPerSecond;
  std::optional<std::int64_t> utc;
  // The zoned form: the annotation names the zone the local time is resolved in.
  if (z->annotation) {
    if (const std::optional<TimeZone> zone = annotation_zone(*z->annotation)) {
      if (z->offset == ZonedText::Offset::None) {
        utc = zone->local_to_instant(local_seconds) * kMicrosPerSecond + sub_second;
      } else if (z->offset == ZonedText::Offset::Utc) {
        utc = local;
      } else {
        std::int32_t offsets[2];
        // A local time that occurs twice when clocks go back has two offsets, and the written one
        // picks between them. If none agrees, utc stays empty and the instant form below uses the
        // written offset alone.
        const int n = zone->offsets_at_local(local_seconds, offsets);
        for (int k = 0; k < n && !utc; ++k) {
          if (round_to_minutes(offsets[k]) == z->offset_seconds) {
            utc = local - static_cast<std::int64_t>(z->offset_seconds) * kMicrosPerSecond;
          }
        }
      }
    }
  }
  // The instant form: a time and an offset are required; an annotation is ignored.
  if (!utc) {
    // Plain local texts leave here, as do those whose annotation names an unknown zone and that
    // have no offset to fall back on.
    if (!z->has_time || z->offset == ZonedText::Offset::None) return std::nullopt;
    const std::int32_t offset = z->offset == ZonedText::Offset::Utc ? 0 : z->offset_seconds;
    utc = local - static_cast<std::int64_t>(offset) * kMicrosPerSecond;
  }
  // The test is on the UTC date, so an offset can move a text into or out of year 0. Negative
  // years pass. Unlike nullopt, this error is final and stops parse_timestamp from trying other
  // forms.
  if (civil_from_days(floor_div(*utc, kMicrosPerDay)).year == 0) {
    return R(Err{SqlError::invalid_timestamp_literal(kTimestampYearZero)});
  }
  return R(*utc);
}

// ---------------------------------------------------------------------------
// Intervals.

class IntervalBuilder {
 public:
  // The given text is quoted in range errors. Years, months, days and microseconds are summed
  // apart, and the fraction of one unit spills into smaller ones. After an error the builder must
  // be dropped, as add_micros may have stored a wrapped sum.
  explicit IntervalBuilder(std::string overflow_text) : overflow_text_(std::move(overflow_text)) {}

  SqlError out_of_range() const {
    return SqlError::invalid_interval_literal("field value out of range: " + overflow_text_);
  }

  Result<void, SqlError> add_years(const IntervalNumber& n) {
    VIDU_TRY(add32(years_, n.integer));
    // A year's fraction becomes whole months and nothing smaller: 1.5 years adds 6 months, and 1.1
    // years works out at 1.2 and adds 1.
    return add32(months_, clamp32(std::nearbyint(n.fraction * 12)));
  }
  Result<void, SqlError> add_months(const IntervalNumber& n) {
    VIDU_TRY(add32(months_, n.integer));
    // A month's fraction is taken from 30 days: 1.25 months leaves 7.5 days, which become 7 days
    // and 12 hours.
    return carry_days(n.fraction * 30);
  }
  Result<void, SqlError> add_weeks(const IntervalNumber& n) {
    std::int64_t days;
    if (!fits32(n.integer) || __builtin_mul_overflow(n.integer, 7, &days)) return Err{out_of_range()};
    VIDU_TRY(add32(days_, days));
    return carry_days(n.fraction * 7);
  }
  Result<void, SqlError> add_days(const IntervalNumber& n) {
    VIDU_TRY(add32(days_, n.integer));
    return carry_days(n.fraction);
  }
  // Clock units: n * unit micros plus the fraction rounded half toward zero.
  Result<void, SqlError> add_unit(const IntervalNumber& n, std::int64_t unit) {
    std::int64_t whole;
    if (__builtin_mul_overflow(n.integer, unit, &whole)) return Err{out_of_range()};
    VIDU_TRY(add_micros(whole));
    return add_micros(round_half_toward_zero(n.fraction * static_cast<double>(unit)));
  }
  Result<void, SqlError> add_micros(std::int64_t v) {
    if (__builtin_add_overflow(micros_, v, &micros_)) return Err{out_of_range()};
    return {};
  }
  Result<void, SqlError> negate() {
    // The smallest value of a signed type has no positive counterpart. Testing the four sums
    // before changing one of them leaves the builder as it was on failure.
    if (years_ == INT32_MIN || months_ == INT32_MIN || days_ == INT32_MIN || micros_ == INT64_MIN) {
      return Err{out_of_range()};
    }
    years_ = -years_, months_ = -months_, days_ = -days_, micros_ = -micros_;
    return {};
  }
  Result<Interval, SqlError> finish() const {
    // Years and months meet only here, in 64 bits, and may offset each other: 2 years and -30
    // months give -6 months.
    const std::int64_t months = static_cast<std::int64_t>(years_) * 12 + months_;
    if (!fits32(months)) return Err{out_of_range()};
    return Interval{static_cast<std::int32_t>(months), days_, micros_};
  }

  static std::int64_t round_half_toward_zero(double v) {
    if (std::isnan(v)) return 0;
    // As a double this constant is 2^63, one past the largest int64. Values from there on must not
    // reach the cast below, which would be undefined for them.
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    const double t = std::trunc(v);
    auto r = static_cast<std::int64_t>(t);
    const double dropped = v - t;
    // The strict comparisons send exact halves toward zero: 2.5 gives 2, 2.6 gives 3 and -2.5
    // gives -2.
    if (dropped > 0.5) ++r;
    if (dropped < -0.5) --r;
    return r;
  }

 private:
  static bool fits32(std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }
  static std::int64_t clamp32(double v) {
    // Clamped while still a double, because casting one that is out of range is undefined.
    return static_cast<std::int64_t>(std::clamp(v, -2147483648.0, 2147483647.0));
  }
  Result<void, SqlError> add32(std::int32_t& acc, std::int64_t v) {
    // A v outside 32 bits is swapped for INT64_MAX / 2 so that the addition cannot overflow; the
    // next test then rejects it whatever the sum. acc changes only on success.
    const std::int64_t sum = static_cast<std::int64_t>(acc) + (fits32(v) ? v : INT64_MAX / 2);
    if (!fits32(v) || !fits32(sum)) return Err{out_of_range()};
    acc = static_cast<std::int32_t>(sum);
    return {};
  }
  Result<void, SqlError> carry_days(double g) {
    // Truncation gives both parts the sign of g. A quarter week arrives as 1.75: one day, then
    // 0.75 of a day as 64,800,000,000 microseconds, or 18 hours.
    const double whole = std::trunc(g);
    VIDU_TRY(add32(days_, clamp32(whole)));
    return add_micros(round_half_toward_zero((g - whole) * static_cast<double>(kMicrosPerDay)));
  }

  std::string overflow_text_;
  std::int32_t years_ = 0, months_ = 0, days_ = 0;
  std::int64_t micros_ = 0;
};

constexpr std::int64_t kMicrosPerHour = 3'600'000'000;
constexpr std::int64_t kMicrosPerMinute = 60'000'000;

// Walks the text after 'P' once, gathering number characters in pending until a unit letter uses
// them up. 'T' switches to clock units, which tells the two meanings of M apart: "2MT30M" is 2
// months and 30 minutes. Letters match in upper case only, and repeated units add up.
Result<Interval, SqlError> parse_iso_duration(std::string_view body, bool negated) {
  IntervalBuilder b{std::string(body)};
  std::string pending;
  bool in_time = false;
  for (char c : body) {
    if ((c >= '0' && c <= '9') || c == '-' || c == '.') {
      pending += c;
      continue;
    }
    if (c == 'T') {
      in_time = true;
      continue;
    }
    if (pending.empty()) {
      return Err{SqlError::invalid_interval_literal(fmt::format("expected number before '{}'", c))};
    }
    const IntervalNumber n = VIDU_TRY(interval_field_number(pending));
    pending.clear();
    if (!in_time && c == 'Y') {
      VIDU_TRY(b.add_years(n));
    } else if (!in_time && c == 'M') {
      VIDU_TRY(b.add_months(n));
    } else if (!in_time && c == 'W') {
      VIDU_TRY(b.add_weeks(n));
    } else if (!in_time && c == 'D') {
      VIDU_TRY(b.add_days(n));
    } else if (in_time && c == 'H') {
      VIDU_TRY(b.add_unit(n, kMicrosPerHour));
    } else if (in_time && c == 'M') {
      VIDU_TRY(b.add_unit(n, kMicrosPerMinute));
    } else if (in_time && c == 'S') {
      VIDU_TRY(b.add_unit(n, kMicrosPerSecond));
    } else {
      return Err{
          SqlError::invalid_interval_literal(fmt::format("unknown unit '{}' (in_time={})", c, in_time))};
    }
  }
  if (!pending.empty()) {
    return Err{SqlError::invalid_interval_literal("trailing number without unit: " + pending)};
  }
  // Applied after summing, so it also flips numbers with their own minus: "-P1DT-2H" is -1 day and
  // +2 hours.
  if (negated) VIDU_TRY(b.negate());
  return b.finish();
}

// A clock field such as «1:30», «-12:00:05.25» or «100:00», in microseconds.
Result<std::int64_t, SqlError> parse_clock_field(std::string_view token) {
  const auto invalid = [&] {
    return SqlError::invalid_interval_literal("invalid time field: " + std::string(token));
  };
  const auto range = [&] {
    return SqlError::invalid_interval_literal("field value out of range: " + std::string(token));
  };
  std::string_view s = token;
  bool negative = false;
  // The sign is taken off here and applied to the total at the end, so it covers minutes and
  // seconds as well.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) negative = s[0] == '-', s.remove_prefix(1);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t colon = s.find(':', start);
    parts.push_back(
        s.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) return Err{invalid()};
  const auto digits_only = [](std::string_view p) {
    if (p.empty()) return false;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  std::string_view sec_whole = "0", sec_frac;
  if (parts.size() == 3) {
    const std::size_t dot = parts[2].find('.');
    sec_whole = parts[2].substr(0, dot);
    if (dot != std::string_view::npos) sec_frac = parts[2].substr(dot + 1);
    if (!digits_only(sec_whole) || (!sec_frac.empty() && !digits_only(sec_frac))) return Err{invalid()};
  }
  if (!digits_only(parts[0]) || !digits_only(parts[1])) return Err{invalid()};
  std::int64_t h, m, sec;
  // from_chars would accept a minus sign, so the parts are checked for plain digits beforehand; a
  // failure here then means the number is too large.
  const auto read = [](std::string_view p, std::int64_t& v) {
    return std::from_chars(p.data(), p.data() + p.size(), v).ec == std::errc();
  };
  if (!read(parts[0], h) || !read(parts[1], m) || !read(sec_whole, sec)) return Err{range()};
  // Hours are bounded only by overflow. A written 60 seconds is kept and adds a full minute,
  // unlike in a time of day, where it becomes 59.
  if (m > 59 || sec > 60) return Err{range()};
  double frac = 0;
  if (!sec_frac.empty()) {
    const std::string f = "0." + std::string(sec_frac);
    if (std::from_chars(f.data(), f.data() + f.size(), frac).ec != std::errc()) return Err{invalid()};
  }
  std::int64_t total, part;
  // "-12:00:05.25" adds up to 43,200,000,000 + 5,000,000 + 250,000 = 43,205,250,000 and is then
  // negated. The total is not negative before that, so negating it cannot overflow.
  if (__builtin_mul_overflow(h, kMicrosPerHour, &total) ||
      __builtin_add_overflow(total, m * kMicrosPerMinute, &total) ||
      __builtin_add_overflow(total, sec * kMicrosPerSecond, &total) ||
      __builtin_add_overflow(total, static_cast<std::int64_t>(std::nearbyint(frac * 1e6)), &total)) {
    return Err{range()};
  }
  part = negative ? -total : total;
  return part;
}

bool is_interval_space(std::string_view s, std::size_t i, std::size_t& len) {
  // len is set whatever the answer, because the tokenizer steps by it over spaces and word
  // characters alike. Malformed bytes count as part of a word.
  const Utf8Char c = decode_utf8_char(s, i);
  len = c.length;
  return c.valid && is_unicode_white_space(c.code_point);
}

// A token with a colon stands alone as a clock field; another token must be a number with its unit
// in the next one. "1 day 2:30 ago" gives -1 day and -9,000,000,000 microseconds, as "ago" negates
// the finished sums.
Result<Interval, SqlError> parse_unit_list(std::string_view trimmed) {
  // The tokens are views into this string, so it has to live until the last one is read.
  std::string lowered = ascii_lower(trimmed);
  std::string_view text = lowered;
  if (!text.empty() && text[0] == '@') text = trim_unicode_white_space(text.substr(1));
  bool ago = false;
  if (text.ends_with(" ago")) {
    text = trim_unicode_white_space(text.substr(0, text.size() - 4));
    ago = true;
  }
  IntervalBuilder b{std::string(text)};
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    if (is_interval_space(text, i, len)) {
      i += len;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && !is_interval_space(text, i, len)) i += len;
    tokens.push_back(text.substr(start, i - start));
  }
  for (std::size_t t = 0; t < tokens.size();) {
    const std::string_view tok = tokens[t];
    if (tok.find(':') != std::string_view::npos) {
      VIDU_TRY(b.add_micros(VIDU_TRY(parse_clock_field(tok))));
      ++t;
      continue;
    }
    const IntervalNumber n = VIDU_TRY(interval_field_number(tok));
    if (t + 1 >= tokens.size()) {
      return Err{SqlError::invalid_interval_literal(fmt::format("missing unit after '{}'", tok))};
    }
    // Commas after a unit are dropped, which lets "1 day, 2 hours" through.
    std::string_view unit = tokens[t + 1];
    while (!unit.empty() && unit.back() == ',') unit.remove_suffix(1);
    const auto is = [&](std::initializer_list<std::string_view> words) {
      for (std::string_view w : words) {
        if (unit == w) return true;
      }
      return false;
    };
    if (is({"y", "yr", "yrs", "year", "years"})) {
      VIDU_TRY(b.add_years(n));
    } else if (is({"mon", "mons", "month", "months"})) {
      VIDU_TRY(b.add_months(n));
    } else if (is({"w", "week", "weeks"})) {
      VIDU_TRY(b.add_weeks(n));
    } else if (is({"d", "day", "days"})) {
      VIDU_TRY(b.add_days(n));
    } else if (is({"h", "hr", "hrs", "hour", "hours"})) {
      VIDU_TRY(b.add_unit(n, kMicrosPerHour));
    } else if (is({"m", "min", "mins", "minute", "minutes"})) {
      VIDU_TRY(b.add_unit(n, kMicrosPerMinute));
    } else if (is({"s", "sec", "secs", "second", "seconds"})) {
      VIDU_TRY(b.add_unit(n, kMicrosPerSecond));
    } else if (is({"ms", "millisecond", "milliseconds"})) {
      VIDU_TRY(b.add_unit(n, 1000));
    } else if (is({"us", "microsecond", "microseconds"})) {
      VIDU_TRY(b.add_unit(n, 1));
    } else {
      return Err{SqlError::invalid_interval_literal("unknown unit: " + std::string(unit))};
    }
    t += 2;
  }
  if (ago) VIDU_TRY(b.negate());
  return b.finish();
}

}  // namespace

Result<std::int64_t, SqlError> parse_time(std::string_view text) {
  const std::string_view s = trim_unicode_white_space(text);
  // The Hour token stops at 23, so the end of the day is recognised by these two spellings before
  // the patterns are tried.
  if (s == "24:00:00" || s == "24:00:00.000000") return kTimeMax;
  const Pattern forms[] = {{H, COLON, MI, COLON, S, F}, {H, COLON, MI, COLON, S}, {H, COLON, MI}};
  const char* why = nullptr;
  for (const Pattern& p : forms) {
    Fields f;
    why = PatternReader(s).match(p, f);
    if (!why) return (f.hour * 3600 + f.minute * 60 + f.second) * kMicrosPerSecond + round_nanos(f.nanos);
  }
  return Err{SqlError::invalid_time_literal(fmt::format("{}: {}", s, why))};
}

Result<std::int32_t, SqlError> parse_date(std::string_view text) {
  std::string_view s = trim_unicode_white_space(text);
  const std::string lower = ascii_lower(s);
  if (lower == "infinity" || lower == "+infinity") return kDatePosInfinity;
  if (lower == "-infinity") return kDateNegInfinity;
  const bool bc = strip_bc(s);
  if (bc) s = trim_unicode_white_space(s);
  Fields f;
  if (const char* why = PatternReader(s).match({Y, DASH, M, DASH, D}, f, bc)) {
    return Err{SqlError::invalid_date_literal(fmt::format("{}: {}", s, why))};
  }
  // Tested on the year as written, before convert_bc. That step turns 1 BC into year 0, a valid
  // astronomical year, so testing afterwards would refuse "0001-01-01 BC".
  if (f.year == 0)
    return Err{SqlError::invalid_date_literal("year 0 is not supported; use '0001-01-01 BC' for 1 BC")};
  if (bc) {
    if (const char* why = convert_bc(f))
      return Err{SqlError::invalid_date_literal(fmt::format("{}: {}", s, why))};
  }
  return static_cast<std::int32_t>(days_from_civil(f.year, f.month, f.day));
}

Result<std::int64_t, SqlError> parse_timestamp(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  const std::string lower = ascii_lower(trimmed);
  if (lower == "infinity" || lower == "+infinity") return kTimestampPosInfinity;
  if (lower == "-infinity") return kTimestampNegInfinity;
  std::string_view s = trimmed;
  const bool bc = strip_bc(s);
  if (bc) s = trim_unicode_white_space_end(s);
  // The suffix is already cut off, so the zoned reader would take "0044-03-15T12:00:00Z" for AD
  // 44. Offset and zone forms are therefore not tried on BC texts.
  if (!bc) {
    if (auto zoned = parse_zoned_or_instant(s)) return std::move(*zoned);
  }
  Fields f;
  if (!match_local_timestamp(s, f, bc)) {
    if (f.year == 0) return Err{SqlError::invalid_timestamp_literal(kTimestampYearZero)};
    if (bc) {
      if (const char* why = convert_bc(f)) {
        return Err{SqlError::invalid_timestamp_literal(fmt::format("{}: {}", s, why))};
      }
    }
    return local_micros(f);
  }
  if (!bc) {
    // Handles a local form followed by a zone name, as in "2024-01-05 12:00 Europe/Paris". The
    // split is at the last space because the local part may contain one itself.
    const std::size_t space = s.rfind(' ');
    if (space != std::string_view::npos) {
      const std::string_view zone = trim_unicode_white_space(s.substr(space + 1));
      const std::string_view prefix = trim_unicode_white_space(s.substr(0, space));
      const std::optional<TimeZone> named = find_named_zone(zone);
      // This second match refills f from the prefix, replacing the leftovers of the failed match
      // above; f is valid only inside this branch.
      if (named && !match_local_timestamp(prefix, f)) {
        if (f.year == 0) return Err{SqlError::invalid_timestamp_literal(kTimestampYearZero)};
        const std::int64_t local = local_micros(f);
        const std::int64_t local_seconds = floor_div(local, kMicrosPerSecond);
        return named->local_to_instant(local_seconds) * kMicrosPerSecond +
               (local - local_seconds * kMicrosPerSecond);
      }
    }
  }
  return Err{SqlError::invalid_timestamp_literal(fmt::format("{}: unrecognized timestamp format", trimmed))};
}

Result<Interval, SqlError> parse_interval(std::string_view text) {
  const std::string_view s = trim_unicode_white_space(text);
  if (s.empty()) return Err{SqlError::invalid_interval_literal("empty interval")};
  // An upper-case P, alone or after '-', selects the ISO form. Other texts, including "+P" and a
  // lower-case p, go to the unit list.
  if (s[0] == 'P') return parse_iso_duration(s.substr(1), false);
  if (s.size() >= 2 && s[0] == '-' && s[1] == 'P') return parse_iso_duration(s.substr(2), true);
  return parse_unit_list(s);
}

}  // namespace viduvurar::sql
