// The POSIX TZ rule a zoneinfo (TZif version 2+) file ends with: the zone's
// offsets for every instant after the last transition the file lists. The
// files list transitions only up to some year (2037 for most builds); later
// instants follow this rule, e.g. "EST5EDT,M3.2.0,M11.1.0" for New York.
//
// Text form (the footer line, without its newlines):
//   std offset [dst [offset] [,start[/time],end[/time]]]
//   std, dst  zone abbreviations: three or more letters, or any of letters,
//             digits, '+' and '-' between '<' and '>' ("<+0545>")
//   offset    [+|-]hh[:mm[:ss]], hours 0..24, counted WEST of UTC (the POSIX
//             sign: "EST5" is UTC-05:00); dst's offset defaults to std's
//             minus one hour
//   start/end Jn   day n of the year, 1..365, February 29 never counted
//             n    day n of the year, 0..365, February 29 counted
//             Mm.w.d  weekday d (0 = Sunday) of week w (1..5, 5 = the last)
//                  of month m
//   time      [+|-]hh[:mm[:ss]], hours -167..167: the local wall-clock time of
//             the change, in the time in force before it; 02:00:00 when absent
// A rule without dst has one offset forever; with dst but no dates it is
// refused (the default dates are not part of this format).
//
// Invariants: offsets held here are seconds EAST of UTC (the engine's sign);
// a parsed rule with `has_dst` has both dates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace viduvurar::sql {

struct PosixTzRule {
  struct When {
    enum class Kind : std::uint8_t { Julian1, Julian0, MonthWeekDay };
    Kind kind = Kind::MonthWeekDay;
    unsigned day = 0;  // Julian1: 1..365; Julian0: 0..365
    unsigned month = 0, week = 0, weekday = 0;
    std::int32_t time = 7200;  // seconds after local midnight
  };
  std::string std_abbrev;
  std::int32_t std_offset = 0;  // east of UTC
  bool has_dst = false;
  std::string dst_abbrev;
  std::int32_t dst_offset = 0;  // east of UTC
  When start, end;              // std -> dst, dst -> std
};

// nullopt when the text is not a rule of the form above.
std::optional<PosixTzRule> parse_posix_tz(std::string_view text);

// The stretch of time around an instant in which the rule keeps one offset:
// [begin, end) in Unix seconds (the extremes of int64 where it never changes).
struct PosixTzPeriod {
  std::int64_t begin = 0;
  std::int64_t end = 0;
  std::int32_t offset = 0;  // east of UTC
  bool is_dst = false;
  std::string_view abbrev;  // points into the rule
};
PosixTzPeriod posix_tz_period(const PosixTzRule& rule, std::int64_t unix_seconds);

}  // namespace viduvurar::sql
