/*
 * Merges two fully read row lists into one by a set operator, then sorts and trims the merged
 * list. execute_compound_select checks the widths, derives one collation per column from the left
 * operand, and hands both lists to combine_compound_rows, which picks a helper by operator and
 * ALL. The helpers without ALL test membership in distinct sets, while INTERSECT ALL and EXCEPT
 * ALL spend per-key counts taken from the right rows. ORDER BY, OFFSET and LIMIT then run on the
 * merged rows, in that order.
 */
#include "sql/exec/select/compound.hpp"

#include <limits>

#include "sql/exec/order_by.hpp"
#include "sql/plan/expr_facts.hpp"

namespace viduvurar::exec {

namespace {

using RowResult = Result<std::vector<Row>, sql::SqlError>;

// UNION: the first occurrence of every distinct row, left rows first.
RowResult union_distinct(std::vector<Row> left, std::vector<Row> right, std::vector<sql::Collation> collations,
                         const CancelToken* cancel) {
  DistinctSet seen = distinct_set_new(std::move(collations), std::min<std::size_t>(left.size() + right.size(), 1024));
  std::vector<Row> out;
  for (std::vector<Row>* side : {&left, &right}) {
    for (std::size_t i = 0; i < side->size(); ++i) {
      VIDU_TRY(poll_row(i, cancel));
      // The insert has to come before the move, because the set reads the row to compare it. It
      // yields true only for a row not seen yet, on either side.
      if (distinct_set_insert(seen, (*side)[i])) out.push_back(std::move((*side)[i]));
    }
  }
  return out;
}

// INTERSECT (keep rows the right side holds) and EXCEPT (keep rows it lacks),
// each distinct row once, in left order.
RowResult intersect_or_except(bool intersect, std::vector<Row> left, const std::vector<Row>& right,
                              const std::vector<sql::Collation>& collations, const CancelToken* cancel) {
  // The right side is entered whole before any left row is tested, since a match may sit in its
  // last row.
  DistinctSet right_set = distinct_set_new(collations, right.size());
  for (std::size_t i = 0; i < right.size(); ++i) {
    VIDU_TRY(poll_row(i, cancel));
    distinct_set_insert(right_set, right[i]);
  }
  DistinctSet taken = distinct_set_new(collations, std::min<std::size_t>(left.size(), 1024));
  std::vector<Row> out;
  for (std::size_t i = 0; i < left.size(); ++i) {
    VIDU_TRY(poll_row(i, cancel));
    // With left a, a, b and right a, INTERSECT keeps the first a and `taken` refuses the second.
    // EXCEPT drops both a rows at the membership test, so they never enter `taken`, and keeps b.
    if (distinct_set_contains(right_set, left[i]) == intersect && distinct_set_insert(taken, left[i]))
      out.push_back(std::move(left[i]));
  }
  return out;
}

// INTERSECT ALL and EXCEPT ALL over the counts of the right rows' keys.
RowResult intersect_or_except_all(bool intersect, std::vector<Row> left, const std::vector<Row>& right,
                                  const std::vector<sql::Collation>& collations, const CancelToken* cancel) {
  RowHashSet keys(right.size());
  std::vector<std::uint64_t> counts;
  counts.reserve(right.size());
  for (std::size_t i = 0; i < right.size(); ++i) {
    VIDU_TRY(poll_row(i, cancel));
    bool added = false;
    const std::size_t k = keys.find_or_add(build_group_key(right[i], collations), added);
    // `counts` runs parallel to the key numbers of `keys`: a new key gets its zero slot here,
    // before the increment indexes it.
    if (added) counts.push_back(0);
    ++counts[k];
  }
  std::vector<Row> out;
  for (std::size_t i = 0; i < left.size(); ++i) {
    VIDU_TRY(poll_row(i, cancel));
    const auto k = keys.find(build_group_key(left[i], collations));
    const bool matched = k && counts[*k] > 0;
    // Each match uses up one right copy. With left a, a, b and right a, the first a lowers the
    // count from 1 to 0, so INTERSECT ALL emits it; the second a and b find nothing left, so
    // EXCEPT ALL emits those.
    if (matched) --counts[*k];
    if (matched == intersect) out.push_back(std::move(left[i]));
  }
  return out;
}

// OFFSET or LIMIT: a constant INTEGER, negative counting as 0.
Result<std::uint64_t, sql::SqlError> clause_count(const sql::Expr& e, std::span<const sql::Value> params) {
  const std::int64_t n = VIDU_TRY(plan::eval_integer_constant(e, params));
  return n < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(n);
}

// ORDER BY over the combined rows, whose columns carry the left names and
// the output collations.
Result<void, sql::SqlError> order_compound_rows(std::vector<Row>& rows, const std::vector<sql::OrderByItem>& items,
                                                const std::vector<std::string>& names,
                                                const std::vector<sql::Collation>& collations,
                                                std::span<const sql::Value> params, const CancelToken* cancel) {
  std::vector<sql::ColumnDef> layout(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    layout[i].name = names[i];
    // The position equals the index in the combined row, so a sort term naming a column reads the
    // right value. Columns beyond the derived collations sort as BINARY.
    layout[i].position = static_cast<std::uint16_t>(i);
    layout[i].collation = i < collations.size() ? collations[i] : sql::Collation::Binary;
  }
  return order_rows(rows, items, layout, params, cancel);
}

}  // namespace

RowResult combine_compound_rows(sql::SetOperator op, bool all, std::vector<Row> left, std::vector<Row> right,
                                std::vector<sql::Collation> collations, const CancelToken* cancel) {
  switch (op) {
    case sql::SetOperator::Union:
      if (all) {
        // The append has no loop of its own to poll in, so the polls run first, stepping straight
        // to the polled indexes, and a cancelled run stops before any row is moved.
        for (std::size_t i = 0; i < right.size(); i += kRowPollInterval) VIDU_TRY(poll_row(i, cancel));
        append_rows(left, right);
        return left;
      }
      return union_distinct(std::move(left), std::move(right), std::move(collations), cancel);
    case sql::SetOperator::Intersect:
    case sql::SetOperator::Except: {
      const bool intersect = op == sql::SetOperator::Intersect;
      if (all) return intersect_or_except_all(intersect, std::move(left), right, collations, cancel);
      return intersect_or_except(intersect, std::move(left), right, collations, cancel);
    }
  }
  return left;
}

Result<Projection, sql::SqlError> execute_compound_select(const sql::SchemaLookup& catalog,
                                                          const SharedNameMap& named,
                                                          const sql::CompoundSelect& compound, Projection left,
                                                          Projection right, std::span<const sql::Value> params,
                                                          const CancelToken* cancel) {
  VIDU_TRY(sql::poll_token(cancel));
  if (left.names.size() != right.names.size())
    return Err{sql::SqlError::compound_column_count_mismatch(left.names.size(), right.names.size())};
  std::vector<sql::Collation> collations =
      body_output_collations(catalog, named, *compound.left, left.names.size());
  Projection out;
  out.names = std::move(left.names);
  // `collations` is passed as a copy because ORDER BY below still needs it.
  out.rows = VIDU_TRY(combine_compound_rows(compound.op, compound.all, std::move(left.rows),
                                            std::move(right.rows), collations, cancel));
  if (!compound.order_by.empty())
    VIDU_TRY(order_compound_rows(out.rows, compound.order_by, out.names, collations, params, cancel));
  if (compound.offset) {
    const std::uint64_t n = VIDU_TRY(clause_count(**compound.offset, params));
    // Testing against the size first keeps the iterator sum below within the vector, however large
    // the offset is.
    if (n >= out.rows.size()) {
      out.rows.clear();
    } else {
      out.rows.erase(out.rows.begin(), out.rows.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  // LIMIT counts what OFFSET left: 10 rows with OFFSET 8 and LIMIT 5 give 2. It is evaluated even
  // when no rows remain, so a bad LIMIT still fails.
  if (compound.limit) truncate_rows(out.rows, VIDU_TRY(clause_count(**compound.limit, params)));
  VIDU_TRY(sql::poll_token(cancel));
  return out;
}

}  // namespace viduvurar::exec
