// Validation of window calls: names, argument counts and frames.
#include <gtest/gtest.h>

#include "exec_test_util.hpp"
#include "sql/exec/window/frame_resolve.hpp"
#include "sql/eval/run_parameters.hpp"

namespace viduvurar::exec {
namespace {

using namespace test;
using K = sql::FrameBound::Kind;

// Builds window frames by hand, passes them to validate_window_call and compares the outcome as
// one line of text. The helper bound makes one frame edge, a table pairs a call with the text it
// should give, and describe turns success or error into that text. A fresh WindowSpec is filled
// for each row, so rows share no state, and a mismatch is reported without stopping the rows after
// it.
sql::FrameBound bound(K kind, std::optional<sql::Expr> offset = std::nullopt) {
  sql::FrameBound b;
  b.kind = kind;
  if (offset) b.offset = std::move(*offset);
  return b;
}

// The error is tested first because the frame may be read only from a successful result. The
// closing std::get leans on the two checks before it: a frame that is neither unused nor a
// RangeFrame has to be a RowsFrame, or std::get throws.
std::string describe(const Result<ValidatedWindowCall, SqlError>& r) {
  if (!r.ok()) return "ERROR: " + r.error().message();
  if (std::holds_alternative<FrameNotUsed>(r->frame)) return r->upper_name + " not used";
  if (const auto* g = std::get_if<RangeFrame>(&r->frame))
    return r->upper_name + " range " + (g->start_unbounded ? "U" : "C") + (g->end_unbounded ? "U" : "C");
  const auto& w = std::get<RowsFrame>(r->frame);
  // std::to_string has no overload for __int128, so the offset is narrowed to long long; the
  // offsets in the table are tiny. A missing offset prints as U, so one row before to one row
  // after reads "-1 1".
  auto off = [](const std::optional<__int128>& o) { return o ? std::to_string(static_cast<long long>(*o)) : "U"; };
  return r->upper_name + " rows " + off(w.start) + " " + off(w.end) + (w.sliding ? " sliding" : "");
}

TEST(WindowValidate, NamesCountsAndFrames) {
  const sql::Expr one = sql::make_literal(I(1));
  const sql::Expr neg = sql::make_literal(I(-1));
  const sql::Expr half = sql::make_literal(R(1.5));
  const sql::Expr column = col(0);
  auto frame = [](sql::FrameUnits u, sql::FrameBound s, sql::FrameBound e) {
    return std::optional<sql::WindowFrame>(sql::WindowFrame{u, std::move(s), std::move(e)});
  };
  const auto rows = sql::FrameUnits::Rows, range = sql::FrameUnits::Range, groups = sql::FrameUnits::Groups;
  struct Case {
    const char* name;
    std::size_t args;
    bool ordered;
    std::optional<sql::WindowFrame> frame;
    const char* expected;
  };
  // ROW_NUMBER does not use its frame, yet a bad one can still fail it: the numeric RANGE offset
  // that stops SUM passes, while GROUPS and a negative ROWS offset are refused.
  const Case cases[] = {
      {"row_number", 0, false, std::nullopt, "ROW_NUMBER not used"},
      {"sum", 1, true, std::nullopt, "SUM range UC"},
      {"sum", 1, false, std::nullopt, "SUM range UU"},
      {"nth_value", 2, true, std::nullopt, "ERROR: unsupported: window function: NTH_VALUE"},
      {"percent_rank", 0, true, std::nullopt, "ERROR: unsupported: window function: PERCENT_RANK"},
      {"ntile", 0, true, std::nullopt, "ERROR: parse error: invalid number of arguments for NTILE"},
      {"lag", 4, true, std::nullopt, "ERROR: parse error: invalid number of arguments for LAG"},
      {"count", 0, true, std::nullopt, "COUNT range UC"},
      {"sum", 1, true, frame(range, bound(K::Preceding, one), bound(K::CurrentRow)),
       "ERROR: unsupported: RANGE with numeric offset"},
      {"row_number", 0, true, frame(range, bound(K::Preceding, one), bound(K::CurrentRow)), "ROW_NUMBER not used"},
      {"row_number", 0, true, frame(groups, bound(K::UnboundedPreceding), bound(K::CurrentRow)),
       "ERROR: unsupported: GROUPS window frame"},
      {"sum", 1, true, frame(rows, bound(K::CurrentRow), bound(K::Preceding, one)),
       "ERROR: invalid value: invalid window frame bounds"},
      {"rank", 0, true, frame(range, bound(K::UnboundedFollowing), bound(K::UnboundedFollowing)),
       "ERROR: invalid value: invalid window frame bounds"},
      {"sum", 1, true, frame(rows, bound(K::Preceding, column), bound(K::CurrentRow)),
       "ERROR: invalid value: ROWS frame offset must not depend on rows or aggregates"},
      {"sum", 1, true, frame(rows, bound(K::Preceding, neg), bound(K::CurrentRow)),
       "ERROR: invalid value: ROWS frame offset must be a nonnegative integer"},
      {"sum", 1, true, frame(rows, bound(K::Preceding, half), bound(K::CurrentRow)),
       "ERROR: invalid value: ROWS frame offset must be a nonnegative integer"},
      {"sum", 1, true, frame(rows, bound(K::Preceding, one), bound(K::Following, one)), "SUM rows -1 1 sliding"},
      {"min", 1, true, frame(rows, bound(K::UnboundedPreceding), bound(K::CurrentRow)), "MIN rows U 0 sliding"},
      {"max", 1, true, frame(rows, bound(K::Following, one), bound(K::UnboundedFollowing)), "MAX rows 1 U"},
      {"sum", 1, true, frame(rows, bound(K::Preceding, one), bound(K::Preceding, one)), "SUM rows -1 -1"},
      {"row_number", 0, true, frame(rows, bound(K::Preceding, neg), bound(K::CurrentRow)),
       "ERROR: invalid value: ROWS frame offset must be a nonnegative integer"},
  };
  for (const auto& c : cases) {
    // Function names repeat in the table, so the trace adds the expected text to tell the rows
    // apart.
    SCOPED_TRACE(std::string(c.name) + " -> " + c.expected);
    sql::WindowSpec spec;
    // The ORDER BY changes the result even when no frame is given: SUM resolves to "range UC" with
    // it and to "range UU" without it.
    if (c.ordered) {
      sql::OrderByItem item;
      item.expr = col(0);
      spec.order_by.push_back(std::move(item));
    }
    spec.frame = c.frame;
    EXPECT_EQ(describe(validate_window_call(c.name, c.args, spec, eval::kNoParameters, nullptr)), c.expected);
  }
}

}  // namespace
}  // namespace viduvurar::exec
