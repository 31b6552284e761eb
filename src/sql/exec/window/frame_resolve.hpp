// Validation of one window call: its name and argument count, and its frame
// as written turned into the ResolvedFrame the kernels read.
//
// Rules:
//   - Functions and argument counts: ROW_NUMBER, RANK, DENSE_RANK 0; NTILE 1;
//     LAG, LEAD 1 to 3; FIRST_VALUE, LAST_VALUE, SUM, AVG, MIN, MAX 1; COUNT
//     0 or 1. Other names are unsupported; a wrong count is a parse error.
//   - A call without a frame gets RANGE from UNBOUNDED PRECEDING to CURRENT
//     ROW with ORDER BY, to UNBOUNDED FOLLOWING without.
//   - Bounds are checked for order by kind only (UNBOUNDED PRECEDING <
//     PRECEDING < CURRENT ROW < FOLLOWING < UNBOUNDED FOLLOWING), never by
//     offset: 3 PRECEDING .. 5 PRECEDING is valid and gives empty frames.
//   - A function that ignores its frame accepts any RANGE frame in order
//     (offsets included); GROUPS is refused for every function; RANGE
//     offsets are refused for the functions that read their frame.
//   - ROWS offsets must be constant nonnegative INTEGERs: no column, COUNT(*),
//     aggregate call, subquery or window call, evaluated once with no row.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "sql/exec/window/frame.hpp"
#include "sql/tree/tree.hpp"

namespace viduvurar::exec {

struct ValidatedWindowCall {
  std::string upper_name;
  ResolvedFrame frame;
};

// Whether an offset expression reads rows, aggregates, subqueries or windows.
bool expr_depends_on_rows(const sql::Expr& e);

// No offset for the UNBOUNDED bounds, 0 for CURRENT ROW, -n / +n for n
// PRECEDING / FOLLOWING; the offset evaluates under the run's `params`.
Result<std::optional<__int128>, SqlError> resolve_rows_bound(const sql::FrameBound& bound,
                                                             std::span<const sql::Value> params,
                                                             const CancelToken* token);

Result<ValidatedWindowCall, SqlError> validate_window_call(std::string_view name, std::size_t arg_count,
                                                           const sql::WindowSpec& spec,
                                                           std::span<const sql::Value> params,
                                                           const CancelToken* token);

}  // namespace viduvurar::exec
