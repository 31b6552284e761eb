/*
 * Turns date/time values into text, mostly by expanding a '%' pattern against one broken-down
 * time. STRFTIME and AT_TIMEZONE bring their value to microseconds since 1970 and check the
 * calendar range; broken_down then shifts it by an offset and splits it into fields, and Expander
 * walks the pattern and appends to one growing string. STRFTIME first runs a textual pre-pass, so
 * some directives are gone before Expander sees the pattern, while AT_TIMEZONE supplies fixed
 * patterns. TIMEDIFF bypasses patterns and formats its result directly.
 */
#include "sql/datetime/format.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "sql/datetime/arith.hpp"
#include "sql/datetime/calendar.hpp"
#include "sql/datetime/civil.hpp"
#include "sql/datetime/date_conversions.hpp"
#include "sql/datetime/zone.hpp"
#include "sql/limits.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::sql {
namespace {

constexpr const char* kWeekdays[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};

// The remainder in 0..b-1 for a positive b. C++ % takes the sign of the dividend, so for a day
// before 1970 -1 % 7 is -1; this returns 6, which is usable as a table index.
std::int64_t format_mod_nonneg(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// One directive's flags, width and colons.
struct Spec {
  char fill = 0;  // '0' or ' ' when a flag chose one
  bool no_pad = false, upper = false, swap = false;
  int width = -1;
  int colons = 0;
};

// A flag's fill and an explicit width win over the defaults, and no_pad wins over both. Spaces go
// before the minus sign, which counts towards the width; zeros go after it and the sign does not
// count. At width 4, -44 becomes " -44" with spaces and "-0044" with zeros.
void put_number(std::string& out, std::int64_t v, const Spec& s, char default_fill, int default_width) {
  const char fill = s.no_pad ? 0 : (s.fill ? s.fill : default_fill);
  const int width = s.width >= 0 ? s.width : default_width;
  char buf[24];
  // Negating in unsigned arithmetic gives the right magnitude even for the smallest 64-bit value,
  // whose signed negation would overflow.
  const std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  const auto r = std::to_chars(buf, buf + sizeof buf, mag);
  const int digits = static_cast<int>(r.ptr - buf);
  if (fill == ' ' && width > digits + (v < 0))
    out.append(static_cast<std::size_t>(width - digits - (v < 0)), ' ');
  if (v < 0) out += '-';
  if (fill == '0' && width > digits) out.append(static_cast<std::size_t>(width - digits), '0');
  out.append(buf, r.ptr);
}

// The case flags touch ASCII letters only. With both set, lower case is raised and upper case
// lowered, the same as swap alone. Padding goes on the left, counts bytes, and uses spaces unless
// the '0' flag was given.
void put_text(std::string& out, std::string_view text, const Spec& s) {
  std::string t(text);
  for (char& c : t) {
    const bool lower = c >= 'a' && c <= 'z', upper = c >= 'A' && c <= 'Z';
    if (s.upper && lower) {
      c = static_cast<char>(c - 32);
    } else if (s.swap && lower) {
      c = static_cast<char>(c - 32);
    } else if (s.swap && upper) {
      c = static_cast<char>(c + 32);
    }
  }
  if (!s.no_pad && s.width > static_cast<int>(t.size())) {
    out.append(static_cast<std::size_t>(s.width) - t.size(), s.fill == '0' ? '0' : ' ');
  }
  out += t;
}

// "+hhmm", "+hh:mm", "+hh:mm:ss", or the shortest of the colon forms.
std::string offset_text(std::int32_t offset, int colons) {
  const char sign = offset < 0 ? '-' : '+';
  const std::int64_t mag = std::abs(static_cast<std::int64_t>(offset));
  const std::int64_t h = mag / 3600, m = mag / 60 % 60, sec = mag % 60;
  // Forms 0 and 1 drop the seconds of the offset. Three colons reach the default case, which keeps
  // what is needed: 3600 gives "+01", 19800 gives "+05:30" and 561 gives "+00:09:21".
  switch (colons) {
    case 0: return fmt::format("{}{:02}{:02}", sign, h, m);
    case 1: return fmt::format("{}{:02}:{:02}", sign, h, m);
    case 2: return fmt::format("{}{:02}:{:02}:{:02}", sign, h, m, sec);
    default:
      if (sec != 0) return fmt::format("{}{:02}:{:02}:{:02}", sign, h, m, sec);
      if (m != 0) return fmt::format("{}{:02}:{:02}", sign, h, m);
      return fmt::format("{}{:02}", sign, h);
  }
}

// The fraction of the second as `digits` digits (truncated, zero-extended).
void put_fraction(std::string& out, std::int64_t nanos, int digits) {
  // The nine digits are laid out with their leading zeros, so stopping early truncates: 5,000,000
  // ns is "005000000", and three digits of it are "005". Places past the ninth are written as '0'.
  char buf[9];
  std::int64_t n = nanos;
  for (int i = 8; i >= 0; --i, n /= 10) buf[i] = static_cast<char>('0' + n % 10);
  for (int i = 0; i < digits; ++i) out += i < 9 ? buf[i] : '0';
}

struct IsoWeek {
  std::int64_t year, week;
};
// An ISO week belongs to the year that holds its Thursday, so the date is first moved to the
// Thursday of its Monday-based week. Day 0 was a Thursday, hence the + 3. 2021-01-01 is day 18628,
// four days past Monday; its Thursday is 2020-12-31, which gives week 365 / 7 + 1 = 53 of 2020.
IsoWeek iso_week(std::int64_t days) {
  const std::int64_t thursday = days - format_mod_nonneg(days + 3, 7) + 3;
  const std::int64_t ty = civil_from_days(thursday).year;
  return IsoWeek{ty, (thursday - days_from_civil(ty, 1, 1)) / 7 + 1};
}

// The reason expand gives when the text passes the limit on a built value.
constexpr std::string_view kTooLarge = "result over the size limit";

// Keeps a reference, so the broken-down time and the text behind its zone views must outlive the
// Expander. Composite directives such as %F call expand again with a fixed pattern on the same
// output; none of those patterns contains another composite, so the recursion ends after one
// level.
class Expander {
 public:
  explicit Expander(const BrokenDownTime& tm) : tm_(tm) {}

  // The reason on failure.
  Result<void, std::string> expand(std::string_view p, std::string& out) {
    for (std::size_t i = 0; i < p.size();) {
      // One directive writes at most a few hundred bytes (a width is at
      // most 255), so testing before each keeps the text near the limit.
      if (out.size() > kMaxBuiltValueBytes) return Err{std::string(kTooLarge)};
      if (p[i] != '%') {
        out += p[i++];
        continue;
      }
      ++i;
      Spec s;
      // Flags may repeat and come in any order; the later of '_' and '0' wins. A '0' here is a
      // flag, which is why the width below has to start with 1 to 9.
      for (; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '-') {
          s.no_pad = true;
        } else if (c == '_') {
          s.fill = ' ';
        } else if (c == '0') {
          s.fill = '0';
        } else if (c == '^') {
          s.upper = true;
        } else if (c == '#') {
          s.swap = true;
        } else {
          break;
        }
      }
      if (i < p.size() && p[i] >= '1' && p[i] <= '9') {
        int w = 0;
        while (i < p.size() && p[i] >= '0' && p[i] <= '9') {
          w = w * 10 + (p[i++] - '0');
          // Tested after each digit, so a long run of digits stops before w can overflow.
          if (w > 255) return Err{std::string("width exceeds 255")};
        }
        s.width = w;
      }
      while (i < p.size() && p[i] == ':') ++s.colons, ++i;
      if (s.colons > 3) return Err{std::string("more than three colons in a directive")};
      if (i >= p.size()) return Err{std::string("unexpected end of format after '%'")};
      const char letter = p[i++];
      if (letter == '.') {
        int digits = -1;
        if (i < p.size() && p[i] >= '0' && p[i] <= '9') digits = p[i++] - '0';
        if (i >= p.size() || p[i] != 'f')
          return Err{std::string("'%.' must be followed by an optional digit and 'f'")};
        ++i;
        // Without a digit the shortest fraction is written: nothing for a whole second, ".25" for
        // 250,000,000 ns. The zero test must come first, because stripping trailing zeros from 0
        // would never end.
        if (digits < 0) {
          if (tm_.nanos == 0) continue;
          int n = 9;
          std::int64_t f = tm_.nanos;
          while (f % 10 == 0) f /= 10, --n;
          out += '.';
          put_fraction(out, tm_.nanos, n);
        } else {
          out += '.';
          put_fraction(out, tm_.nanos, digits);
        }
        continue;
      }
      VIDU_TRY(directive(letter, s, out));
    }
    return {};
  }

 private:
  Result<void, std::string> directive(char letter, Spec s, std::string& out) {
    // Day 0 was a Thursday, so adding 4 puts Sunday at 0: day 0 gives 4 and day 3 gives 0.
    const std::int64_t wday = format_mod_nonneg(tm_.days + 4, 7);  // 0 = Sunday
    const std::int64_t yday = tm_.days - days_from_civil(tm_.year, 1, 1);  // 0-based
    switch (letter) {
      case '%': out += '%'; return {};
      case 'A': put_text(out, kWeekdays[wday], s); return {};
      case 'a': put_text(out, std::string_view(kWeekdays[wday], 3), s); return {};
      case 'B': put_text(out, kMonths[tm_.month - 1], s); return {};
      case 'b':
      case 'h': put_text(out, std::string_view(kMonths[tm_.month - 1], 3), s); return {};
      case 'C': put_number(out, tm_.year / 100, s, 0, 0); return {};
      // Composites do not pass flags or width to the inner pattern; '^' is carried over by
      // choosing a pattern that has it on %a.
      case 'c': return expand(s.upper ? "%Y M%m %-d, %^a %H:%M:%S" : "%Y M%m %-d, %a %H:%M:%S", out);
      case 'D': return expand("%m/%d/%y", out);
      case 'd': put_number(out, tm_.day, s, '0', 2); return {};
      case 'e': put_number(out, tm_.day, s, ' ', 2); return {};
      case 'F': return expand("%Y-%m-%d", out);
      case 'G': put_number(out, iso_week(tm_.days).year, s, '0', 4); return {};
      case 'g': put_number(out, format_mod_nonneg(iso_week(tm_.days).year, 100), s, '0', 2); return {};
      case 'H': put_number(out, tm_.hour, s, '0', 2); return {};
      case 'I': put_number(out, tm_.hour % 12 == 0 ? 12 : tm_.hour % 12, s, '0', 2); return {};
      case 'k': put_number(out, tm_.hour, s, ' ', 2); return {};
      case 'l': put_number(out, tm_.hour % 12 == 0 ? 12 : tm_.hour % 12, s, ' ', 2); return {};
      case 'j': put_number(out, yday + 1, s, '0', 3); return {};
      case 'M': put_number(out, tm_.minute, s, '0', 2); return {};
      case 'm': put_number(out, tm_.month, s, '0', 2); return {};
      case 'N': put_fraction(out, tm_.nanos, s.width >= 0 ? s.width : 9); return {};
      // The width is the digit count here, not padding. The STRFTIME pre-pass replaces a bare %f,
      // but "%3f" passes through it and arrives here.
      case 'f':
        if (s.width <= 0) return Err{std::string("'%f' needs a width of at least 1")};
        put_fraction(out, tm_.nanos, s.width);
        return {};
      case 'n': out += '\n'; return {};
      case 't': out += '\t'; return {};
      case 'P': put_text(out, tm_.hour < 12 ? "am" : "pm", s); return {};
      case 'p': put_text(out, tm_.hour < 12 ? "AM" : "PM", s); return {};
      case 'Q':
        put_text(out, s.colons > 0 ? offset_text(tm_.offset_seconds, s.colons) : std::string(tm_.zone_name),
                 s);
        return {};
      case 'q': put_number(out, (tm_.month - 1) / 3 + 1, s, 0, 0); return {};
      case 'R': return expand("%H:%M", out);
      case 'T':
      case 'X': return expand("%H:%M:%S", out);
      case 'r': return expand(s.upper ? "%-I:%M:%S %^p" : "%-I:%M:%S %p", out);
      case 'S': put_number(out, tm_.second, s, '0', 2); return {};
      case 's': put_number(out, tm_.unix_seconds, s, 0, 0); return {};
      // Days before the year's first Sunday are week 0. If 1 January is a Saturday, (0 + 7 - 6) /
      // 7 is 0, and the next day gives (1 + 7 - 0) / 7 = 1. %W does the same with Monday
      // renumbered to 0.
      case 'U': put_number(out, (yday + 7 - wday) / 7, s, '0', 2); return {};
      case 'W': put_number(out, (yday + 7 - format_mod_nonneg(wday + 6, 7)) / 7, s, '0', 2); return {};
      case 'V': put_number(out, iso_week(tm_.days).week, s, '0', 2); return {};
      case 'u': put_number(out, wday == 0 ? 7 : wday, s, 0, 0); return {};
      case 'w': put_number(out, wday, s, 0, 0); return {};
      case 'x': return expand("%Y M%m %-d", out);
      case 'Y': put_number(out, tm_.year, s, '0', 4); return {};
      case 'y': put_number(out, format_mod_nonneg(tm_.year, 100), s, '0', 2); return {};
      case 'Z': put_text(out, tm_.zone_abbrev, s); return {};
      case 'z': put_text(out, offset_text(tm_.offset_seconds, s.colons), s); return {};
      default: break;
    }
    return Err{fmt::format("unsupported directive '%{}'", letter)};
  }

  const BrokenDownTime& tm_;
};

// The pre-pass of STRFTIME: %J, %f and %s are put in; every other '%' pair is kept.
std::string strftime_prepass(std::string_view format, std::int64_t t) {
  const DayAndTime s = split_timestamp(t);
  std::string out;
  out.reserve(format.size() + 16);
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out += c;
      continue;
    }
    const char next = format[i + 1];
    if (next == 'J') {
      // 2440587.5 is the Julian date of 1970-01-01 00:00 UTC; Julian days begin at noon, hence the
      // half. Noon of day 0 gives 2440588.
      const double jd =
          (static_cast<double>(s.day) + 2440587.5) + static_cast<double>(s.time) / 86400000000.0;
      char buf[64];
      const auto r = std::to_chars(buf, buf + sizeof buf, jd, std::chars_format::fixed);
      out.append(buf, r.ptr);
    } else if (next == 'f') {
      out += fmt::format("{:06}", s.time % kMicrosPerSecond);
    } else if (next == 's') {
      out += fmt::format("{}", t / kMicrosPerSecond);
    } else {
      // Copying both characters and stepping past them keeps the pairs aligned: in "%%J" the first
      // pair is "%%", so the J stays an ordinary letter.
      out += c;
      out += next;
    }
    ++i;
  }
  return out;
}

}  // namespace

