/*
 * Turns JSON string text into a datetime value of a requested kind, and orders two such values. A
 * cast parses the input, converts it, then rounds it if a precision was given. A value that cannot
 * be read or converted ends in one "format is not recognized" error, while a missing zone
 * permission travels separately as TimeZoneUsage. Values pass between the steps as a kind plus
 * text, so several conversions just edit the text and compute numbers for range checks. Comparison
 * prefers stored keys and otherwise reads both texts back.
 */
#include "sql/json/path_datetime_methods.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sql/datetime/civil.hpp"
#include "sql/json/path_zone.hpp"

namespace viduvurar::sql {

namespace {

using K = JsonPathErrorKind;
using Kind = DatetimeKind;

bool has_zone(Kind k) { return k == Kind::TimeTz || k == Kind::TimestampTz; }
bool is_time(Kind k) { return k == Kind::Time || k == Kind::TimeTz; }

JsonPathError zone_usage(Kind from, Kind to) {
  return JsonPathError{K::TimeZoneUsage, fmt::format("cannot convert value from {} to {} without time zone usage",
                                                     datetime_kind_name(from), datetime_kind_name(to))};
}

const char* method_name(MethodKind m) {
  switch (m) {
    case MethodKind::Date: return "date";
    case MethodKind::Time: return "time";
    case MethodKind::TimeTz: return "time_tz";
    case MethodKind::Timestamp: return "timestamp";
    // Any other method kind also lands here, as it does in target_kind, so callers must pass one
    // of the five datetime methods.
    default: return "timestamp_tz";
  }
}

Kind target_kind(MethodKind m) {
  switch (m) {
    case MethodKind::Date: return Kind::Date;
    case MethodKind::Time: return Kind::Time;
    case MethodKind::TimeTz: return Kind::TimeTz;
    case MethodKind::Timestamp: return Kind::Timestamp;
    default: return Kind::TimestampTz;
  }
}

// The conversion table: the converted value, none when refused or failed,
// or TimeZoneUsage when it needs the zone without the flag.
Result<std::optional<PathDatetime>, JsonPathError> convert(const PathDatetime& v, Kind to, const DatetimeSession& s) {
  using Out = std::optional<PathDatetime>;
  const Kind from = v.kind;
  if (from == to) return Out{v};
  const std::string& t = v.text;
  // Zone-reading branches other than timestamp_tz to time_tz call this before touching the value,
  // so a forbidden conversion reports TimeZoneUsage even when the value itself would fail.
  auto needs_flag = [&]() -> Result<void, JsonPathError> {
    if (!s.tz) return Err{zone_usage(from, to)};
    return {};
  };
  switch (from) {
    case Kind::Date: {
      if (to == Kind::Timestamp) {
        std::string ts = t + "T00:00:00";
        // The micros are computed for the check alone: a date whose midnight is no valid timestamp
        // gives none.
        if (!timestamp_micros(ts)) return Out{};
        return Out{PathDatetime{to, std::move(ts)}};
      }
      if (to != Kind::TimestampTz) return Out{};
      VIDU_TRY(needs_flag());
      auto d = parse_plain_date(t);
      if (!d || !timestamp_in_range(*d, 0)) return Out{};
      const std::int32_t off = zone_offset_at_local(s.zone, *d, 0);
      const std::int64_t local = path_days_since_2000(*d) * kMicrosPerDay;
      // The instant is local midnight minus the zone's offset there: 2000-01-02 at +01:00 gives
      // 86,400,000,000 - 3,600,000,000 = 82,800,000,000. It needs its own range test, because the
      // subtraction can carry a local time that passed over either bound.
      const __int128 instant = static_cast<__int128>(local) - static_cast<__int128>(off) * 1'000'000;
      if (instant < kPathMinTimestamp || instant >= kPathEndTimestamp) return Out{};
      return Out{PathDatetime{to, t + "T00:00:00" + render_utc_offset(off)}};
    }
    case Kind::Time: {
      if (to != Kind::TimeTz) return Out{};
      VIDU_TRY(needs_flag());
      // A bare time has no date, so the session's current date is supplied for finding the offset,
      // which in many zones changes over the year.
      auto off = session_offset_text(t, s.zone, s.current);
      if (!off) return Out{};
      return Out{PathDatetime{to, t + *off}};
    }
    case Kind::TimeTz: {
      if (to != Kind::Time) return Out{};
      auto z = split_offset_suffix(t);
      if (!z) return Out{};
      // The offset is cut off without shifting the clock: 12:00:00+05:00 becomes 12:00:00. The
      // session zone is not read, so no flag is needed.
      return Out{PathDatetime{to, std::string(z->base)}};
    }
    case Kind::Timestamp: {
      const std::size_t tpos = t.find('T');
      // Without a 'T', tpos is npos and substr keeps the whole text, which is why only the
      // conversion to time has to test for it.
      if (to == Kind::Date) return Out{PathDatetime{to, t.substr(0, tpos)}};
      if (to == Kind::Time) {
        if (tpos == std::string::npos) return Out{};
        return Out{PathDatetime{to, t.substr(tpos + 1)}};
      }
      if (to != Kind::TimestampTz) return Out{};
      VIDU_TRY(needs_flag());
      // The instant serves only as proof that this local time has one in the session zone; the
      // result keeps the local text and gains an offset.
      if (!local_timestamp_instant(t, s.zone)) return Out{};
      auto off = session_offset_text(t, s.zone, s.current);
      if (!off) return Out{};
      return Out{PathDatetime{to, t + *off}};
    }
    case Kind::TimestampTz: {
      if (to != Kind::TimeTz) VIDU_TRY(needs_flag());
      auto z = split_offset_suffix(t);
      if (!z) return Out{};
      // The value's own offset leads to the instant, which is then read in the session zone, so
      // the day can change: 2000-01-01T23:30:00+00:00 in a +01:00 session has the date 2000-01-02.
      auto instant = offset_timestamp_instant(z->base, z->seconds);
      if (!instant) return Out{};
      auto local = instant_to_local(*instant, s.zone);
      if (!local) return Out{};
      switch (to) {
        case Kind::Date: {
          const std::int64_t jd = days_from_civil(local->date.year, local->date.month, local->date.day) + 2440588;
          if (jd < 0 || jd > 2147483493) return Out{};
          return Out{PathDatetime{to, render_plain_date(local->date)}};
        }
        case Kind::Time: return Out{PathDatetime{to, render_time_of_day(local->micros)}};
        case Kind::TimeTz:
          return Out{PathDatetime{to, render_time_of_day(local->micros) + render_utc_offset(local->offset)}};
        default:
          // Only Timestamp reaches this branch, since equal kinds returned at the top. The local
          // reading is tested because the zone shift can move it out of the timestamp range.
          if (!timestamp_in_range(local->date, local->micros)) return Out{};
          return Out{PathDatetime{to, render_plain_timestamp(local->date, local->micros)}};
      }
    }
  }
  return Out{};
}

// Rounds an instant to a multiple of `unit`, halves away from zero.
std::int64_t round_away(std::int64_t v, std::int64_t unit) {
  const bool neg = v < 0;
  // Negating in unsigned arithmetic stays defined for the smallest int64. With a unit of
  // 1,000,000, -1,500,000 becomes 1,500,000 + 500,000 = 2,000,000 and is returned as -2,000,000.
  const std::uint64_t mag = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  const std::uint64_t u = static_cast<std::uint64_t>(unit);
  const std::uint64_t r = (mag + u / 2) / u * u;
  return neg ? -static_cast<std::int64_t>(r) : static_cast<std::int64_t>(r);
}

std::optional<std::string> rounded_text(const PathDatetime& v, int precision) {
  std::int64_t unit = 1;
  // The unit is the microseconds in the last digit kept: precision 2 gives 10,000, and precision 6
  // leaves 1, which changes nothing.
  for (int i = precision; i < 6; ++i) unit *= 10;
  std::string_view base = v.text, suffix;
  std::int32_t offset = 0;
  if (auto z = split_offset_suffix(v.text)) {
    base = z->base;
    suffix = z->suffix;
    offset = z->seconds;
  }
  switch (v.kind) {
    case Kind::Date: return v.text;
    case Kind::Time:
    case Kind::TimeTz: {
      auto nanos = parse_time_of_day(base);
      if (!nanos) return std::nullopt;
      // Anything below a microsecond is dropped first, then half a unit is added and the rest cut:
      // 12:00:00.25 to one digit is 250,000 + 50,000 = 300,000, so .3.
      const std::int64_t micros = (*nanos / 1000 + unit / 2) / unit * unit;
      std::string out = micros >= kMicrosPerDay ? std::string("24:00:00") : render_time_of_day(micros);
      return out + std::string(suffix);
    }
    case Kind::Timestamp: {
      auto micros = timestamp_micros(v.text);
      if (!micros) return std::nullopt;
      const std::int64_t r = round_away(*micros, unit);
      // The range is tested after rounding, because rounding up can reach the excluded end bound.
      if (r < kPathMinTimestamp || r >= kPathEndTimestamp) return std::nullopt;
      auto split = split_instant(r);
      if (!split) return std::nullopt;
      return render_plain_timestamp(split->date, split->micros);
    }
    case Kind::TimestampTz: {
      if (suffix.empty()) return std::nullopt;
      auto instant = offset_timestamp_instant(base, offset);
      if (!instant) return std::nullopt;
      // The instant's sign decides ties, not the written clock: 2000-01-01T00:30:00.5+01:00 lies
      // 1799.5 seconds before the epoch, rounds to 1800 before it and so reads 00:30:00+01:00.
      const std::int64_t r = round_away(*instant, unit);
      if (r < kPathMinTimestamp || r >= kPathEndTimestamp) return std::nullopt;
      auto local = instant_to_local(r, TimeZone::fixed(offset));
      if (!local) return std::nullopt;
      return render_plain_timestamp(local->date, local->micros) + std::string(suffix);
    }
  }
  return std::nullopt;
}

int sign_of(__int128 d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

}  // namespace

Result<PathDatetime, JsonPathError> apply_time_precision(const PathDatetime& v, int precision) {
  auto text = rounded_text(v, precision);
  if (!text) return Err{JsonPathError{K::InvalidDatetimeInput, fmt::format("invalid datetime input: {}", v.text)}};
  return PathDatetime{v.kind, std::move(*text)};
}

Result<PathDatetime, JsonPathError> eval_datetime_cast_method(std::string_view input, const ItemMethod& m,
                                                              const DatetimeSession& s) {
  const char* name = method_name(m.kind);
  std::optional<int> precision;
  if (m.precision) {
    const std::int64_t p = *m.precision;
    // This runs before the input is parsed, so it wins over unrecognized text. A precision that
    // fits an int is clamped, not refused: 9 acts as 6 and -1 as 0.
    if (p < INT32_MIN || p > INT32_MAX)
      return Err{JsonPathError{K::TimePrecisionNotInteger,
                               fmt::format("time precision of jsonpath item method .{}() is out of range for type integer", name)}};
    precision = static_cast<int>(std::clamp<std::int64_t>(p, 0, 6));
  }
  auto not_recognized = [&] {
    return Err{JsonPathError{K::KindFormatNotRecognized, fmt::format("{} format is not recognized: \"{}\"", name, input)}};
  };
  auto recognized = parse_path_datetime(input);
  if (!recognized) return not_recognized();
  // A TimeZoneUsage error goes straight to the caller here; an empty optional is the other failure
  // and becomes the error quoting the original input.
  auto converted = VIDU_TRY(convert(recognized.value(), target_kind(m.kind), s));
  if (!converted) return not_recognized();
  if (precision) return apply_time_precision(*converted, *precision);
  return std::move(*converted);
}

Result<std::optional<int>, JsonPathError> compare_path_datetimes(const PathDatetime& l, const PathDatetime& r,
                                                                 const DatetimeSession& s) {
  using Out = std::optional<int>;
  const Kind a = l.kind, b = r.kind;
  auto timestamps = [](std::string_view x, std::string_view y) -> Out {
    auto p = timestamp_micros(x), q = timestamp_micros(y);
    if (!p || !q) return std::nullopt;
    return sign_of(static_cast<__int128>(*p) - *q);
  };
  auto times = [&]() -> Out {
    auto p = time_compare_key(l.text, a, s.zone, s.current), q = time_compare_key(r.text, b, s.zone, s.current);
    if (!p || !q) return std::nullopt;
    // Times compare as clock minus offset, so 12:00+01:00 equals 11:00+00:00. Nothing wraps at
    // midnight: 00:30+01:00 counts as minus 30 minutes and sorts before 23:30+00:00.
    return sign_of(static_cast<__int128>(p->nanos - p->offset_nanos) - (q->nanos - q->offset_nanos));
  };
  auto instants = [&]() -> Out {
    auto p = instant_compare_key(l.text, a, s.zone), q = instant_compare_key(r.text, b, s.zone);
    if (!p || !q) return std::nullopt;
    return sign_of(*p - *q);
  };
  if (l.keyed && r.keyed) {  // the keys are what the texts read back as
    if (a == b) return Out{sign_of(l.key - r.key)};
    // Date keys count days and timestamp keys microseconds, so the date is scaled to its midnight:
    // day 1 becomes 86,400,000,000.
    if (a == Kind::Date && b == Kind::Timestamp) return Out{sign_of(l.key * kMicrosPerDay - r.key)};
    if (a == Kind::Timestamp && b == Kind::Date) return Out{sign_of(l.key - r.key * kMicrosPerDay)};
  }
  if (a == b) {
    switch (a) {
      case Kind::Date: {
        auto p = parse_plain_date(l.text), q = parse_plain_date(r.text);
        if (!p || !q) return Out{};
        return Out{sign_of(path_days_since_2000(*p) - path_days_since_2000(*q))};
      }
      case Kind::Time: {
        auto p = parse_time_of_day(l.text), q = parse_time_of_day(r.text);
        if (!p || !q) return Out{};
        return Out{sign_of(static_cast<__int128>(*p) - *q)};
      }
      // Two values of the same zoned kind compare without the flag, as both carry their own
      // offset.
      case Kind::TimeTz: return times();
      case Kind::Timestamp: return timestamps(l.text, r.text);
      case Kind::TimestampTz: return instants();
    }
  }
  if (a == Kind::Date && b == Kind::Timestamp) return timestamps(l.text + "T00:00:00", r.text);
  if (a == Kind::Timestamp && b == Kind::Date) return timestamps(l.text, r.text + "T00:00:00");
  if (!has_zone(a) && !has_zone(b)) return Out{};  // date or timestamp against time
  if (!s.tz) {
    const Kind plain = has_zone(a) ? b : a;
    const bool two_times = is_time(a) && is_time(b);
    return Err{JsonPathError{K::TimeZoneUsage,
                             fmt::format("cannot convert value from {} to {} without time zone usage",
                                         datetime_kind_name(plain), two_times ? "timetz" : "timestamptz")}};
  }
  // The pairs left differ in kind and include a zoned one. Two times or two dated values can be
  // ordered; a time against a dated value gives none.
  if (is_time(a) && is_time(b)) return times();
  if (!is_time(a) && !is_time(b)) return instants();
  return Out{};
}

}  // namespace viduvurar::sql
