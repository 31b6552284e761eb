// StatementContext: the per-thread slots that fix, for one statement, what
// expression evaluation reads instead of taking it as arguments:
//
//   slot                 empty means                     read by
//   date/time zone       UTC                             the date/time functions
//   SQL/JSON path zone   no statement zone               time-zone-aware SQL/JSON path operations
//   statement clock      the system time at each read    NOW, CURRENT_*, recorded DDL times
//   statement start      the system time at each read    STATEMENT_TIMESTAMP
//   installed row ctx    nothing installed by eval_expr  eval_expr's zone installation
//
// Invariants: every installation saves what it replaces and puts it back when
// its work ends, on success, on error and when an exception unwinds (the
// installers below are scope guards), so installations nest and a nested
// statement hands the outer context back intact. A run's parameters are not
// here: the executors hand them down in the row contexts they build. Slots
// belong to one thread: nothing here is locked or shared. Times are microseconds since
// 1970-01-01T00:00:00 UTC.
//
// The two zone slots hold shared zone rules, so they are guarded: a reader
// borrows a slot while it copies the zone out (or for the life of a
// ZoneSlotRead), and replacing a slot while it is borrowed is a broken
// invariant: an internal failure (InternalFailure). The zone slots are
// released when the thread exits; touching one after that (from another
// thread-exit destructor) is an internal failure as well. The clock, start
// and marker slots are plain cells.
#pragma once

#include <cstdint>
#include <optional>

#include "sql/eval/time_zone.hpp"

namespace viduvurar::eval {

// The range of a statement clock (the calendar library's timestamp range).
inline constexpr std::int64_t kMinStatementClock = -377'705'023'201'000'000;
inline constexpr std::int64_t kMaxStatementClock = 253'402'207'200'000'000;

// A civil date of the proleptic Gregorian calendar.
struct CivilDay {
  std::int16_t year = 1970;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  friend bool operator==(const CivilDay&, const CivilDay&) = default;
};

// The zone of the SQL/JSON path slot with the current date in it.
struct JsonPathZone {
  TimeZone zone;
  CivilDay date;
};

// The system time: seconds * 1,000,000 + nanoseconds / 1000 (truncating).
std::int64_t system_time_micros() noexcept;

// The civil date in `zone` at the instant `clock`. A clock outside the valid
// range is a broken invariant and stops the process.
CivilDay current_date_in_zone(const TimeZone& zone, std::int64_t clock);

class StatementContext {
 public:
  // The calling thread's context.
  static StatementContext& current() noexcept;

  // Readers.
  std::int64_t clock() const noexcept { return clock_ ? *clock_ : system_time_micros(); }
  std::optional<std::int64_t> installed_clock() const noexcept { return clock_; }
  std::int64_t start_time() const noexcept { return start_ ? *start_ : system_time_micros(); }
  // A copy of the date/time zone (UTC when the slot is empty).
  TimeZone zone() const;
  bool has_zone() const;
  // A copy of the SQL/JSON path slot.
  std::optional<JsonPathZone> json_path_zone() const;
  const void* installed_row_context() const noexcept { return marker_; }

  // Slot replacement; each returns what the slot held, for the caller to put back.
  std::optional<TimeZone> exchange_zone(std::optional<TimeZone> z);
  std::optional<JsonPathZone> exchange_json_path_zone(std::optional<JsonPathZone> z);
  std::optional<std::int64_t> exchange_clock(std::optional<std::int64_t> c) noexcept;
  std::optional<std::int64_t> exchange_start_time(std::optional<std::int64_t> c) noexcept;
  const void* exchange_installed_row_context(const void* marker) noexcept;

  // Holds the borrow of the date/time zone slot while the zone is used in
  // place; the slot cannot be replaced until it ends.
  class ZoneSlotRead {
   public:
    explicit ZoneSlotRead(const StatementContext& ctx);
    ~ZoneSlotRead();
    ZoneSlotRead(const ZoneSlotRead&) = delete;
    ZoneSlotRead& operator=(const ZoneSlotRead&) = delete;
    const TimeZone& zone() const noexcept { return zone_; }

