#include "sql/eval/datetime_functions.hpp"

#include <fmt/format.h>

namespace viduvurar::eval {

bool is_datetime_function(ScalarFunction f) noexcept {
  return f >= ScalarFunction::NOW && f <= ScalarFunction::ISFINITE;
}

Result<sql::Value, sql::SqlError> eval_datetime_function(ScalarFunction f, std::span<const sql::Value> args,
                                                         const StatementContext& ctx,
                                                         const CancelToken* cancel) {
  (void)args;
  (void)ctx;
  (void)cancel;
  return Err{sql::SqlError::unsupported(fmt::format("scalar function: {}", scalar_function_name(f)))};
}

}  // namespace viduvurar::eval
