/*
 * Checks a window call without looking at any row and reduces its written frame to a ResolvedFrame
 * with constant offsets. validate_window_call drives it: name, argument count, default frame,
 * order of the bounds, then the bounds themselves, with the first failure returned. ROWS offsets
 * are evaluated here once per call, outside any row, which is why they must not depend on one.
 */
#include "sql/exec/window/frame_resolve.hpp"

#include <fmt/format.h>

#include "sql/eval/evaluator.hpp"
#include "sql/translate/translate_expr.hpp"
#include "sql/translate/classify.hpp"
#include "sql/tree/walk.hpp"
#include "sql/exec/window/kernels.hpp"

namespace viduvurar::exec {

using BoundKind = sql::FrameBound::Kind;

namespace {

// The accepted argument counts, or none for an unknown name.
std::optional<std::pair<std::size_t, std::size_t>> arity(std::string_view n) {
  if (n == "ROW_NUMBER" || n == "RANK" || n == "DENSE_RANK") return std::pair<std::size_t, std::size_t>{0, 0};
  if (n == "LAG" || n == "LEAD") return std::pair<std::size_t, std::size_t>{1, 3};
  if (n == "COUNT") return std::pair<std::size_t, std::size_t>{0, 1};
  if (n == "NTILE" || n == "FIRST_VALUE" || n == "LAST_VALUE" || n == "SUM" || n == "AVG" || n == "MIN" ||
      n == "MAX")
    return std::pair<std::size_t, std::size_t>{1, 1};
  return std::nullopt;
}

bool bounds_out_of_order(const sql::WindowFrame& f) {
  // The kind comparison relies on the enumerators being declared in window order. The first two
  // tests are still needed: UNBOUNDED FOLLOWING at both ends has equal kinds. Offsets are not
  // compared, so 1 PRECEDING to 3 PRECEDING passes and becomes an empty frame.
  return f.start.kind == BoundKind::UnboundedFollowing || f.end.kind == BoundKind::UnboundedPreceding ||
         f.start.kind > f.end.kind;
}

}  // namespace

bool expr_depends_on_rows(const sql::Expr& e) {
  // One flag serves the whole walk; the later branches OR into it, so that a plain function call
  // cannot clear what an earlier node set.
  bool depends = false;
  sql::walk_expr(e, [&depends](const sql::Expr& x) {
    if (x.is<sql::ex::InputRef>() || x.is<sql::ex::Column>() || x.is<sql::ex::QualifiedColumn>() ||
        x.is<sql::ex::CountStar>() || x.is<sql::ex::InSubquery>() || x.is<sql::ex::Exists>() ||
        x.is<sql::ex::ScalarSubquery>() || x.is<sql::ex::WindowFunction>())
      depends = true;
    else if (const auto* f = x.as<sql::ex::Function>())
      depends = depends || sql::is_aggregate_call(f->name, f->args.size());
    else if (const auto* q = x.as<sql::ex::Quantified>())
      depends = depends || q->right.is_subquery();
  });
  return depends;
}

Result<std::optional<__int128>, SqlError> resolve_rows_bound(const sql::FrameBound& bound,
                                                             std::span<const sql::Value> params,
                                                             const CancelToken* token) {
  switch (bound.kind) {
    case BoundKind::UnboundedPreceding:
    case BoundKind::UnboundedFollowing:
      return std::optional<__int128>();
    case BoundKind::CurrentRow:
      return std::optional<__int128>(0);
    case BoundKind::Preceding:
    case BoundKind::Following:
      break;
  }
  VIDU_ASSERT(bound.offset.has_value(), "window frame offset missing");
  const sql::Expr& offset = **bound.offset;
  if (expr_depends_on_rows(offset))
    return Err{SqlError::invalid_value("ROWS frame offset must not depend on rows or aggregates")};
  const Value v = VIDU_TRY(eval::eval_with_fresh_context(offset, params, token));
  // NULL, REAL and TEXT values fail the tag test, which has to come first because i64_unchecked
  // does not test the tag itself.
  if (!v.is(sql::ValueTag::Integer) || v.i64_unchecked() < 0)
    return Err{SqlError::invalid_value("ROWS frame offset must be a nonnegative integer")};
  // Widened before the sign is applied: 3 PRECEDING becomes -3, and adding it to a position later
  // cannot overflow.
  const __int128 n = v.i64_unchecked();
  return std::optional<__int128>(bound.kind == BoundKind::Preceding ? -n : n);
}

Result<ValidatedWindowCall, SqlError> validate_window_call(std::string_view name, std::size_t arg_count,
                                                           const sql::WindowSpec& spec,
                                                           std::span<const sql::Value> params,
                                                           const CancelToken* token) {
  ValidatedWindowCall out{sql::ascii_upper(name), FrameNotUsed{}};
  const auto counts = arity(out.upper_name);
  if (!counts) return Err{SqlError::unsupported(fmt::format("window function: {}", out.upper_name))};
  if (arg_count < counts->first || arg_count > counts->second)
    return Err{SqlError::parse(fmt::format("invalid number of arguments for {}", out.upper_name))};
  sql::WindowFrame frame;
  if (spec.frame) {
    frame = *spec.frame;
  } else {
    // With ORDER BY the default frame runs to the last peer of the current row; without it, it is
    // the whole partition. For ordered keys 10, 10, 20 the first two rows both have the frame of
    // positions 0 and 1.
    frame.units = sql::FrameUnits::Range;
    frame.start.kind = BoundKind::UnboundedPreceding;
    frame.end.kind = spec.order_by.empty() ? BoundKind::UnboundedFollowing : BoundKind::CurrentRow;
  }
  const SqlError bad_bounds = SqlError::invalid_value("invalid window frame bounds");
  // A function that ignores its frame keeps FrameNotUsed here, so a RANGE offset, refused further
  // down, is accepted for it. Its ROWS and GROUPS frames still go through the switch: ROWS offsets
  // are checked and GROUPS is refused.
  if (frame.units == sql::FrameUnits::Range && !window_function_uses_frame(out.upper_name)) {
    if (bounds_out_of_order(frame)) return Err{bad_bounds};
    return out;
  }
  if (bounds_out_of_order(frame)) return Err{bad_bounds};
  switch (frame.units) {
    case sql::FrameUnits::Rows: {
      RowsFrame rows;
      rows.start = VIDU_TRY(resolve_rows_bound(frame.start, params, token));
      rows.end = VIDU_TRY(resolve_rows_bound(frame.end, params, token));
      rows.sliding =
          (frame.start.kind == BoundKind::UnboundedPreceding || frame.start.kind == BoundKind::Preceding) &&
          (frame.end.kind == BoundKind::CurrentRow || frame.end.kind == BoundKind::Following);
      out.frame = rows;
      return out;
    }
    case sql::FrameUnits::Range: {
      const auto offset = [](BoundKind k) { return k == BoundKind::Preceding || k == BoundKind::Following; };
      if (offset(frame.start.kind) || offset(frame.end.kind))
        return Err{SqlError::unsupported("RANGE with numeric offset")};
      // Only UNBOUNDED and CURRENT ROW are left at this point, so false means CURRENT ROW. CURRENT
      // ROW to UNBOUNDED FOLLOWING gives {false, true}.
      out.frame = RangeFrame{frame.start.kind == BoundKind::UnboundedPreceding,
                             frame.end.kind == BoundKind::UnboundedFollowing};
      return out;
    }
    case sql::FrameUnits::Groups:
      break;
  }
  return Err{SqlError::unsupported("GROUPS window frame")};
}

}  // namespace viduvurar::exec
