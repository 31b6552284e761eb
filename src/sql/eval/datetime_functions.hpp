// The date and time functions of the scalar-function dispatcher: clock
// functions, NOW and CURRENT_*, the conversion functions DATE, TIME and
// DATETIME, extraction, truncation, binning, formatting, zones, construction
// and calendar functions.
//
// The dispatcher has already evaluated the arguments, checked their count,
// applied the function's NULL rule and made the argument checks it owns
// (including the precision of CURRENT_TIME and its relatives) before it calls
// here. The statement context supplies the clock, the statement start and the
// session zone.
#pragma once

#include <span>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/datetime/zone.hpp"
#include "sql/error.hpp"
#include "sql/eval/function_names.hpp"
#include "sql/eval/statement_context.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::eval {

// The evaluator's zone handle of a zone of the date/time layer, and back.
// A named zone keeps its zoneinfo rules; converting it back costs nothing.
TimeZone to_eval_zone(const sql::TimeZone& zone);
sql::TimeZone to_datetime_zone(const TimeZone& zone);
// A zone argument (SET TIME ZONE 'Europe/Paris', '+05:30') as the evaluator's handle.
Result<TimeZone, sql::SqlError> parse_eval_time_zone(std::string_view text);

// Whether the function is one of those computed here.
bool is_datetime_function(ScalarFunction f) noexcept;

Result<sql::Value, sql::SqlError> eval_datetime_function(ScalarFunction f, std::span<const sql::Value> args,
                                                         const StatementContext& ctx,
                                                         const CancelToken* cancel);

}  // namespace viduvurar::eval
