/*
 * Resolves zone names and UTC offsets to TimeZone values and converts between instants and local
 * times with them. Names go through an index that is built on first use from the system zoneinfo
 * and then shared, unchanged, by later calls; a named TimeZone points into it. UTC and fixed
 * offsets are answered from the object alone. For a named zone the date/tz library answers up to
 * the start of the last listed period, and the POSIX rule from the file's footer takes over from
 * there if it has daylight time.
 */
#include "sql/datetime/zone.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <limits>

#include "sql/types/text_util.hpp"

namespace viduvurar::sql {

namespace {

using Seconds = std::chrono::seconds;

// Where the date/tz library reads the system zoneinfo from.
constexpr std::string_view kZoneinfoDir = "/usr/share/zoneinfo";
// An instant after every listed transition (year 9999).
constexpr std::int64_t kFarFuture = 253'402'300'799;
// Beyond these the date/tz library's periods are open-ended. (Periods of a
// POSIX rule end at real changes far later: they carry their own flag.)
constexpr std::int64_t kOpenEnd = std::int64_t{std::numeric_limits<std::int32_t>::max()} * 64;
// About 137 billion seconds, some 4,355 years before 1970. Widening to int64 comes before the
// multiplication, which would overflow 32 bits.
constexpr std::int64_t kOpenStart = std::int64_t{std::numeric_limits<std::int32_t>::min()} * 64;
// Wider than any offset a zone has ever had (local mean times included).
constexpr std::int64_t kOffsetSpan = 26 * 3600;

}  // namespace

// The index of zone and link names, built once from the zoneinfo.
struct ZoneIndexAccess {
  // A named TimeZone holds a pointer to `rule`, so entries must not move or change once build()
  // has returned.
  struct Entry {
    std::string lower;  // lookup key
    std::string name;   // as the zoneinfo spells it
    const date::time_zone* zone;
    std::optional<PosixTzRule> rule;  // only a rule that changes the offset
    std::int64_t rule_from = 0;       // start of the last listed period
  };

  // The function-local static is initialised once, even with several threads. A load that failed
  // leaves an empty index for the rest of the process.
  static const std::vector<Entry>& entries() {
    static const std::vector<Entry> index = build();
    return index;
  }

  static std::vector<Entry> build() {
    std::vector<Entry> out;
    try {
      // Over the system zoneinfo every file is a zone of its own, links included.
      const date::tzdb& db = date::get_tzdb();
      for (const date::time_zone& z : db.zones) {
        out.push_back(Entry{ascii_lower(z.name()), z.name(), &z, std::nullopt, 0});
      }
    } catch (const std::exception&) {
      // No readable zoneinfo: only UTC and fixed offsets resolve.
      return {};
    }
    // std::unique drops only neighbours, so equal keys must be brought together first, and the
    // stable sort keeps them in listing order. The binary search in find_named_zone relies on this
    // order too.
    std::stable_sort(out.begin(), out.end(),
                     [](const Entry& a, const Entry& b) { return a.lower < b.lower; });
    // A name that differs from another only in letter case keeps its first spelling.
    out.erase(std::unique(out.begin(), out.end(),
                          [](const Entry& a, const Entry& b) { return a.lower == b.lower; }),
              out.end());
    for (Entry& e : out) {
      e.rule = footer_rule(e.name);
      // A rule with a single offset is dropped as well, so rule_ is not set and the library serves
      // the zone at every instant.
      if (!e.rule || !e.rule->has_dst) {
        e.rule.reset();
        continue;
      }
      // The last listed period has no listed end, so the rule takes over at its start. A file
      // whose final transition is in November 2037 gets that transition as rule_from.
      const date::sys_info last = e.zone->get_info(date::sys_seconds(Seconds(kFarFuture)));
      e.rule_from = last.begin.time_since_epoch().count();
    }
    return out;
  }

  // The POSIX rule a version 2+ zoneinfo file ends with: its last line. The
  // name comes from the zoneinfo's own listing, never from SQL text.
  static std::optional<PosixTzRule> footer_rule(const std::string& name) {
    std::ifstream in(std::string(kZoneinfoDir) + "/" + name, std::ios::binary);
    if (!in) return std::nullopt;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 6 || bytes.compare(0, 4, "TZif") != 0 || bytes[4] < '2' || bytes.back() != '\n')
      return std::nullopt;
    // The search starts before the final newline and finds the one that opens the footer. With 100
    // bytes and newlines at 78 and 99, the text is the 20 bytes from 79 on, without either
    // newline.
    const std::size_t start = bytes.rfind('\n', bytes.size() - 2);
    if (start == std::string::npos) return std::nullopt;
    return parse_posix_tz(std::string_view(bytes).substr(start + 1, bytes.size() - start - 2));
  }

