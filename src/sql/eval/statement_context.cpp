/*
 * Keeps the per-thread slots that expression evaluation reads and the guards that install values
 * in them. A statement's inputs are gathered first, from one reading of the system time, a clock
 * and a date that may come from the cache. A scope guard then swaps them into the calling thread's
 * context and swaps the old values back when it ends. Guards must end in the reverse order of
 * their creation and on the thread that made them, because each puts back only what it found.
 */
#include "sql/eval/statement_context.hpp"

#include <chrono>

#include "common/panic.hpp"
#include "sql/datetime/civil.hpp"

namespace viduvurar::eval {

std::int64_t system_time_micros() noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const std::int64_t secs = ns / 1'000'000'000;
  const std::int64_t nanos = ns - secs * 1'000'000'000;
  return secs * 1'000'000 + nanos / 1000;
}

CivilDay current_date_in_zone(const TimeZone& zone, std::int64_t clock) {
  VIDU_ASSERT(clock >= kMinStatementClock && clock <= kMaxStatementClock,
              "SQL statement clock must be a valid timestamp");
  // Division truncates toward zero, so before 1970 `sub` is zero or negative: in UTC, clock -1
  // gives seconds 0, sub -1 and local 0. That would count as day 0; the correction below makes it
  // day -1, which is 1969-12-31. `sub` times 1000 stays under one billion in size and fits 32
  // bits.
  const std::int64_t seconds = clock / 1'000'000;
  const std::int64_t sub = clock - seconds * 1'000'000;
  const std::int32_t offset = zone.utc_offset_at(seconds, static_cast<std::int32_t>(sub * 1000));
  const std::int64_t local = seconds + offset;
  std::int64_t day = sql::floor_div(local, 86'400);
  // Just before a local midnight: the instant belongs to the previous day.
  if (sub < 0 && local % 86'400 == 0) day -= 1;
  const sql::CivilDate c = sql::civil_from_days(day);
  return CivilDay{static_cast<std::int16_t>(c.year), static_cast<std::uint8_t>(c.month),
                  static_cast<std::uint8_t>(c.day)};
}

namespace {
// Set when the thread's context has been destroyed at thread exit. A plain
// flag with no destructor, so it stays readable to the destructors that
// run after the context's.
constinit thread_local bool t_context_destroyed = false;

// Holds one borrow of a zone slot for the length of a copy.
class BorrowFlag {
 public:
  explicit BorrowFlag(std::uint32_t& count) : count_(count) { ++count_; }
  ~BorrowFlag() { --count_; }
  BorrowFlag(const BorrowFlag&) = delete;
  BorrowFlag& operator=(const BorrowFlag&) = delete;

 private:
  std::uint32_t& count_;
};
}  // namespace

StatementContext& StatementContext::current() noexcept {
  thread_local StatementContext ctx;
  return ctx;
}

StatementContext::~StatementContext() {
  // Must run before the flag is set, because check_replaceable also fails once the flag is true.
  check_replaceable(zone_borrows_ + json_path_borrows_);
  zone_.reset();
  json_path_.reset();
  t_context_destroyed = true;
}

void StatementContext::check_live() const {
  VIDU_ASSERT(!t_context_destroyed, "statement context zone slot used after the thread's context was destroyed");
}

void StatementContext::check_replaceable(std::uint32_t borrows) const {
  check_live();
  VIDU_ASSERT(borrows == 0, "statement context zone slot replaced while it is being read");
}

void StatementContext::check_zone_slots_replaceable() const {
  check_replaceable(zone_borrows_ + json_path_borrows_);
}

TimeZone StatementContext::zone() const {
  check_live();
  // The result is built before `borrow` ends, so the count covers the whole copy.
  BorrowFlag borrow(zone_borrows_);
  return zone_ ? *zone_ : utc_;
}

bool StatementContext::has_zone() const {
  check_live();
  return zone_.has_value();
}

std::optional<JsonPathZone> StatementContext::json_path_zone() const {
  check_live();
  BorrowFlag borrow(json_path_borrows_);
  return json_path_;
}

// The comma operator runs check_live before the slot is read. `zone_` refers straight into the
// context, to the slot's zone or to `utc_`, without a copy; the raised count keeps exchange_zone
// from replacing the zone under it.
StatementContext::ZoneSlotRead::ZoneSlotRead(const StatementContext& ctx)
    : ctx_(ctx), zone_((ctx.check_live(), ctx.zone_ ? *ctx.zone_ : ctx.utc_)) {
  ++ctx_.zone_borrows_;
}

StatementContext::ZoneSlotRead::~ZoneSlotRead() { --ctx_.zone_borrows_; }

std::optional<TimeZone> StatementContext::exchange_zone(std::optional<TimeZone> z) {
  check_replaceable(zone_borrows_);
  std::swap(zone_, z);
  return z;
}
std::optional<JsonPathZone> StatementContext::exchange_json_path_zone(std::optional<JsonPathZone> z) {
  check_replaceable(json_path_borrows_);
  std::swap(json_path_, z);
  return z;
}
std::optional<std::int64_t> StatementContext::exchange_clock(std::optional<std::int64_t> c) noexcept {
  std::swap(clock_, c);
  return c;
}
std::optional<std::int64_t> StatementContext::exchange_start_time(std::optional<std::int64_t> c) noexcept {
  std::swap(start_, c);
  return c;
}
const void* StatementContext::exchange_installed_row_context(const void* marker) noexcept {
  std::swap(marker_, marker);
  return marker;
}

void set_datetime_time_zone(std::optional<TimeZone> zone) {
  (void)StatementContext::current().exchange_zone(std::move(zone));
}
void set_json_path_time_zone(std::optional<JsonPathZone> zone) {
  (void)StatementContext::current().exchange_json_path_zone(std::move(zone));
}

CivilDay StatementDateCache::date_for(const TimeZone& zone, std::int64_t clock) {
  // The key is the clock alone: a hit ignores `zone` and returns the date worked out for the zone
  // of the last miss, so the cache must be cleared when the zone changes.
  if (cached_ && cached_->clock == clock) return cached_->date;
  const CivilDay d = current_date_in_zone(zone, clock);
  cached_ = Entry{clock, d};
  return d;
}

StatementInputs statement_inputs(const TimeZone& connection_zone,
                                 std::optional<std::int64_t> transaction_start, StatementDateCache& cache) {
  StatementInputs in;
  in.zone = connection_zone;
  in.now = system_time_micros();
  // Without a transaction the clock equals `now`, from the same reading; inside one it stays
  // fixed, so later statements can hit the date cache.
  in.clock = transaction_start.value_or(in.now);
  in.date = cache.date_for(connection_zone, in.clock);
  return in;
}

StatementContextScope::StatementContextScope(StatementInputs in) {
  StatementContext& ctx = StatementContext::current();
  // Must come first: if an exchange failed inside this constructor, the destructor would not run
  // and the slots already swapped would stay changed.
  ctx.check_zone_slots_replaceable();
  saved_zone_ = ctx.exchange_zone(in.zone);
  saved_start_ = ctx.exchange_start_time(in.now);
  if (in.install_clock) {
    saved_clock_ = ctx.exchange_clock(in.clock);
    // Recorded apart from `saved_clock_`, whose empty state can also mean that the slot was empty
    // before.
    clock_installed_ = true;
  }
  saved_json_path_ = ctx.exchange_json_path_zone(JsonPathZone{std::move(in.zone), in.date});
}

// A ZoneSlotRead taken inside the scope must end first, or putting the zone back fails its borrow
// check.
StatementContextScope::~StatementContextScope() {
  StatementContext& ctx = StatementContext::current();
  (void)ctx.exchange_json_path_zone(std::move(saved_json_path_));
  if (clock_installed_) (void)ctx.exchange_clock(saved_clock_);
  (void)ctx.exchange_start_time(saved_start_);
  (void)ctx.exchange_zone(std::move(saved_zone_));
}

JsonPathZoneScope::JsonPathZoneScope(JsonPathZone zone) {
  saved_ = StatementContext::current().exchange_json_path_zone(std::move(zone));
}

JsonPathZoneScope::~JsonPathZoneScope() {
  (void)StatementContext::current().exchange_json_path_zone(std::move(saved_));
}

RowZoneScope::RowZoneScope(const void* row_context, const TimeZone& zone) {
  StatementContext& ctx = StatementContext::current();
  ctx.check_zone_slots_replaceable();
  const std::int64_t clock = ctx.clock();
  // Computed before the first exchange, so a clock that fails the range check leaves the slots
  // unchanged.
  const CivilDay date = current_date_in_zone(zone, clock);
  saved_marker_ = ctx.exchange_installed_row_context(row_context);
  saved_zone_ = ctx.exchange_zone(zone);
  saved_json_path_ = ctx.exchange_json_path_zone(JsonPathZone{zone, date});
}

RowZoneScope::~RowZoneScope() {
  StatementContext& ctx = StatementContext::current();
  (void)ctx.exchange_json_path_zone(std::move(saved_json_path_));
  (void)ctx.exchange_zone(std::move(saved_zone_));
  (void)ctx.exchange_installed_row_context(saved_marker_);
}

}  // namespace viduvurar::eval
