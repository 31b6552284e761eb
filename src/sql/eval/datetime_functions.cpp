/*
 * Routes each date or time function of the evaluator to its implementation in the date/time layer.
 * Functions that depend on the statement get an environment built from its context (clock, start
 * time, session zone), while the others work from their arguments alone. Zones exist in two forms,
 * one per layer, and are converted both ways here; a named zone travels inside a wrapper from
 * which the original can be taken back.
 */
#include "sql/eval/datetime_functions.hpp"

#include <fmt/format.h>

#include "sql/datetime/calendar.hpp"
#include "sql/datetime/clock.hpp"
#include "sql/datetime/extract.hpp"
#include "sql/datetime/format.hpp"

namespace viduvurar::eval {

using sql::SqlError;
using sql::Value;

namespace {

// A named zone of the date/time layer behind the evaluator's rules interface.
class DatetimeZoneRules final : public ZoneRules {
 public:
  // The name is stored so that name() can return a view that stays valid as long as this object.
  explicit DatetimeZoneRules(sql::TimeZone zone) : zone_(zone), name_(zone.name()) {}
  std::string_view name() const noexcept override { return name_; }
  // Offsets are looked up by whole second, so the nanoseconds have no influence.
  std::int32_t utc_offset_at(std::int64_t seconds, std::int32_t /*nanos*/) const noexcept override {
    return zone_.offset_at(seconds);
  }
  const sql::TimeZone& zone() const noexcept { return zone_; }

 private:
  sql::TimeZone zone_;
  std::string name_;
};

sql::DateTimeEnv env_of(const StatementContext& ctx) {
  sql::DateTimeEnv env;
  env.statement_clock = ctx.clock();
  env.statement_start = ctx.start_time();
  // Without a session zone the environment keeps its default zone.
  if (ctx.has_zone()) env.zone = to_datetime_zone(ctx.zone());
  return env;
}

// The precision argument, already validated to 0..6 by the dispatcher.
std::optional<int> precision_of(std::span<const Value> args) {
  // No argument means no precision was asked for, which is passed on as nullopt and not as 0.
  if (args.empty()) return std::nullopt;
  return static_cast<int>(args[0].as_int());
}

}  // namespace

TimeZone to_eval_zone(const sql::TimeZone& zone) {
  if (zone.is_utc()) return TimeZone::utc();
  // A fixed zone has the same offset at every instant, so asking at second 0 is enough.
  if (!zone.is_named()) return TimeZone::fixed(zone.offset_at(0));
  return TimeZone::named(std::make_shared<const DatetimeZoneRules>(zone));
}

sql::TimeZone to_datetime_zone(const TimeZone& zone) {
  switch (zone.kind()) {
    case TimeZone::Kind::Utc: return sql::TimeZone::utc();
    case TimeZone::Kind::Fixed: return sql::TimeZone::fixed(zone.fixed_offset());
    case TimeZone::Kind::Named: break;
  }
  // A zone that came from to_eval_zone gives its original back here, with no lookup by name.
  if (const auto* own = dynamic_cast<const DatetimeZoneRules*>(zone.rules())) return own->zone();
  // Rules from elsewhere: the same zone by name; a name the zoneinfo lacks keeps only today's offset.
  if (auto named = sql::find_named_zone(zone.rules()->name())) return *named;
  // Microseconds become whole seconds first: 1'700'000'000'500'000 gives 1'700'000'000. The result
  // is a fixed zone, so the offset of the present moment then applies to dates in other seasons as
  // well.
  return sql::TimeZone::fixed(zone.utc_offset_at(sql::system_time_micros() / 1'000'000, 0));
}

// A text that does not parse returns the parser's error, and no zone is made.
Result<TimeZone, SqlError> parse_eval_time_zone(std::string_view text) {
  return to_eval_zone(VIDU_TRY(sql::parse_time_zone(text)));
}

// Relies on the enumeration order: the date/time functions must stay contiguous from NOW to
// ISFINITE. A function added between them also needs a case in eval_datetime_function, or it ends
// in the unsupported error.
bool is_datetime_function(ScalarFunction f) noexcept {
  return f >= ScalarFunction::NOW && f <= ScalarFunction::ISFINITE;
}

Result<Value, SqlError> eval_datetime_function(ScalarFunction f, std::span<const Value> args,
                                               const StatementContext& ctx, const CancelToken* cancel) {
  (void)cancel;  // every date/time function does bounded work
  using F = ScalarFunction;
  // The environment is built anew in each case that needs it, so argument-only functions do not
  // pay for a zone conversion.
  switch (f) {
    case F::NOW:
    case F::TRANSACTION_TIMESTAMP: return sql::eval_now(env_of(ctx));
    case F::CURRENT_TIMESTAMP: return sql::eval_current_timestamp(env_of(ctx), precision_of(args));
    case F::STATEMENT_TIMESTAMP: return sql::eval_statement_timestamp(env_of(ctx));
    // Takes neither arguments nor the environment, so the clock and start time held by the
    // statement cannot affect it.
    case F::CLOCK_TIMESTAMP: return sql::eval_clock_timestamp();
    case F::MAKE_INTERVAL: return sql::eval_make_interval(args);
    case F::CURRENT_DATE: return sql::eval_current_date(env_of(ctx));
    case F::CURRENT_TIME:
    case F::LOCALTIME: return sql::eval_local_time(env_of(ctx), precision_of(args));
    case F::LOCALTIMESTAMP: return sql::eval_local_timestamp(env_of(ctx), precision_of(args));
    case F::DATE: return sql::eval_date(args, env_of(ctx));
    case F::TIME: return sql::eval_time(args, env_of(ctx));
    case F::DATETIME: return sql::eval_datetime(args, env_of(ctx));
    case F::EXTRACT:
    case F::DATE_PART:
    case F::DATEPART: return sql::eval_extract(args);
    case F::DATE_TRUNC: return sql::eval_date_trunc(args);
    case F::DATE_BIN: return sql::eval_date_bin(args);
    case F::STRFTIME: return sql::eval_strftime(args);
    case F::AT_TIMEZONE: return sql::eval_at_timezone(args);
    case F::TIMEDIFF: return sql::eval_timediff(args);
    case F::MAKE_DATE: return sql::eval_make_date(args);
    case F::MAKE_TIME: return sql::eval_make_time(args);
    case F::MAKE_TIMESTAMP: return sql::eval_make_timestamp(args);
    // The only function after DATETIME in this switch that also receives the environment.
    case F::AGE: return sql::eval_age(args, env_of(ctx));
    case F::JUSTIFY_DAYS: return sql::eval_justify_days(args);
    case F::JUSTIFY_HOURS: return sql::eval_justify_hours(args);
    case F::JUSTIFY_INTERVAL: return sql::eval_justify_interval(args);
    case F::JULIANDAY: return sql::eval_julianday(args);
    case F::UNIXEPOCH: return sql::eval_unixepoch(args);
    case F::ISFINITE: return sql::eval_isfinite(args);
    default: break;
  }
  // Reached only by functions without a case above; the error carries the function's name.
  return Err{SqlError::unsupported(fmt::format("scalar function: {}", scalar_function_name(f)))};
}

}  // namespace viduvurar::eval
