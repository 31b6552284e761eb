// SessionSettings: a connection's session time zone. `time_zone_name` is
// the zone as set ("UTC" at open, the zone text without surrounding white
// space, or an offset name such as "+05:30"); `time_zone` is the resolved
// zone, shared between copies; `pinned_date` caches the civil date of the
// last statement clock in that zone and is cleared by every change of zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "sql/eval/statement_context.hpp"
#include "sql/eval/time_zone.hpp"

namespace viduvurar::connection {

struct SessionSettings {
  std::string time_zone_name = "UTC";
  eval::TimeZone time_zone;
  eval::StatementDateCache pinned_date;

  // A copy of the zone with no pinned date.
  SessionSettings zone_only() const {
    SessionSettings s;
    s.time_zone_name = time_zone_name;
    s.time_zone = time_zone;
    return s;
  }
};

// The zone records of an explicit transaction: `begin_time_zone` comes back
// at ROLLBACK, `commit_time_zone` at COMMIT.
struct SavedSessions {
  SessionSettings begin_time_zone;
  SessionSettings commit_time_zone;
};

// The name of a fixed offset: "+05:30", "-03:00:15" (seconds only when not 0).
std::string offset_zone_name(std::int32_t seconds);

}  // namespace viduvurar::connection
