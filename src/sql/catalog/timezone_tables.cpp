/*
 * Builds the rows of two system tables from a listing of time zones taken at the current instant.
 * Both methods poll the cancel token before the listing, poll again as they step through the
 * zones, and pass the token on when finishing. One emits a row per zone; the other keeps a set of
 * abbreviations already shown.
 */
#include "sql/catalog/timezone_tables.hpp"

#include <chrono>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "sql/datetime/zone.hpp"

namespace viduvurar::catalog {

using sql::SqlError;
using sql::Value;

namespace {

// The present instant, read once per call: the system clock, never the
// statement clock.
std::int64_t now_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Widened to 64 bits before the multiplication: an offset of 19800 seconds is 19,800,000,000
// microseconds, too large for 32 bits.
Value offset_interval(std::int32_t offset_seconds) {
  return Value::interval(0, 0, static_cast<std::int64_t>(offset_seconds) * sql::kMicrosPerSecond);
}

}  // namespace

Result<SystemTableRows, SqlError> PgTimezoneNames::rows(const Catalog&, const CancelToken* cancel) const {
  VIDU_TRY(system_table_frame::poll(cancel));
  SystemTableRows result = system_table_frame::start_result(kColumns);
  const std::vector<sql::ZoneListing> zones = sql::list_zones_at(now_unix_seconds());
  system_table_frame::StepPoller poller(cancel);
  result.rows.reserve(zones.size());
  for (const sql::ZoneListing& zone : zones) {
    VIDU_TRY(poller.before_step());
    result.rows.push_back(SystemRow{Value::text(zone.name), offset_interval(zone.state.offset_seconds),
                                    Value::boolean(zone.state.is_dst)});
  }
  return system_table_frame::finish(std::move(result), cancel);
}

// Zones that share an abbreviation but differ in offset still give one row, so the later offset
// does not appear.
Result<SystemTableRows, SqlError> PgTimezoneAbbrevs::rows(const Catalog&, const CancelToken* cancel) const {
  VIDU_TRY(system_table_frame::poll(cancel));
  SystemTableRows result = system_table_frame::start_result(kColumns);
  const std::vector<sql::ZoneListing> zones = sql::list_zones_at(now_unix_seconds());
  // The set holds views, not copies, so the listing must stay alive and unchanged while the set is
  // in use.
  std::unordered_set<std::string_view> seen;
  system_table_frame::StepPoller poller(cancel);
  for (const sql::ZoneListing& zone : zones) {
    // Polled ahead of the duplicate test, so skipped zones count as steps too.
    VIDU_TRY(poller.before_step());
    // The first zone in listing order that shows an abbreviation gives its row.
    if (!seen.insert(zone.state.abbrev).second) continue;
    result.rows.push_back(SystemRow{Value::text(zone.state.abbrev),
                                    offset_interval(zone.state.offset_seconds),
                                    Value::boolean(zone.state.is_dst)});
  }
  return system_table_frame::finish(std::move(result), cancel);
}

}  // namespace viduvurar::catalog
