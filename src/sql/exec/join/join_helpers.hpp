// Small operations shared by the join executor, the joins inside a write
// transaction and the cached join plan: taking an ON condition apart into its
// AND terms, resolving column references against a combined layout, telling
// whether a bare column name is ambiguous there, naming a FROM source,
// assembling joined rows, the join's one cancellation countdown, and sorting
// positions by a 64-bit integer key.
//
// Name matching against a combined layout is bytewise: layout names are
// "<lowercased qualifier>.<column>", and translation hands column references
// over lowercased already.
//
// Row builders: a joined row is either the full concatenation (left values,
// then right values) or a projected row (one value per JoinPick). Builders
// that consume a row move its values out; a projection that is not
// `distinct` always copies, since a taken value leaves NULL behind.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/join/join_layout.hpp"
#include "sql/sort/interruptible.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec {

using Row = std::vector<sql::Value>;

// ---- Conditions and names -------------------------------------------------

// Appends the operands of an AND tree in written order; a non-AND expression
// is appended whole.
void collect_and_terms(const sql::Expr& e, std::vector<const sql::Expr*>& out);
std::size_t count_and_terms(const sql::Expr& e);

// The layout position a column reference denotes: a qualified reference the
// first entry named exactly "qualifier.column"; a bare one the single entry
// named like it or ending in "." followed by it (none when zero or several
// match); any other expression none.
std::optional<std::uint32_t> resolve_join_column(const sql::Expr& e, const OutputColumns& layout);

// Whether some bare column reference of the expression matches two or more
// layout entries. Subqueries, COLLATE, ARRAY literals, IN sets, quantified
// comparisons and window functions are not entered.
bool expr_has_ambiguous_column(const sql::Expr& e, const OutputColumns& layout);

// The ASCII-lowercased alias when there is one, else the lowercased name.
std::string source_qualifier(std::string_view name, const std::optional<std::string>& alias);

// ---- Cancellation ---------------------------------------------------------

// One countdown per join call, shared by all its loops: every counted step
// decrements it; at zero it restarts at 256 and the token, when there is one,
// is tested.
class JoinCountdown {
 public:
  static constexpr std::uint32_t kSteps = 256;
  explicit JoinCountdown(const CancelToken* token) noexcept : token_(token) {}

  Result<void, sql::SqlError> step() {
    if (--left_ != 0) return {};
    left_ = kSteps;
    if (token_ && token_->is_cancelled()) return Err{sql::SqlError::interrupted()};
    return {};
  }
  // Tests the token now, whatever the count.
  Result<void, sql::SqlError> test() const {
    if (token_ && token_->is_cancelled()) return Err{sql::SqlError::interrupted()};
    return {};
  }
  const CancelToken* token() const noexcept { return token_; }

 private:
  const CancelToken* token_;
  std::uint32_t left_ = kSteps;
};

// ---- Row builders ---------------------------------------------------------

// All left values, then all right values.
Row concat_join_row(std::span<const sql::Value> left, std::span<const sql::Value> right);
// One copied value per pick; a missing side gives NULL for its picks.
Row project_join_row(const JoinProjection& p, const Row* left, const Row* right);
// The same appended to `out` (a reused row keeps its storage).
void append_projected_values(Row& out, const JoinProjection& p, const Row* left, const Row* right);
// The projected row of two consumed rows: values moved when the projection
// is `distinct`, else copied.
Row take_projected_row(const JoinProjection& p, Row&& left, Row&& right);
// The projected row of a consumed left row with a borrowed right row (or
// none: right picks NULL). An `in_place` projection compacts the left row
// inside its own storage when its capacity lies between the output width and
// twice that.
Row finish_join_row(const JoinProjection& p, Row&& left, const Row* right);
// The projected row of an unmatched right row: left picks NULL.
Row right_only_join_row(const JoinProjection& p, const Row& right);
// Moves the values of `from` to the end of `to`.
void append_moved_values(Row& to, Row&& from);
// Left-width NULLs, then copies of the right values.
Row right_padded_row(std::size_t left_width, std::span<const sql::Value> right);
// Copies of the values of a row of `width` values appended to `out`: the
// given values, then NULLs up to the width.
void append_padded_values(Row& out, std::span<const sql::Value> values, std::size_t width);

// ---- Integer-key sort -----------------------------------------------------

// Sorts `positions` (indexes into `keys`) stably by ascending signed key,
// through the engine's one stable sort: without a token one stable sort,
// with one the chunked sort and merge passes that test it.
Result<void, sql::SqlError> sort_positions_by_int_key(std::span<sort::Position> positions,
                                                      std::span<const std::int64_t> keys,
                                                      const CancelToken* token);

}  // namespace viduvurar::exec