  static TimeZone named(const Entry& e) {
    TimeZone z;
    z.kind_ = TimeZone::Kind::Named;
    z.zone_ = e.zone;
    z.name_ = e.name;
    if (e.rule) {
      z.rule_ = &*e.rule;
      z.rule_from_ = e.rule_from;
    }
    return z;
  }

  static const date::time_zone* zone_of(const TimeZone& z) { return z.zone_; }
};

namespace {

// "+05:30", "-03:00", "+05:30:15"
std::string offset_name(std::int32_t seconds) {
  const std::int64_t mag = seconds < 0 ? -static_cast<std::int64_t>(seconds) : seconds;
  std::string out = fmt::format("{}{:02}:{:02}", seconds < 0 ? '-' : '+', mag / 3600, mag / 60 % 60);
  if (mag % 60 != 0) out += fmt::format(":{:02}", mag % 60);
  return out;
}

}  // namespace

TimeZone TimeZone::fixed(std::int32_t seconds) {
  TimeZone z;
  if (seconds != 0) {
    z.kind_ = Kind::Fixed;
    z.offset_ = seconds;
  }
  return z;
}

std::string TimeZone::name() const {
  switch (kind_) {
    case Kind::Utc: return "UTC";
    case Kind::Fixed: return offset_name(offset_);
    case Kind::Named: return std::string(name_);
  }
  return "UTC";
}

bool TimeZone::follows_rule_at(std::int64_t unix_seconds) const noexcept {
  return rule_ != nullptr && unix_seconds >= rule_from_;
}

// For named zones only, since zone_ is used without a check. The period is half-open: `end` is the
// first second of the next one, which lets callers step forward with period_at(end).
TimeZone::Period TimeZone::period_at(std::int64_t unix_seconds) const {
  if (follows_rule_at(unix_seconds)) {
    const PosixTzPeriod r = posix_tz_period(*rule_, unix_seconds);
    // The rule's own period can begin before the handover, so its start is cut to rule_from_ to
    // keep it from overlapping the listed periods.
    return Period{std::max(r.begin, rule_from_), r.end, r.offset, r.is_dst, std::string(r.abbrev), false,
                  r.end == std::numeric_limits<std::int64_t>::max()};
  }
  const date::sys_info info = zone_->get_info(date::sys_seconds(Seconds(unix_seconds)));
  const std::int64_t begin = info.begin.time_since_epoch().count();
  const std::int64_t end = info.end.time_since_epoch().count();
  return Period{begin, end, static_cast<std::int32_t>(info.offset.count()), info.save.count() != 0, info.abbrev,
                begin <= kOpenStart, end >= kOpenEnd};
}

TimeZone::LocalPeriods TimeZone::periods_at_local(std::int64_t local_seconds) const {
  // Every period a local time can fall in starts before local + span and
  // ends after local - span; walk them in order.
  LocalPeriods out;
  Period prev;
  bool have_prev = false;
  Period p = period_at(local_seconds - kOffsetSpan);
  for (int k = 0; k < 8; ++k) {
    const std::int64_t instant = local_seconds - p.offset;
    // A local time occurs in a period when subtracting that period's offset lands inside it. At
    // New York's autumn change, 01:30 lands at 05:30 UTC under -04:00 and at 06:30 UTC under
    // -05:00, on either side of the 06:00 change, so both periods are kept, the earlier one first.
    if (instant >= p.begin && instant < p.end) {
      (out.count == 0 ? out.first : out.second) = p;
      if (++out.count == 2) break;
    } else if (out.count == 0 && have_prev && instant < p.begin && local_seconds - prev.offset >= prev.end) {
      // At New York's spring change, 07:00 UTC, 02:30 is 07:30 UTC under -05:00, too late for
      // `prev`, and 06:30 UTC under -04:00, too early for `p`. count stays 0, which is how callers
      // recognise a gap.
      out.first = prev;  // skipped: after `prev` ends, before `p` begins
      out.second = p;
      break;
    }
    if (p.open_end || p.begin > local_seconds + kOffsetSpan) break;
    prev = std::move(p);
    have_prev = true;
    // `p` has been moved from, so the lookup goes through `prev`. The open_end test must come
    // before it, since no period follows an open-ended one.
    p = period_at(prev.end);
  }
  return out;
}

ZoneState TimeZone::state_at(std::int64_t unix_seconds) const {
  switch (kind_) {
    case Kind::Utc: return ZoneState{0, false, "UTC"};
    case Kind::Fixed: return ZoneState{offset_, false, offset_name(offset_)};
    case Kind::Named: break;
  }
  Period p = period_at(unix_seconds);
  return ZoneState{p.offset, p.is_dst, std::move(p.abbrev)};
}