// The calendar and clock fields describe the shifted local time, while unix_seconds keeps the
// unshifted instant, floored so that t = -1 falls in second -1. The zone views stay "UTC" until
// the caller sets them.
BrokenDownTime broken_down(std::int64_t t, std::int32_t offset_seconds) {
  const std::int64_t local = t + static_cast<std::int64_t>(offset_seconds) * kMicrosPerSecond;
  const DayAndTime s = split_timestamp(local);
  const CivilDate c = civil_from_days(s.day);
  const ClockFields f = split_time_of_day(s.time);
  BrokenDownTime tm;
  tm.unix_seconds = floor_div(t, kMicrosPerSecond);
  tm.days = s.day;
  tm.year = c.year;
  tm.month = c.month;
  tm.day = c.day;
  tm.hour = static_cast<unsigned>(f.hours);
  tm.minute = static_cast<unsigned>(f.minutes);
  tm.second = static_cast<unsigned>(f.seconds);
  tm.nanos = f.micros * 1000;
  tm.offset_seconds = offset_seconds;
  return tm;
}

Result<std::string, std::string> expand_pattern(std::string_view pattern, const BrokenDownTime& tm) {
  std::string out;
  Expander e(tm);
  VIDU_TRY(e.expand(pattern, out));
  return out;
}

