/*
 * Receives the rows of a streamed join and keeps as little of them as the block allows. The
 * constructor picks one mode, which then stays fixed: count, keep a bounded prefix, or keep
 * everything. The join feeds take or take_count, and afterwards the owner asks for counted_answer
 * or moves the rows out.
 */
#include "sql/exec/select/streamed_join_rows.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include "sql/exec/select/count_star.hpp"
#include "sql/plan/expr_facts.hpp"
#include "sql/sort/partial_select.hpp"
#include "sql/translate/classify.hpp"

namespace viduvurar::exec {

namespace {

bool item_aggregates_or_windows(const sql::SelectItem& item) {
  return item.kind == sql::SelectItem::Kind::Expr && item.expr &&
         (sql::expr_contains_aggregate(**item.expr, false) || plan::expr_contains_window_function(**item.expr));
}

// LIMIT + OFFSET when only the first rows of the join are ever read; none
// when the block reads more, or when LIMIT or OFFSET does not evaluate (the
// pipeline then reports it over every row, as before).
std::optional<std::uint64_t> leading_rows_read(const sql::SelectStmt& s, std::span<const sql::Value> params) {
  // Each of these clauses can need rows beyond the first LIMIT + OFFSET before the output is
  // known, so a prefix would give a wrong answer.
  if (!s.limit || s.distinct || !s.order_by.empty() || !s.group_by.empty() || s.having) return std::nullopt;
  if (std::any_of(s.columns.begin(), s.columns.end(), item_aggregates_or_windows)) return std::nullopt;
  Result<std::int64_t, sql::SqlError> limit = plan::eval_integer_constant(**s.limit, params);
  if (!limit.ok()) return std::nullopt;
  std::int64_t offset = 0;
  if (s.offset) {
    Result<std::int64_t, sql::SqlError> o = plan::eval_integer_constant(**s.offset, params);
    if (!o.ok()) return std::nullopt;
    offset = *o;
  }
  return sort::keep_count(*limit, offset);
}

}  // namespace

StreamedJoinRows::StreamedJoinRows(const sql::SelectStmt& block, bool where_decided,
                                   std::span<const sql::Value> params)
    : block_(block), params_(params) {
  // With a WHERE still to apply, neither shortcut holds: under LIMIT 2 the two rows kept might
  // both be rejected later. Every row is then kept.
  if (!where_decided) return;
  counting_ = counts_rows_only(block);
  if (!counting_) bound_ = leading_rows_read(block, params);
}

Result<bool, sql::SqlError> StreamedJoinRows::take(std::vector<Row>& rows) {
  if (counting_) {
    count_ += rows.size();
    return true;
  }
  std::size_t n = rows.size();
  // With a bound of 5, 3 rows kept and a batch of 4, 2 are taken. The subtraction cannot wrap,
  // because this cut never lets rows_ grow past the bound.
  if (bound_) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, *bound_ - rows_.size()));
  rows_.insert(rows_.end(), std::make_move_iterator(rows.begin()),
               std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(n)));
  // False tells the join to stop; a bound of 0 gives it on the first batch.
  return !bound_ || rows_.size() < *bound_;
}

bool StreamedJoinRows::take_count(std::uint64_t rows) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Compared by subtraction, so the sum is never formed beyond the limit. A refusal leaves the
  // count as it was.
  if (!counting_ || rows > kMax - count_) return false;
  count_ += rows;
  return true;
}

std::optional<Result<QueryResult, sql::SqlError>> StreamedJoinRows::counted_answer() const {
  if (!counting_) return std::nullopt;
  return count_star_answer(block_, count_, params_);
}

}  // namespace viduvurar::exec