std::int32_t TimeZone::offset_at(std::int64_t unix_seconds) const {
  switch (kind_) {
    case Kind::Utc: return 0;
    case Kind::Fixed: return offset_;
    case Kind::Named: break;
  }
  if (follows_rule_at(unix_seconds)) return period_at(unix_seconds).offset;
  return static_cast<std::int32_t>(zone_->get_info(date::sys_seconds(Seconds(unix_seconds))).offset.count());
}

std::int64_t TimeZone::local_to_instant(std::int64_t local_seconds) const {
  switch (kind_) {
    case Kind::Utc: return local_seconds;
    case Kind::Fixed: return local_seconds - offset_;
    case Kind::Named: break;
  }
  // In a gap `first` is the period before the transition, so subtracting its
  // offset moves the time forward by the gap; in an overlap `first` is the
  // earlier occurrence. A unique time has only `first`.
  if (follows_rule_at(local_seconds - kOffsetSpan)) return local_seconds - periods_at_local(local_seconds).first.offset;
  const date::local_info info = zone_->get_info(date::local_seconds(Seconds(local_seconds)));
  return local_seconds - info.first.offset.count();
}

// Returns how many entries of `out` count: 0 in a gap, 1 for a unique time, 2 in an overlap with
// the earlier occurrence first. `out` needs room for two, and entries beyond the count must not be
// read, since the rule branch fills both regardless.
int TimeZone::offsets_at_local(std::int64_t local_seconds, std::int32_t out[2]) const {
  if (kind_ != Kind::Named) {
    out[0] = offset_;
    return 1;
  }
  if (follows_rule_at(local_seconds - kOffsetSpan)) {
    const LocalPeriods lp = periods_at_local(local_seconds);
    out[0] = lp.first.offset;
    out[1] = lp.second.offset;
    return lp.count;
  }
  const date::local_info info = zone_->get_info(date::local_seconds(Seconds(local_seconds)));
  switch (info.result) {
    case date::local_info::unique: out[0] = static_cast<std::int32_t>(info.first.offset.count()); return 1;
    case date::local_info::ambiguous:
      out[0] = static_cast<std::int32_t>(info.first.offset.count());
      out[1] = static_cast<std::int32_t>(info.second.offset.count());
      return 2;
    default: return 0;
  }
}

// Unlike in offsets_at_local, a gap still reports the offsets before and after it, and a unique
// time repeats its one offset in both fields.
TimeZone::LocalOffsets TimeZone::offsets_around_local(std::int64_t local_seconds) const {
  if (kind_ != Kind::Named) return LocalOffsets{LocalOffsets::Kind::Unique, offset_, offset_};
  if (follows_rule_at(local_seconds - kOffsetSpan)) {
    const LocalPeriods lp = periods_at_local(local_seconds);
    switch (lp.count) {
      case 0: return LocalOffsets{LocalOffsets::Kind::Gap, lp.first.offset, lp.second.offset};
      case 2: return LocalOffsets{LocalOffsets::Kind::Fold, lp.first.offset, lp.second.offset};
      default: return LocalOffsets{LocalOffsets::Kind::Unique, lp.first.offset, lp.first.offset};
    }
  }
  const date::local_info info = zone_->get_info(date::local_seconds(Seconds(local_seconds)));
  const auto first = static_cast<std::int32_t>(info.first.offset.count());
  switch (info.result) {
    case date::local_info::nonexistent:
      return LocalOffsets{LocalOffsets::Kind::Gap, first, static_cast<std::int32_t>(info.second.offset.count())};
    case date::local_info::ambiguous:
      return LocalOffsets{LocalOffsets::Kind::Fold, first, static_cast<std::int32_t>(info.second.offset.count())};
    default: return LocalOffsets{LocalOffsets::Kind::Unique, first, first};
  }
}

// A transition exactly at unix_seconds counts, because periods include their start. The offset and
// abbreviation are those in force after it.
std::optional<TimeZone::Transition> TimeZone::transition_at_or_before(std::int64_t unix_seconds) const {
  if (kind_ != Kind::Named) return std::nullopt;
  Period p = period_at(unix_seconds);
  if (p.open_start) return std::nullopt;
  return Transition{p.begin, p.offset, std::move(p.abbrev)};
}

std::optional<TimeZone::Transition> TimeZone::transition_after(std::int64_t unix_seconds) const {
  if (kind_ != Kind::Named) return std::nullopt;
  const Period p = period_at(unix_seconds);
  if (p.open_end) return std::nullopt;
  // p.end already belongs to the next period, so looking it up gives the new offset and
  // abbreviation.
  Period next = period_at(p.end);
  return Transition{next.begin, next.offset, std::move(next.abbrev)};
}