Result<Value, SqlError> eval_strftime(std::span<const Value> args) {
  if (args.size() < 2) return Err{SqlError::invalid_value("STRFTIME requires format + value")};
  if (args[0].is_null() || args[1].is_null()) return Value::null();
  if (!args[0].is(ValueTag::Text))
    return Err{SqlError::type_mismatch("TEXT format", value_type_name(args[0]))};
  const Value& v = args[1];
  std::int64_t t;
  if (v.is(ValueTag::Time)) {
    // A TIME counts from midnight, so it is formatted as a moment on 1970-01-01.
    t = v.as_time();
  } else if (v.is(ValueTag::Timestamp)) {
    t = v.as_timestamp();
  } else if (v.is(ValueTag::Date)) {
    t = VIDU_TRY(date_to_timestamp(v.as_date()));
  } else {
    return Err{SqlError::type_mismatch("temporal type", value_type_name(v))};
  }
  if (!in_calendar_range(t)) return Err{SqlError::invalid_value("ts: " + calendar_range_error(t))};
  const std::string_view format = args[0].as_text();
  // The pre-pass writes at most 20 bytes for each 2 of %J, %f and %s.
  VIDU_TRY(check_built_size("strftime", std::uint64_t{format.size()} * 10));
  auto r = expand_pattern(strftime_prepass(format, t), broken_down(t, 0));
  // The size failure is told apart from a bad pattern by its text, so kTooLarge must stay unlike
  // the other reasons.
  if (!r && r.error() == kTooLarge)
    return Err{SqlError::invalid_value(
        fmt::format("strftime: the result would be over the limit of {} bytes", kMaxBuiltValueBytes))};
  if (!r)
    return Err{SqlError::invalid_value(fmt::format("strftime: invalid format '{}': {}", format, r.error()))};
  return Value::text(*r);
}

