// Helpers of the execution-kernel tests: value shorthands and the outcome
// form ("ERROR: <message>" or the value's debug form).
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/eval/row_context.hpp"
#include "sql/error.hpp"
#include "sql/tree/tree.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec::test {

using sql::Value;

inline Value I(std::int64_t v) { return Value::integer(v); }
inline Value R(double v) { return Value::real(v); }
inline Value T(const char* s) { return Value::text(s); }
inline Value N() { return Value::null(); }
inline Value B(bool b) { return Value::boolean(b); }
inline Value IV(std::int32_t m, std::int32_t d, std::int64_t us) { return Value::interval(m, d, us); }
inline constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

inline std::string outcome(const Result<Value, sql::SqlError>& r) {
  if (!r.ok()) return "ERROR: " + r.error().message();
  return sql::debug_string(*r);
}

// A reference to input column i, optionally under a declared collation.
inline sql::Expr col(std::uint64_t i, std::optional<sql::Collation> c = std::nullopt) {
  return sql::Expr{sql::ex::InputRef{i, c}};
}

// Trips the token when the k-th input value is read through a slot, then
// lets the row answer.
class TripAfter final : public eval::InputSlotProvider {
 public:
  TripAfter(CancelToken& token, std::size_t k) : token_(token), k_(k) {}
  Result<std::optional<Value>, sql::SqlError> slot_value(std::uint64_t, const eval::RowContext&) override {
    if (++seen_ == k_) token_.cancel();
    return std::optional<Value>();
  }

 private:
  CancelToken& token_;
  std::size_t k_;
  std::size_t seen_ = 0;
};

}  // namespace viduvurar::exec::test