std::optional<TimeZone> find_named_zone(std::string_view name) {
  const auto& index = ZoneIndexAccess::entries();
  const std::string key = ascii_lower(name);
  const auto it =
      std::lower_bound(index.begin(), index.end(), key,
                       [](const ZoneIndexAccess::Entry& e, const std::string& k) { return e.lower < k; });
  // lower_bound gives the first key not below the wanted one, which may be another name, hence the
  // equality test. An empty index ends here too.
  if (it == index.end() || it->lower != key) return std::nullopt;
  return ZoneIndexAccess::named(*it);
}

Result<TimeZone, SqlError> utc_offset_zone(std::int32_t seconds) {
  const std::int64_t mag = seconds < 0 ? -static_cast<std::int64_t>(seconds) : seconds;
  // 57,599 seconds is 15:59:59, so 16:00 is refused on either side of UTC.
  if (mag <= 57'599) return TimeZone::fixed(seconds);
  std::string text = fmt::format("{}{:02}:{:02}", seconds < 0 ? '-' : '+', mag / 3600, mag / 60 % 60);
  if (mag % 60 != 0) text += fmt::format(":{:02}", mag % 60);
  return Err{SqlError::invalid_timezone(
      fmt::format("UTC offset {} is outside PostgreSQL's -15:59:59..+15:59:59 range", text))};
}

Result<TimeZone, SqlError> parse_time_zone(std::string_view text) {
  const std::string_view s = trim_unicode_white_space(text);
  if (auto named = find_named_zone(s)) {
    // A zoneinfo entry for UTC gives way to the built-in zone, so "utc" resolves alike with or
    // without zoneinfo.
    if (ascii_iequals(s, "utc")) return TimeZone::utc();
    return *named;
  }
  if (ascii_iequals(s, "z") || ascii_iequals(s, "utc")) return TimeZone::utc();
  if (s.size() >= 2 && (s[0] == '+' || s[0] == '-')) {
    const std::string_view rest = s.substr(1);
    std::vector<std::string_view> parts;
    bool ok = true;
    if (rest.find(':') != std::string_view::npos) {
      for (std::size_t start = 0;;) {
        const std::size_t colon = rest.find(':', start);
        parts.push_back(
            rest.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
      }
      // `fields` has three slots; clearing `ok` here keeps the loop below from writing past them.
      if (parts.size() > 3) ok = false;
      for (std::string_view p : parts) ok = ok && !p.empty();
    } else if (s.size() == 3) {
      parts = {rest};
    } else if (s.size() == 5) {
      parts = {rest.substr(0, 2), rest.substr(2)};
    } else {
      ok = false;
    }
    std::int64_t fields[3] = {0, 0, 0};
    for (std::size_t i = 0; ok && i < parts.size(); ++i) {
      const auto v = read_int32_decimal(parts[i]);
      ok = v.has_value();
      if (ok) fields[i] = *v;
    }
    // Hours up to 23 pass, so "+18:00" reaches utc_offset_zone and gets its range error, while
    // "+24:00" falls through to the general message at the end.
    ok = ok && fields[0] >= 0 && fields[0] <= 23 && fields[1] >= 0 && fields[1] <= 59 && fields[2] >= 0 &&
         fields[2] <= 59;
    if (ok) {
      const std::int64_t secs = (s[0] == '-' ? -1 : 1) * (fields[0] * 3600 + fields[1] * 60 + fields[2]);
      auto zone = utc_offset_zone(static_cast<std::int32_t>(secs));
      if (!zone) return Err{SqlError::invalid_timezone(fmt::format("{}: {}", text, zone.error().message()))};
      return *zone;
    }
  }
  const std::string lower = ascii_lower(s);
  if (lower.size() >= 4 && (lower.starts_with("utc+") || lower.starts_with("utc-") ||
                            lower.starts_with("gmt+") || lower.starts_with("gmt-"))) {
    // POSIX counts west of UTC and ISO 8601 east, so "UTC+5" could mean either. Names the index
    // knows have already returned.
    return Err{SqlError::invalid_timezone(
        fmt::format("{}: ambiguous POSIX form; use ISO-8601 offset like '+05:00' or a named zone", text))};
  }
  return Err{
      SqlError::invalid_timezone(fmt::format("{}: not a recognized IANA name or ISO-8601 offset", text))};
}

std::vector<ZoneListing> list_zones_at(std::int64_t unix_seconds) {
  const auto& index = ZoneIndexAccess::entries();
  std::vector<ZoneListing> out;
  out.reserve(index.size());
  for (const auto& e : index) {
    out.push_back(ZoneListing{e.name, ZoneIndexAccess::named(e).state_at(unix_seconds)});
  }
  // The index is ordered by lower-case key, the listing by spelling: "EST" comes before "Egypt"
  // here but after it in the index.
  std::sort(out.begin(), out.end(),
            [](const ZoneListing& a, const ZoneListing& b) { return a.name < b.name; });
  return out;
}

}  // namespace viduvurar::sql
