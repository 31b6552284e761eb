#include "sql/datetime/zone.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>

#include "sql/types/text_util.hpp"

namespace viduvurar::sql {

// The index of zone and link names, built once from the zoneinfo.
struct ZoneIndexAccess {
  struct Entry {
    std::string lower;  // lookup key
    std::string name;   // as the zoneinfo spells it
    const date::time_zone* zone;
  };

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
        out.push_back(Entry{ascii_lower(z.name()), z.name(), &z});
      }
    } catch (const std::exception&) {
      // No readable zoneinfo: only UTC and fixed offsets resolve.
      return {};
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Entry& a, const Entry& b) { return a.lower < b.lower; });
    // A name that differs from another only in letter case keeps its first spelling.
    out.erase(std::unique(out.begin(), out.end(),
                          [](const Entry& a, const Entry& b) { return a.lower == b.lower; }),
              out.end());
    return out;
  }

  static TimeZone named(const Entry& e) {
    TimeZone z;
    z.kind_ = TimeZone::Kind::Named;
    z.zone_ = e.zone;
    z.name_ = e.name;
    return z;
  }

  static const date::time_zone* zone_of(const TimeZone& z) { return z.zone_; }
};

namespace {

using Seconds = std::chrono::seconds;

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

ZoneState TimeZone::state_at(std::int64_t unix_seconds) const {
  switch (kind_) {
    case Kind::Utc: return ZoneState{0, false, "UTC"};
    case Kind::Fixed: return ZoneState{offset_, false, offset_name(offset_)};
    case Kind::Named: break;
  }
  const date::sys_info info = zone_->get_info(date::sys_seconds(Seconds(unix_seconds)));
  return ZoneState{static_cast<std::int32_t>(info.offset.count()), info.save.count() != 0, info.abbrev};
}

std::int32_t TimeZone::offset_at(std::int64_t unix_seconds) const {
  switch (kind_) {
    case Kind::Utc: return 0;
    case Kind::Fixed: return offset_;
    case Kind::Named: break;
  }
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
  const date::local_info info = zone_->get_info(date::local_seconds(Seconds(local_seconds)));
  return local_seconds - info.first.offset.count();
}

int TimeZone::offsets_at_local(std::int64_t local_seconds, std::int32_t out[2]) const {
  if (kind_ != Kind::Named) {
    out[0] = offset_;
    return 1;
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

TimeZone::LocalOffsets TimeZone::offsets_around_local(std::int64_t local_seconds) const {
  if (kind_ != Kind::Named) return LocalOffsets{LocalOffsets::Kind::Unique, offset_, offset_};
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

std::optional<TimeZone::Transition> TimeZone::transition_at_or_before(std::int64_t unix_seconds) const {
  if (kind_ != Kind::Named) return std::nullopt;
  const date::sys_info info = zone_->get_info(date::sys_seconds(Seconds(unix_seconds)));
  if (info.begin <= date::sys_seconds(Seconds(std::numeric_limits<std::int32_t>::min()) * 64)) return std::nullopt;
  return Transition{info.begin.time_since_epoch().count(), static_cast<std::int32_t>(info.offset.count()),
                    info.abbrev};
}

std::optional<TimeZone::Transition> TimeZone::transition_after(std::int64_t unix_seconds) const {
  if (kind_ != Kind::Named) return std::nullopt;
  const date::sys_info info = zone_->get_info(date::sys_seconds(Seconds(unix_seconds)));
  if (info.end >= date::sys_seconds(Seconds(std::numeric_limits<std::int32_t>::max()) * 64)) return std::nullopt;
  const date::sys_info next = zone_->get_info(info.end);
  return Transition{next.begin.time_since_epoch().count(), static_cast<std::int32_t>(next.offset.count()),
                    next.abbrev};
}

std::optional<TimeZone> find_named_zone(std::string_view name) {
  const auto& index = ZoneIndexAccess::entries();
  const std::string key = ascii_lower(name);
  const auto it =
      std::lower_bound(index.begin(), index.end(), key,
                       [](const ZoneIndexAccess::Entry& e, const std::string& k) { return e.lower < k; });
  if (it == index.end() || it->lower != key) return std::nullopt;
  return ZoneIndexAccess::named(*it);
}

Result<TimeZone, SqlError> utc_offset_zone(std::int32_t seconds) {
  const std::int64_t mag = seconds < 0 ? -static_cast<std::int64_t>(seconds) : seconds;
  if (mag <= 57'599) return TimeZone::fixed(seconds);
  std::string text = fmt::format("{}{:02}:{:02}", seconds < 0 ? '-' : '+', mag / 3600, mag / 60 % 60);
  if (mag % 60 != 0) text += fmt::format(":{:02}", mag % 60);
  return Err{SqlError::invalid_timezone(
      fmt::format("UTC offset {} is outside PostgreSQL's -15:59:59..+15:59:59 range", text))};
}

Result<TimeZone, SqlError> parse_time_zone(std::string_view text) {
  const std::string_view s = trim_unicode_white_space(text);
  if (auto named = find_named_zone(s)) {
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
  std::sort(out.begin(), out.end(),
            [](const ZoneListing& a, const ZoneListing& b) { return a.name < b.name; });
  return out;
}

}  // namespace viduvurar::sql
