// Time zones of the date/time functions: UTC, a fixed UTC offset, or an IANA
// zone of the system zoneinfo (read through the date/tz library). A zoneinfo
// file lists transitions only up to some year; after its last one a named
// zone follows the POSIX rule the file ends with (posix_tz.hpp).
//
// Invariants:
// - A `TimeZone` is a small value (kind, offset, pointer); copying it is free.
//   A named zone points into the process-wide zone index, which is built once
//   on first use and never changes or goes away afterwards.
// - Zone names from SQL are only ever looked up in that index (ASCII case
//   ignored); no file path is ever built from them.
// - A fixed offset built here lies within -15:59:59..+15:59:59; offset 0 is
//   always the UTC zone itself.
// - Instants are Unix seconds; offsets are seconds east of UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/datetime/posix_tz.hpp"
#include "sql/error.hpp"

namespace date {
class time_zone;
}

namespace viduvurar::sql {

// A zone's state at one instant.
struct ZoneState {
  std::int32_t offset_seconds = 0;  // east of UTC, daylight saving included
  bool is_dst = false;
  std::string abbrev;  // "CET", "+0530", "UTC"
};

class TimeZone {
 public:
  TimeZone() = default;  // UTC
  static TimeZone utc() { return TimeZone(); }
  // A fixed offset, not range-checked (see utc_offset_zone); 0 gives UTC.
  static TimeZone fixed(std::int32_t seconds);

  bool is_utc() const noexcept { return kind_ == Kind::Utc; }
  bool is_named() const noexcept { return kind_ == Kind::Named; }
  // "UTC", "+05:30", or the IANA name as the zoneinfo spells it.
  std::string name() const;

  // The zone's offset, daylight flag and abbreviation at an instant.
  ZoneState state_at(std::int64_t unix_seconds) const;
  std::int32_t offset_at(std::int64_t unix_seconds) const;
  // The instant of a local wall-clock time (seconds counted as if UTC): a
  // time skipped by a forward transition moves forward by the gap, a time
  // that occurs twice takes its first occurrence.
  std::int64_t local_to_instant(std::int64_t local_seconds) const;
  // The offsets the zone has at a local time: one, two in an overlap, none in a gap.
  int offsets_at_local(std::int64_t local_seconds, std::int32_t out[2]) const;
  // The offsets on either side of a local time: `before` == `after` for a
  // unique time; in a gap (skipped) or a fold (repeated) the offsets in force
  // before and after the transition.
  struct LocalOffsets {
    enum class Kind : std::uint8_t { Unique, Gap, Fold };
    Kind kind = Kind::Unique;
    std::int32_t before = 0;
    std::int32_t after = 0;
  };
  LocalOffsets offsets_around_local(std::int64_t local_seconds) const;
  // Named zones: the latest transition at or before an instant, and the
  // earliest one after it, with the offset and abbreviation in force from
  // it on; none for fixed zones and past either end of the zone's history.
  struct Transition {
    std::int64_t at = 0;  // Unix seconds
    std::int32_t offset_seconds = 0;
    std::string abbrev;
  };
  std::optional<Transition> transition_at_or_before(std::int64_t unix_seconds) const;
  std::optional<Transition> transition_after(std::int64_t unix_seconds) const;

  friend bool operator==(const TimeZone& a, const TimeZone& b) noexcept {
    return a.kind_ == b.kind_ && a.offset_ == b.offset_ && a.zone_ == b.zone_;
  }

 private:
  enum class Kind : std::uint8_t { Utc, Fixed, Named };
  friend struct ZoneIndexAccess;

  // A period of constant offset [begin, end) in Unix seconds (named zones).
  // `open_start` / `open_end`: no transition begins / ends it (the bound is
  // the library's or the rule's sentinel, not an instant of change).
  struct Period {
    std::int64_t begin = 0;
    std::int64_t end = 0;
    std::int32_t offset = 0;
    bool is_dst = false;
    std::string abbrev;
    bool open_start = false;
    bool open_end = false;
  };
  Period period_at(std::int64_t unix_seconds) const;
  // The periods that hold a local time: one, two (a fold, earlier first), or
  // none (a gap: `first` is the period before it, `second` the one after).
  struct LocalPeriods {
    int count = 0;
    Period first, second;
  };
  LocalPeriods periods_at_local(std::int64_t local_seconds) const;
  bool follows_rule_at(std::int64_t unix_seconds) const noexcept;

  Kind kind_ = Kind::Utc;
  std::int32_t offset_ = 0;
  const date::time_zone* zone_ = nullptr;
  std::string_view name_;  // Named: the index's spelling (static storage)
  // Named: the rule for instants from `rule_from_` on (after the zoneinfo's
  // last listed transition), when the zone changes its offset there.
  const PosixTzRule* rule_ = nullptr;
  std::int64_t rule_from_ = 0;
};

// The IANA zone (or link) of that name, ASCII case ignored; nullopt when the
// zoneinfo has none (or cannot be read).
std::optional<TimeZone> find_named_zone(std::string_view name);

// A fixed-offset zone: UTC for 0; InvalidTimezone "UTC offset {} is outside
// PostgreSQL's -15:59:59..+15:59:59 range" beyond 57,599 seconds either way.
Result<TimeZone, SqlError> utc_offset_zone(std::int32_t seconds);

// A zone argument of SQL: an IANA name (case ignored), "Z"/"UTC", or an
// ISO 8601 offset (+05, -0330, +05:30, +05:30:00); POSIX forms (utc+5,
// gmt-3) and everything else are refused with InvalidTimezone.
Result<TimeZone, SqlError> parse_time_zone(std::string_view text);

// One zone of the zoneinfo as the zone tables list it, at one instant.
struct ZoneListing {
  std::string_view name;  // IANA name or link name, as the zoneinfo spells it
  ZoneState state;
};
// Every zone and link name of the zoneinfo, sorted by name, with its state
// at the instant. Empty when the zoneinfo cannot be read.
std::vector<ZoneListing> list_zones_at(std::int64_t unix_seconds);

}  // namespace viduvurar::sql
