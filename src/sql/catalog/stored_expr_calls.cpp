/*
 * Judges calls by running probe copies of them through the evaluator and handing back the errors
 * it gives. The stored-expression check walks the tree once, sending window and scalar calls to
 * their own probes as it meets them. Aggregates wait for a second walk, which runs only when the
 * first found no error. Nothing is kept between checks.
 */
#include "sql/catalog/stored_expr_calls.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "sql/eval/run_parameters.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/eval/function_names.hpp"
#include "sql/translate/classify.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::catalog {

namespace {

using sql::Expr;
using sql::SqlError;
namespace ex = sql::ex;

}  // namespace

Result<void, SqlError> check_scalar_call_shape(const ex::Function& f) {
  if (f.args.empty()) {
    // No value to vary: the call's own evaluation decides (UPPER() fails,
    // NOW() and JSON_BUILD_ARRAY() give a value).
    Result<sql::Value, SqlError> r =
        eval::eval_with_fresh_context(Expr{ex::Function{f.name, {}, f.distinct, std::nullopt}}, eval::kNoParameters, nullptr);
    if (!r.ok()) return Err{std::move(r).error()};
    return {};
  }
  // Every argument gets the same probe value: LOWER(a, b) is tried as LOWER(NULL, NULL), LOWER(1,
  // 1) and LOWER('a', 'a').
  const sql::Value probes[] = {sql::Value::null(), sql::Value::integer(1), sql::Value::text("a")};
  std::optional<SqlError> common;
  for (const sql::Value& v : probes) {
    Expr call{ex::Function{f.name, {}, f.distinct, std::nullopt}};
    auto& args = call.as<ex::Function>()->args;
    args.reserve(f.args.size());
    for (std::size_t i = 0; i < f.args.size(); ++i) args.push_back(sql::make_literal(v));
    Result<sql::Value, SqlError> r = eval::eval_with_fresh_context(call, eval::kNoParameters, nullptr);
    if (r.ok()) return {};
    SqlError e = std::move(r).error();
    // Errors that differ in kind or message depend on the values, so they don't condemn the call.
    if (common && (common->kind() != e.kind() || common->message() != e.message())) return {};
    common = std::move(e);
  }
  // Always set here: each probe that did not return left its error in it.
  return Err{std::move(*common)};
}

Result<void, SqlError> check_aggregate_calls_per_row(const Expr& e) {
  const Expr* call = nullptr;
  sql::walk_expr(
      e,
      [&](const Expr& x) {
        if (call != nullptr) return;
        const auto* f = x.as<ex::Function>();
        if (x.is<ex::CountStar>() || (f != nullptr && sql::is_aggregate_call(f->name, f->args.size()))) call = &x;
      },
      false);
  if (call == nullptr) return {};
  // A copy, because its arguments are overwritten and its filter dropped; the caller's expression
  // stays untouched.
  Expr probe = *call;
  if (auto* f = probe.as<ex::Function>()) {
    for (Expr& a : f->args) a = sql::make_literal(sql::Value::null());
    f->filter.reset();
  }
  Result<sql::Value, SqlError> r = eval::eval_with_fresh_context(probe, eval::kNoParameters, nullptr);
  if (!r.ok()) return Err{std::move(r).error()};
  return {};
}

Result<void, SqlError> check_no_window_calls(const Expr& e) {
  const Expr* call = nullptr;
  sql::walk_expr(
      e,
      [&](const Expr& x) {
        if (call == nullptr && x.is<ex::WindowFunction>()) call = &x;
      },
      false);
  if (call == nullptr) return {};
  Result<sql::Value, SqlError> r = eval::eval_with_fresh_context(*call, eval::kNoParameters, nullptr);
  if (!r.ok()) return Err{std::move(r).error()};
  return {};
}

Result<void, SqlError> check_stored_expr_calls(const Expr& e) {
  std::optional<SqlError> failed;
  sql::walk_expr(
      e,
      [&](const Expr& x) {
        if (failed) return;
        if (x.is<ex::WindowFunction>()) {
          if (auto w = check_no_window_calls(x); !w.ok()) failed = std::move(w).error();
          return;
        }
        const auto* f = x.as<ex::Function>();
        // Skipping aggregates here means a scalar or window error is reported first, wherever it
        // stands: SUM(a) + LOWER(a, b) fails with the error of LOWER.
        if (f == nullptr || sql::is_aggregate_call(f->name, f->args.size())) return;
        // The name is tested before the shape, so an unknown function gets this error and is never
        // probed.
        if (!eval::recognise_scalar_function(f->name)) {
          failed = SqlError::unsupported(fmt::format("scalar function: {}", f->name));
          return;
        }
        if (auto shape = check_scalar_call_shape(*f); !shape.ok()) failed = std::move(shape).error();
      },
      false);
  if (failed) return Err{std::move(*failed)};
  return check_aggregate_calls_per_row(e);
}

}  // namespace viduvurar::catalog