Result<Value, SqlError> eval_at_timezone(std::span<const Value> args) {
  if (args[0].is_null() || args[1].is_null()) return Value::null();
  const Value& v = args[0];
  if (!v.is(ValueTag::Date) && !v.is(ValueTag::Timestamp)) {
    return Err{SqlError::type_mismatch("TIMESTAMP or DATE", value_type_name(v))};
  }
  if (!args[1].is(ValueTag::Text))
    return Err{SqlError::type_mismatch("TEXT time zone", value_type_name(args[1]))};
  const std::string_view zone_text = args[1].as_text();
  const std::string upper_prefix = ascii_lower(zone_text.substr(0, 4));
  // The sign in "UTC+5" can be read two ways: east of Greenwich as in ISO 8601, or west as in the
  // Etc/GMT names. Such texts are refused in either letter case, before the zone is parsed.
  if (upper_prefix == "utc+" || upper_prefix == "utc-") {
    return Err{SqlError::invalid_timezone(fmt::format(
        "'{}' is ambiguous \u2014 use ISO-8601 offset like '+05:00' or named zone like 'Etc/GMT-5'",
        zone_text))};
  }
  const std::int64_t t = v.is(ValueTag::Date) ? VIDU_TRY(date_to_timestamp(v.as_date())) : v.as_timestamp();
  // Infinities are answered before the zone is parsed and the range tested, so they give text even
  // with a zone name that does not parse.
  if (t == kTimestampNegInfinity) return Value::text("-infinity");
  if (t == kTimestampPosInfinity) return Value::text("infinity");
  const TimeZone zone = VIDU_TRY(parse_time_zone(zone_text));
  if (!in_calendar_range(t)) {
    return Err{SqlError::invalid_timestamp_literal(fmt::format("{}: {}", t, calendar_range_error(t)))};
  }
  const ZoneState state = zone.state_at(floor_div(t, kMicrosPerSecond));
  BrokenDownTime tm = broken_down(t, state.offset_seconds);
  const std::string name = zone.name();
  // The field is a view, so the string behind it needs a variable that lives until the pattern has
  // been expanded.
  tm.zone_name = name;
  tm.zone_abbrev = state.abbrev;
  const char* pattern = t % kMicrosPerSecond == 0 ? "%Y-%m-%d %H:%M:%S%:z" : "%Y-%m-%d %H:%M:%S%.6f%:z";
  auto r = expand_pattern(pattern, tm);
  VIDU_ASSERT(r.ok(), "fixed AT_TIMEZONE pattern failed to expand");
  return Value::text(*r);
}

Result<Value, SqlError> eval_timediff(std::span<const Value> args) {
  if (args[0].is_null() || args[1].is_null()) return Value::null();
  const std::int64_t a = VIDU_TRY(temporal_to_timestamp(args[0]));
  const std::int64_t b = VIDU_TRY(temporal_to_timestamp(args[1]));
  const Interval d = VIDU_TRY(timestamp_minus_timestamp(a, b));
  // One sign stands for the whole difference: the days decide it, and the clock part does so only
  // when there are no days. Both parts are then written as magnitudes.
  const bool negative = d.days < 0 || (d.days == 0 && d.micros < 0);
  const ClockFields c = split_time_of_day(d.micros < 0 ? -d.micros : d.micros);
  return Value::text(fmt::format("{}{:04}-00-00 {:02}:{:02}:{:02}.{:06}", negative ? '-' : '+',
                                 std::abs(static_cast<std::int64_t>(d.days)), c.hours, c.minutes, c.seconds,
                                 c.micros));
}

}  // namespace viduvurar::sql