   private:
    const StatementContext& ctx_;
    const TimeZone& zone_;
  };

  // Fails (InternalFailure) unless both zone slots may be replaced now; the
  // installers check this before changing anything, so a refused
  // installation leaves every slot as it was.
  void check_zone_slots_replaceable() const;

  ~StatementContext();

 private:
  StatementContext() = default;
  // Borrow discipline of the zone slots (see the header comment).
  void check_live() const;
  void check_replaceable(std::uint32_t borrows) const;
  mutable std::uint32_t zone_borrows_ = 0;
  mutable std::uint32_t json_path_borrows_ = 0;
  TimeZone utc_;
  std::optional<TimeZone> zone_;
  std::optional<JsonPathZone> json_path_;
  std::optional<std::int64_t> clock_;
  std::optional<std::int64_t> start_;
  const void* marker_ = nullptr;
};

// The connection's one-entry cache of the SQL/JSON path date: the clock it
// was computed for and the date. SET TIME ZONE clears it.
class StatementDateCache {
 public:
  CivilDay date_for(const TimeZone& zone, std::int64_t clock);
  void clear() noexcept { cached_.reset(); }

 private:
  struct Entry {
    std::int64_t clock;
    CivilDay date;
  };
  std::optional<Entry> cached_;
};

// What a statement runs under.
struct StatementInputs {
  TimeZone zone;                           // the connection's zone
  std::int64_t now = 0;                    // the statement's start
  std::int64_t clock = 0;                  // the transaction's start inside BEGIN ... COMMIT, else now
  CivilDay date;                           // the current date in `zone` at `clock`
  bool install_clock = true;               // compiled plans that read no clock leave the slot alone
};

// The statement-level installation: date/time zone, start time, clock,
// SQL/JSON path slot (zone and date); restored in reverse order when the
// guard ends.
class StatementContextScope {
 public:
  explicit StatementContextScope(StatementInputs in);
  ~StatementContextScope();
  StatementContextScope(const StatementContextScope&) = delete;
  StatementContextScope& operator=(const StatementContextScope&) = delete;

 private:
  std::optional<TimeZone> saved_zone_;
  std::optional<std::int64_t> saved_start_;
  std::optional<std::int64_t> saved_clock_;
  std::optional<JsonPathZone> saved_json_path_;
  bool clock_installed_ = false;
};

// The inputs of a statement from the connection's state: now from the
// system time, the clock from the transaction start when one is set, the
// date from the cache.
StatementInputs statement_inputs(const TimeZone& connection_zone,
                                 std::optional<std::int64_t> transaction_start, StatementDateCache& cache);

// Installs only the SQL/JSON path slot around a compiled plan's call.
class JsonPathZoneScope {
 public:
  explicit JsonPathZoneScope(JsonPathZone zone);
  ~JsonPathZoneScope();
  JsonPathZoneScope(const JsonPathZoneScope&) = delete;
  JsonPathZoneScope& operator=(const JsonPathZoneScope&) = delete;

 private:
  std::optional<JsonPathZone> saved_;
};

// The evaluator-level installation of a row context's zone: marker := the
// row context; date/time zone := zone; SQL/JSON path := (zone, the date at
// the installed clock or now). The clock and start slots are untouched. Restores the SQL/JSON path slot, the zone, then the marker.
class RowZoneScope {
 public:
  RowZoneScope(const void* row_context, const TimeZone& zone);
  ~RowZoneScope();
  RowZoneScope(const RowZoneScope&) = delete;
  RowZoneScope& operator=(const RowZoneScope&) = delete;

 private:
  const void* saved_marker_;
  std::optional<TimeZone> saved_zone_;
  std::optional<JsonPathZone> saved_json_path_;
};

}  // namespace viduvurar::eval

namespace viduvurar::eval {
// Replace one zone slot, releasing the handle it held.
void set_datetime_time_zone(std::optional<TimeZone> zone);
void set_json_path_time_zone(std::optional<JsonPathZone> zone);
}  // namespace viduvurar::eval
