/*
 * Turns a held error into a call expression and back again. subquery_error_waits chooses the
 * errors, subquery_error_call flattens one into literals, and subquery_error_of_call rebuilds it
 * by position, so the last two must change together.
 */
#include "sql/eval/subquery_error.hpp"

#include <string>

#include "common/panic.hpp"
#include "sql/eval/function_names.hpp"

namespace viduvurar::eval {

bool subquery_error_waits(const sql::SqlError& error) noexcept {
  // Tested first, so a storage error is refused whatever class error_kind would give it.
  if (error.is(sql::SqlError::Kind::Storage)) return false;
  return error.is(sql::SqlError::Kind::SubqueryMultipleRows) || sql::error_kind(error) == ErrorKind::Data;
}

sql::Expr subquery_error_call(const sql::SqlError& error, std::optional<sql::Expr> tested) {
  sql::ex::Function call;
  call.name = std::string(kSubqueryErrorCall);
  call.args.push_back(sql::make_literal(sql::Value::integer(static_cast<std::int64_t>(error.kind()))));
  call.args.push_back(sql::make_literal(sql::Value::text(error.text())));
  call.args.push_back(sql::make_literal(sql::Value::text(error.text2())));
  // Counts travel as signed integers. One of 2^63 or more turns negative here, and the cast to
  // uint64 on the way back restores it.
  call.args.push_back(sql::make_literal(sql::Value::integer(static_cast<std::int64_t>(error.count()))));
  call.args.push_back(sql::make_literal(sql::Value::integer(static_cast<std::int64_t>(error.count2()))));
  if (tested) call.args.push_back(std::move(*tested));
  return sql::Expr{std::move(call)};
}

sql::SqlError subquery_error_of_call(std::span<const sql::Value> args) {
  // The size test comes first because it guards the indexing after it. A sixth value, the tested
  // operand, is accepted with any tag and never read.
  const bool shaped = (args.size() == 5 || args.size() == 6) && args[0].is(sql::ValueTag::Integer) && args[1].is(sql::ValueTag::Text) &&
                      args[2].is(sql::ValueTag::Text) && args[3].is(sql::ValueTag::Integer) &&
                      args[4].is(sql::ValueTag::Integer);
  VIDU_ASSERT(shaped, "held subquery error call with other arguments");
  const auto kind = static_cast<sql::SqlError::Kind>(args[0].as_int());
  sql::SqlError error = sql::SqlError::from_fields(kind, std::string(args[1].as_text()), std::string(args[2].as_text()),
                                                   static_cast<std::uint64_t>(args[3].as_int()),
                                                   static_cast<std::uint64_t>(args[4].as_int()));
  return error.mark_from_subquery();
}

}  // namespace viduvurar::eval
