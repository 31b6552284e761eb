/*
 * Recognises loosely written date and time text, reduces it to a kind and one canonical text, and
 * supplies the strict readers and renderers of those canonical forms. Recognition runs as a chain
 * over one working string: fold a leading minus year, turn a trailing zone into a numeric offset,
 * try the fixed patterns, then try wide years. The patterns read leniently, but what they accept
 * is rendered canonically and, where it has a date, read back by the strict parsers, which hold
 * the range and fraction limits. Refusal travels as an empty optional until the entry point turns
 * it into the error. No state is kept between calls.
 */
#include "sql/json/path_datetime.hpp"

#include <fmt/format.h>

#include "sql/datetime/civil.hpp"
#include "sql/json/path_chars.hpp"
#include "sql/json/path_zone.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {

namespace {

// Added to a count of days since 1970-01-01 to give a Julian day number, the scale on which
// parse_plain_date checks its bounds.
constexpr std::int64_t kJulianDayOf1970 = 2440588;
constexpr std::int64_t kMaxJulianDay = 2147483493;

using path_chars::is_digit;

// Exactly `n` ASCII digits at `pos`.
std::optional<int> fixed_digits(std::string_view s, std::size_t pos, std::size_t n) {
  // Text that is too short gives none instead of reading past the end, so callers may ask for a
  // field before checking the length.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool calendar_ok(std::int64_t y, int m, int d) {
  // The month is tested first, so days_in_month only receives 1 to 12.
  return m >= 1 && m <= 12 && d >= 1 && static_cast<unsigned>(d) <= days_in_month(y, static_cast<unsigned>(m));
}

// The year rules of plain dates, without the Julian-day bound.
bool plain_date_rules(const PathDate& d) {
  // These bounds are month-grained and a little wider than the real range: -4713-11-01 passes
  // here, and parse_plain_date refuses it later by its negative Julian day.
  if (d.year < -4713 || (d.year == -4713 && d.month < 11)) return false;
  if (d.year > 5874898 || (d.year == 5874898 && d.month >= 6)) return false;
  return calendar_ok(d.year, d.month, d.day);
}

std::string render_year(std::int64_t y) {
  // The sign is written apart from the padding so that the digits alone fill four places: -43
  // gives "-0043", and 12024 keeps all five digits.
  if (y < 0) return fmt::format("-{:04}", -y);
  return fmt::format("{:04}", y);
}

// ".fffffffff" without trailing zeros; nothing for zero.
std::string render_fraction(std::int64_t nanos) {
  // Zero must leave early, because the loop below would strip every digit and then call back() on
  // an empty string.
  if (nanos == 0) return {};
  // Padding to nine places keeps the leading zeros: 250000000 becomes ".25", while 25000000 is
  // padded to "025000000" and becomes ".025".
  std::string f = fmt::format("{:09}", nanos);
  while (f.back() == '0') f.pop_back();
  return "." + f;
}

// HH:MM:SS[.f{1,max_frac}] at the start of `s`, the whole text; nanoseconds.
std::optional<std::int64_t> read_clock(std::string_view s, std::size_t max_frac) {
  auto h = fixed_digits(s, 0, 2), m = fixed_digits(s, 3, 2), sec = fixed_digits(s, 6, 2);
  // The separators are indexed only after all three fields were read, which proves that the text
  // has at least eight characters.
  if (!h || !m || !sec || s[2] != ':' || s[5] != ':') return std::nullopt;
  if (*h > 23 || *m > 59 || *sec > 59) return std::nullopt;
  std::int64_t nanos = 0;
  if (s.size() > 8) {
    if (s[8] != '.') return std::nullopt;
    const std::size_t n = s.size() - 9;
    if (n == 0 || n > max_frac) return std::nullopt;
    for (std::size_t i = 9; i < s.size(); ++i) {
      if (!is_digit(s[i])) return std::nullopt;
      nanos = nanos * 10 + (s[i] - '0');
    }
    // Scales the digits read to nanoseconds: ".25" gives n = 2 and 25, and seven multiplications
    // by ten make 250000000.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }
  // The cast makes the whole sum 64-bit; a day in nanoseconds does not fit in 32 bits.
  return (static_cast<std::int64_t>(*h) * 3600 + *m * 60 + *sec) * 1'000'000'000 + nanos;
}

// Date and time of day joined by one of `seps`; the date follows the plain
// form with calendar rules, the time HH:MM:SS with up to `max_frac` digits.
std::optional<PlainTimestamp> read_timestamp(std::string_view text, std::string_view seps, std::size_t max_frac) {
  const std::size_t sep = text.find_first_of(seps);
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view time = text.substr(sep + 1);
  // A second separator refuses the text, whichever separators the caller allowed for the join.
  if (time.find_first_of(" T") != std::string_view::npos) return std::nullopt;
  auto d = split_plain_date(text.substr(0, sep));
  if (!d || !plain_date_rules(*d)) return std::nullopt;
  auto nanos = read_clock(time, max_frac);
  if (!nanos) return std::nullopt;
  // Division drops digits below a microsecond. Nothing is lost with max_frac 6; the nine-digit
  // reads in apply_zone_letters need the time only to resolve a zone.
  return PlainTimestamp{*d, *nanos / 1000};
}

// --- The input patterns of the recogniser ---

struct Fields {
  // The defaults stand in for whatever a pattern does not mention, so a pattern without a zone
  // leaves offset 0 and one without a fraction leaves nanos 0.
  std::int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  std::int32_t offset = 0;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Up to `max` digits (at least one), after optional white space.
std::optional<std::int64_t> lead_number(std::string_view s, std::size_t& i, std::size_t max, bool skip_space) {
  if (skip_space)
    while (i < s.size() && is_space(s[i])) ++i;
  // Stops after max digits even if more follow; the surplus then fails against the next literal of
  // the pattern or the end-of-text check.
  std::size_t n = 0;
  std::int64_t v = 0;
  while (i < s.size() && n < max && is_digit(s[i])) v = v * 10 + (s[i++] - '0'), ++n;
  if (n == 0) return std::nullopt;
  return v;
}

// Walks the pattern and the text side by side: a literal must match exactly, a "%" item consumes
// digits into f. On failure f may be partly filled, so try_patterns makes a new Fields for each
// pattern.
bool match_pattern(std::string_view pat, std::string_view s, Fields& f) {
  std::size_t i = 0;
  for (std::size_t p = 0; p < pat.size(); ++p) {
    if (pat[p] != '%') {
      if (i >= s.size() || s[i] != pat[p]) return false;
      ++i;
      continue;
    }
    const char d = pat[++p];
    if (d == 'Y') {
      while (i < s.size() && is_space(s[i])) ++i;
      bool neg = false;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
      // At most four digits are taken, so "12024-03-05" fails on the literal "-" here and is left
      // to wide_year.
      auto v = lead_number(s, i, 4, false);
      if (!v) return false;
      f.year = neg ? -*v : *v;
    } else if (d == 'm' || d == 'd' || d == 'H' || d == 'M' || d == 'S') {
      auto v = lead_number(s, i, 2, true);
      if (!v) return false;
      const int x = static_cast<int>(*v);
      switch (d) {
        case 'm': if (x < 1 || x > 12) return false; f.month = x; break;
        // Checks only 1 to 31; whether the day exists in its month is decided in try_patterns once
        // year and month are known, so February 30 passes here.
        case 'd': if (x < 1 || x > 31) return false; f.day = x; break;
        case 'H': if (x > 23) return false; f.hour = x; break;
        case 'M': if (x > 59) return false; f.minute = x; break;
        // Second 60 is accepted and clamped, not carried: "23:59:60" is read as 23:59:59.
        default: if (x > 60) return false; f.second = x == 60 ? 59 : x; break;
      }
    } else if (d == '6') {
      ++p;  // "%6f"
      std::size_t n = 0;
      std::int64_t v = 0;
      while (i < s.size() && n < 9 && is_digit(s[i])) v = v * 10 + (s[i++] - '0'), ++n;
      if (n == 0) return false;
      for (; n < 9; ++n) v *= 10;
      f.nanos = v;
    } else if (d == ':') {
      ++p;  // "%:z"
      if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return false;
      const bool neg = s[i] == '-';
      auto h = fixed_digits(s, i + 1, 2), m = fixed_digits(s, i + 4, 2);
      // The index i + 3 exists because the minute digits at i + 4 and i + 5 were already found.
      if (!h || !m || s[i + 3] != ':') return false;
      i += 6;
      int sec = 0;
      if (i < s.size() && s[i] == ':') {
        auto x = fixed_digits(s, i + 1, 2);
        if (!x) return false;
        sec = *x;
        i += 3;
      }
      // Hours up to 25 give at most 25:59:59, or 93599 seconds, which matches the limit in
      // parse_offset_suffix, so the rendered offset can be read back.
      if (*m > 59 || sec > 59 || *h > 25) return false;
      const std::int32_t off = *h * 3600 + *m * 60 + sec;
      f.offset = neg ? -off : off;
    }
  }
  // Leftover text is a mismatch; this is what keeps "%H:%M:%S" from accepting a time followed by a
  // fraction or an offset.
  return i == s.size();
}

// The flags tell canonical_text which parts to write, so they must agree with the items in text.
struct Pattern {
  std::string_view text;
  DatetimeKind kind;
  bool date, time, zone;
};

// Fractions need entries of their own because "%6f" demands at least one digit after the dot. The
// joins by space and by "T" are separate because literals match exactly.
constexpr Pattern kPatterns[] = {
    {"%Y-%m-%d", DatetimeKind::Date, true, false, false},
    {"%H:%M:%S.%6f%:z", DatetimeKind::TimeTz, false, true, true},
    {"%H:%M:%S%:z", DatetimeKind::TimeTz, false, true, true},
    {"%H:%M:%S.%6f", DatetimeKind::Time, false, true, false},
    {"%H:%M:%S", DatetimeKind::Time, false, true, false},
    {"%Y-%m-%d %H:%M:%S.%6f%:z", DatetimeKind::TimestampTz, true, true, true},
    {"%Y-%m-%d %H:%M:%S%:z", DatetimeKind::TimestampTz, true, true, true},
    {"%Y-%m-%dT%H:%M:%S.%6f%:z", DatetimeKind::TimestampTz, true, true, true},
    {"%Y-%m-%dT%H:%M:%S%:z", DatetimeKind::TimestampTz, true, true, true},
    {"%Y-%m-%d %H:%M:%S.%6f", DatetimeKind::Timestamp, true, true, false},
    {"%Y-%m-%d %H:%M:%S", DatetimeKind::Timestamp, true, true, false},
    {"%Y-%m-%dT%H:%M:%S.%6f", DatetimeKind::Timestamp, true, true, false},
    {"%Y-%m-%dT%H:%M:%S", DatetimeKind::Timestamp, true, true, false},
};

// Normalises width and separator: "2024-3-5 9:05:00" comes out as "2024-03-05T09:05:00".
std::string canonical_text(const Pattern& p, const Fields& f) {
  std::string out;
  if (p.date) out = fmt::format("{}-{:02}-{:02}", render_year(f.year), f.month, f.day);
  if (p.date && p.time) out += 'T';
  if (p.time) out += fmt::format("{:02}:{:02}:{:02}{}", f.hour, f.minute, f.second, render_fraction(f.nanos));
  if (p.zone) out += render_utc_offset(f.offset);
  return out;
}

// Reads the canonical text back with the strict parser of its kind, so a value that is returned
// can be read again by later conversions. Times pass at once, since match_pattern has already
// bounded their fields.
bool kind_test(DatetimeKind k, std::string_view text) {
  switch (k) {
    case DatetimeKind::Date: return parse_plain_date(text).has_value();
    case DatetimeKind::Time:
    case DatetimeKind::TimeTz: return true;
    case DatetimeKind::Timestamp: return timestamp_micros(text).has_value();
    case DatetimeKind::TimestampTz: {
      auto z = split_offset_suffix(text);
      return z && offset_timestamp_instant(z->base, z->seconds).has_value();
    }
  }
  return false;
}

std::optional<PathDatetime> try_patterns(std::string_view text) {
  for (const Pattern& p : kPatterns) {
    Fields f;
    if (!match_pattern(p.text, text, f)) continue;
    if (p.date && !calendar_ok(f.year, f.month, f.day)) continue;
    std::string canon = canonical_text(p, f);
    if (kind_test(p.kind, canon)) return PathDatetime{p.kind, std::move(canon)};
  }
  return std::nullopt;
}

// Step 2: a leading "-Y-" (Y years before the common era) becomes the
// astronomical year 1 - Y, computed in 64 bits.
std::string fold_bc_year(std::string_view t) {
  // For "-44-03-15", y is 44 and astro is -43, giving "-43-03-15". Canonical text must not go
  // through this step: "-0043" would be taken as 43 BCE and shift to year -42.
  std::string work(t);
  if (t.empty() || t[0] != '-') return work;
  // Searching from index 2 skips the sign and leaves at least one character for the year.
  const std::size_t p = t.find('-', 2);
  if (p == std::string_view::npos) return work;
  auto y = read_int32_decimal(t.substr(1, p - 1));
  if (!y) return work;
  const std::int64_t astro = 1 - static_cast<std::int64_t>(*y);
  std::string year = astro < 0 ? fmt::format("-{}", static_cast<std::int64_t>(*y) - 1) : fmt::format("{:04}", astro);
  return year + std::string(t.substr(p));
}

// Step 3: trailing zone letters resolved to an offset; none leaves the text.
std::optional<std::string> apply_zone_letters(const std::string& work) {
  std::size_t start = work.size();
  while (start > 0 && ((work[start - 1] >= 'A' && work[start - 1] <= 'Z') || (work[start - 1] >= 'a' && work[start - 1] <= 'z')))
    --start;
  // Gives none when there are no trailing letters or nothing stands before them; the caller then
  // tries the numeric offset on the unchanged text.
  if (start == work.size() || start == 0) return std::nullopt;
  const char before = work[start - 1];
  if (before == '\t' || before == '\n' || before == '\f' || before == '\r' || before == ' ') return std::nullopt;
  const std::string_view p(work.data(), start);
  // The text before the letters must already be strict, with two-digit fields. It is read with a
  // "T" join, then with its first space turned into "T", then as a plain timestamp, and last as a
  // bare time.
  std::optional<PlainTimestamp> at = read_timestamp(p, "T", 9);
  if (!at) {
    std::string spaced(p);
    if (auto sp = spaced.find(' '); sp != std::string::npos) spaced[sp] = 'T';
    at = read_timestamp(spaced, "T", 9);
  }
  if (!at) at = parse_plain_timestamp(p);
  if (!at) {
    // A bare time has no date, so year 0, January 1 is passed to the zone lookup in its place.
    if (auto tod = parse_time_of_day(p)) at = PlainTimestamp{PathDate{0, 1, 1}, *tod / 1000};
  }
  if (!at) return std::nullopt;
  auto off = resolve_zone_abbreviation(std::string_view(work).substr(start), at->date, at->micros);
  if (!off) return std::nullopt;
  // Only the letters are replaced: "09:05:00Z" with a resolved offset of 0 becomes
  // "09:05:00+00:00".
  return std::string(p) + render_utc_offset(*off);
}

// Step 4: a trailing numeric offset written loosely ("+5", "-05:3") becomes
// "+hh:mm". False ends recognition with the error.
bool normalise_numeric_offset(std::string& work) {
  // Only the rightmost character that is no digit or ":" can be the sign:
  // every other candidate has it after itself. One backward scan.
  std::size_t i = work.size();
  while (i > 0 && (is_digit(work[i - 1]) || work[i - 1] == ':')) --i;
  std::size_t sign = std::string::npos;
  // A sign before index 8 cannot follow a full HH:MM:SS, and a ":" must come earlier. This spares
  // date dashes: in "12024-03-05" the last "-" is at index 8, but no ":" precedes it.
  if (i > 0 && i - 1 >= 8 && i < work.size()) {
    const std::size_t at = i - 1;
    const char prev = work[at - 1];
    if ((work[at] == '+' || work[at] == '-') && (is_digit(prev) || prev == ' ') && work.find(':') < at) sign = at;
  }
  if (sign == std::string::npos) return true;
  const std::string_view rest = std::string_view(work).substr(sign + 1);
  const std::size_t colon = rest.find(':');
  // At most one colon is allowed, so a numeric offset with seconds is refused at this step.
  if (colon != std::string_view::npos && rest.find(':', colon + 1) != std::string_view::npos) return false;
  const std::string_view hours = rest.substr(0, colon);
  const std::string_view minutes = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  if (hours.empty()) return false;
  auto small = [](std::string_view d) {
    int v = 0;
    // The cap keeps long digit runs from overflowing while still failing the limits below. The
    // scan above left only digits and colons, so no digit check is needed.
    for (char c : d) v = std::min(v * 10 + (c - '0'), 1000);
    return v;
  };
  const int h = small(hours), m = small(minutes);
  // Without a colon all digits count as hours, so "+0530" reads as 530 and is refused.
  if (h >= 16 || m >= 60) return false;
  std::size_t end = sign;
  while (end > 0 && is_space(work[end - 1])) --end;
  // "09:05:00 +5" becomes "09:05:00+05:00", with the space before the sign dropped. The new string
  // is complete before work is replaced, so the views into work hold while it is formatted.
  work = fmt::format("{}{}{:02}:{:02}", std::string_view(work).substr(0, end), work[sign], h, m);
  return true;
}

// Step 6: years of five or more digits, or signed years the patterns refused.
std::optional<PathDatetime> wide_year(std::string_view t) {
  const std::size_t s = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
  const std::size_t dash = t.find('-', s + 1);
  if (dash == std::string_view::npos) return std::nullopt;
  const std::size_t n = dash - s;
  // An unsigned year of up to four digits stops here, so text the patterns refused for a bad date
  // gets no second reading.
  if (!(n >= 5 || (s == 1 && n >= 1))) return std::nullopt;
  for (std::size_t i = s; i < dash; ++i)
    if (!is_digit(t[i])) return std::nullopt;
  if (t.find_first_of(" T") == std::string_view::npos) {
    auto d = parse_plain_date(t);
    if (!d) return std::nullopt;
    return PathDatetime{DatetimeKind::Date, render_plain_date(*d)};
  }
  if (auto z = split_offset_suffix(t)) {
    auto ts = parse_plain_timestamp(z->base);
    if (!ts || !offset_timestamp_instant(z->base, z->seconds)) return std::nullopt;
    // The suffix is copied as written; the range check is on the UTC instant, so the local time
    // itself may lie just outside the range.
    return PathDatetime{DatetimeKind::TimestampTz, render_plain_timestamp(ts->date, ts->micros) + std::string(z->suffix)};
  }
  auto ts = parse_plain_timestamp(t);
  if (!ts || !timestamp_in_range(ts->date, ts->micros)) return std::nullopt;
  return PathDatetime{DatetimeKind::Timestamp, render_plain_timestamp(ts->date, ts->micros)};
}

}  // namespace

const char* datetime_kind_name(DatetimeKind k) {
  switch (k) {
    case DatetimeKind::Date: return "date";
    case DatetimeKind::Time: return "time";
    case DatetimeKind::TimeTz: return "timetz";
    case DatetimeKind::Timestamp: return "timestamp";
    case DatetimeKind::TimestampTz: return "timestamptz";
  }
  return "date";
}

const char* datetime_type_name(DatetimeKind k) {
  switch (k) {
    case DatetimeKind::Date: return "date";
    case DatetimeKind::Time: return "time without time zone";
    case DatetimeKind::TimeTz: return "time with time zone";
    case DatetimeKind::Timestamp: return "timestamp without time zone";
    case DatetimeKind::TimestampTz: return "timestamp with time zone";
  }
  return "date";
}

std::int64_t path_days_since_2000(const PathDate& d) {
  // days_from_civil counts from 1970-01-01, so the shift makes 2000-01-01 day 0 and 1999-12-31 day
  // -1.
  return days_from_civil(d.year, d.month, d.day) - kDaysFrom1970To2000;
}

void key_path_datetime(PathDatetime& v, std::int32_t year, int month, int day, std::int64_t nanos_of_day) {
  constexpr std::int64_t kNanosPerDay = 86'400'000'000'000;
  // A time ignores the date arguments, so it is handled before the year check. Each early return
  // leaves the value unkeyed, which is valid and only means its text is read when compared.
  if (v.kind == DatetimeKind::Time) {
    if (nanos_of_day < 0 || nanos_of_day >= kNanosPerDay) return;
    v.key = nanos_of_day;
    v.keyed = true;
    return;
  }
  if (year < 1 || year > 9999) return;
  const std::int64_t days =
      path_days_since_2000(PathDate{year, static_cast<std::uint8_t>(month), static_cast<std::uint8_t>(day)});
  if (v.kind == DatetimeKind::Date) {
    v.key = days;
    v.keyed = true;
  } else if (v.kind == DatetimeKind::Timestamp) {
    // The text keeps at most six fraction digits only for whole microseconds.
    if (nanos_of_day < 0 || nanos_of_day >= kNanosPerDay || nanos_of_day % 1000 != 0) return;
    // 2000-01-02 00:00:01 gives 1 day plus 1,000,000, or 86,401,000,000 microseconds.
    v.key = days * kMicrosPerDay + nanos_of_day / 1000;
    v.keyed = true;
  }
}

std::optional<std::int32_t> parse_offset_suffix(std::string_view t) {
  if (t.size() != 6 && t.size() != 9) return std::nullopt;
  if (t[0] != '+' && t[0] != '-') return std::nullopt;
  auto h = fixed_digits(t, 1, 2), m = fixed_digits(t, 4, 2);
  if (!h || !m || t[3] != ':' || *m >= 60) return std::nullopt;
  int s = 0;
  if (t.size() == 9) {
    auto x = fixed_digits(t, 7, 2);
    if (t[6] != ':' || !x || *x >= 60) return std::nullopt;
    s = *x;
  }
  std::int32_t v = *h * 3600 + *m * 60 + s;
  if (t[0] == '-') v = -v;
  // Two hour digits can reach 99, so the total is bounded here: "+25:59" passes with 93540,
  // "+26:00" is refused at 93600.
  if (v <= -93600 || v >= 93600) return std::nullopt;
  return v;
}

std::optional<OffsetSplit> split_offset_suffix(std::string_view text) {
  for (std::size_t len : {std::size_t{6}, std::size_t{9}}) {
    // One extra character is required so that the base is never empty; a lone "+05:30" is not
    // split.
    if (text.size() < len + 1) continue;
    const std::size_t i = text.size() - len;
    // The two lengths cannot both match, since the last six characters of "+05:30:15" start with
    // ":". The views returned point into the caller's text and must not outlive it.
    if (auto s = parse_offset_suffix(text.substr(i))) return OffsetSplit{text.substr(0, i), text.substr(i), *s};
  }
  return std::nullopt;
}

std::optional<std::int64_t> parse_time_of_day(std::string_view t) {
  // Handled apart because read_clock refuses hour 24. Only zeros may follow the dot, and at least
  // one is needed.
  if (t.starts_with("24:00:00")) {
    if (t.size() == 8) return 24 * 3600 * 1'000'000'000LL;
    if (t.size() < 10 || t[8] != '.') return std::nullopt;
    for (char c : t.substr(9))
      if (c != '0') return std::nullopt;
    return 24 * 3600 * 1'000'000'000LL;
  }
  return read_clock(t, 9);
}

std::optional<PathDate> split_plain_date(std::string_view t) {
  // Skips a leading sign so that it is not taken for the dash that ends the year.
  const std::size_t from = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
  const std::size_t dash = t.find('-', from);
  if (dash == std::string_view::npos) return std::nullopt;
  auto y = read_int32_decimal(t.substr(0, dash));
  const std::string_view md = t.substr(dash + 1);
  if (!y || md.size() != 5 || md[2] != '-') return std::nullopt;
  auto m = fixed_digits(md, 0, 2), d = fixed_digits(md, 3, 2);
  if (!m || !d) return std::nullopt;
  // Only the shape is checked: "2024-13-99" still yields month 13 and day 99, so callers must
  // apply the calendar rules.
  return PathDate{*y, static_cast<std::uint8_t>(*m), static_cast<std::uint8_t>(*d)};
}

std::optional<PathDate> parse_plain_date(std::string_view t) {
  auto d = split_plain_date(t);
  if (!d || !plain_date_rules(*d)) return std::nullopt;
  const std::int64_t jd = days_from_civil(d->year, d->month, d->day) + kJulianDayOf1970;
  // As unsigned, a negative Julian day becomes huge, so one comparison refuses both ends of the
  // range.
  if (static_cast<std::uint64_t>(jd) > static_cast<std::uint64_t>(kMaxJulianDay)) return std::nullopt;
  return d;
}

std::optional<PlainTimestamp> parse_plain_timestamp(std::string_view t) { return read_timestamp(t, " T", 6); }

bool timestamp_in_range(const PathDate& date, std::int64_t micros_of_day) {
  // 128 bits are needed because plain dates reach year 5874898, about 2.1 billion days, and that
  // many days in microseconds overflow 64 bits.
  const __int128 v = static_cast<__int128>(path_days_since_2000(date)) * kMicrosPerDay + micros_of_day;
  return v >= kPathMinTimestamp && v < kPathEndTimestamp;
}

std::optional<std::int64_t> timestamp_micros(std::string_view text) {
  auto ts = parse_plain_timestamp(text);
  if (!ts || !timestamp_in_range(ts->date, ts->micros)) return std::nullopt;
  // 64-bit arithmetic is enough here only because the range check came first.
  return path_days_since_2000(ts->date) * kMicrosPerDay + ts->micros;
}

std::optional<std::int64_t> offset_timestamp_instant(std::string_view text, std::int32_t offset_seconds) {
  auto ts = parse_plain_timestamp(text);
  if (!ts) return std::nullopt;
  // Local time minus the offset east of UTC: "2000-01-01T05:30:00" with 19800 gives instant 0.
  const __int128 v = static_cast<__int128>(path_days_since_2000(ts->date)) * kMicrosPerDay + ts->micros -
                     static_cast<__int128>(offset_seconds) * 1'000'000;
  if (v < kPathMinTimestamp || v >= kPathEndTimestamp) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::optional<PlainTimestamp> split_instant(std::int64_t micros) {
  // Flooring keeps the time of day non-negative before 2000: -1 gives day -1 and 86,399,999,999,
  // which is 1999-12-31 23:59:59.999999. Truncation would give day 0 and a negative time.
  const std::int64_t days = floor_div(micros, kMicrosPerDay);
  const std::int64_t tod = micros - days * kMicrosPerDay;
  const CivilDate c = civil_from_days(days + kDaysFrom1970To2000);
  if (c.year < -4713 || (c.year == -4713 && c.month < 11)) return std::nullopt;
  return PlainTimestamp{PathDate{static_cast<std::int32_t>(c.year), static_cast<std::uint8_t>(c.month),
                                 static_cast<std::uint8_t>(c.day)},
                        tod};
}

std::string render_plain_date(const PathDate& d) { return fmt::format("{}-{:02}-{:02}", render_year(d.year), d.month, d.day); }

std::string render_time_of_day(std::int64_t micros) {
  // Expects a non-negative count. A full day of 86,400,000,000 comes out as "24:00:00", which
  // parse_time_of_day accepts.
  const std::int64_t secs = micros / 1'000'000, frac = micros % 1'000'000;
  std::string out = fmt::format("{:02}:{:02}:{:02}", secs / 3600, secs / 60 % 60, secs % 60);
  if (frac != 0) {
    std::string f = fmt::format("{:06}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

std::string render_plain_timestamp(const PathDate& d, std::int64_t micros) {
  return render_plain_date(d) + "T" + render_time_of_day(micros);
}

std::string render_utc_offset(std::int32_t seconds) {
  // Widened before negation, because the smallest 32-bit value has no positive counterpart in 32
  // bits.
  const std::int64_t mag = seconds < 0 ? -static_cast<std::int64_t>(seconds) : seconds;
  std::string out = fmt::format("{}{:02}:{:02}", seconds < 0 ? '-' : '+', mag / 3600, mag / 60 % 60);
  // Seconds appear only when present, so 19800 gives "+05:30"; the two resulting lengths, 6 and 9,
  // are those split_offset_suffix looks for.
  if (mag % 60 != 0) out += fmt::format(":{:02}", mag % 60);
  return out;
}

Result<PathDatetime, DatetimeNotRecognized> parse_path_datetime(std::string_view input) {
  const std::string_view trimmed = trim_unicode_white_space(input);
  // Quotes the trimmed input, not the working string, so the message shows the text before any
  // rewriting.
  auto refuse = [&] { return Err{DatetimeNotRecognized{fmt::format("\"{}\"", trimmed)}}; };
  std::string work = fold_bc_year(trimmed);
  // A resolved zone bypasses the numeric step, which would refuse an offset with seconds such as
  // "+00:19:32" for its second colon.
  if (auto zoned = apply_zone_letters(work)) {
    work = std::move(*zoned);
  } else if (!normalise_numeric_offset(work)) {
    return refuse();
  }
  if (auto v = try_patterns(work)) return std::move(*v);
  if (auto v = wide_year(work)) return std::move(*v);
  return refuse();
}

}  // namespace viduvurar::sql
