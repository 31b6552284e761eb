/*
 * Finds, for one outer row, the few inner rows of a correlated subquery that need testing. plan
 * sorts the WHERE's conjuncts into two lists, build reads the table once and fills the rows and
 * the hash groups, and candidates looks up positions that row() turns into rows. The calls must
 * come in that order, and lookups are meaningful only after build has returned true. The
 * comparisons tie the steps together: build records the classes of values met on each inner side,
 * and candidates checks the outer values against them.
 */
#include "sql/exec/select/hashed_row_groups.hpp"

#include <algorithm>
#include <iterator>

#include "sql/eval/run_parameters.hpp"
#include "sql/eval/collation.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/scan/table_scan.hpp"
#include "sql/exec/select/cached_join.hpp"
#include "sql/interruptible_sort.hpp"
#include "sql/plan/conjuncts.hpp"
#include "sql/tree/volatility.hpp"
#include "sql/tree/walk.hpp"

namespace viduvurar::exec {

namespace {

// One bit for each class, so that a byte can hold a set: an inner side that gave both numbers and
// text has 1 | 2 = 3.
constexpr std::uint8_t kNumeric = 1, kText = 2, kBoolean = 4, kOther = 8;
constexpr std::size_t kGroupsPoll = 256;

// The class of a compared value: two values of one class compare without
// an error; NULL has none.
std::uint8_t value_class(const sql::Value& v) noexcept {
  switch (v.tag()) {
    case sql::ValueTag::Null: return 0;
    case sql::ValueTag::Integer:
    case sql::ValueTag::Real: return kNumeric;
    case sql::ValueTag::Text: return kText;
    case sql::ValueTag::Boolean: return kBoolean;
    default: return kOther;
  }
}

// Which kinds of leaf an expression contains: values bound from the outer row, and columns of the
// row being read.
struct Reads {
  bool bound = false;
  bool column = false;
};

Reads reads_of(const sql::Expr& e) {
  Reads r;
  sql::walk_expr(e, [&](const sql::Expr& x) {
    r.bound = r.bound || x.is<sql::ex::BoundColumn>();
    r.column = r.column || x.is<sql::ex::Column>() || x.is<sql::ex::QualifiedColumn>() || x.is<sql::ex::InputRef>();
  }, false);
  return r;
}

bool is_comparison_op(sql::BinOp op) {
  using sql::BinOp;
  return op == BinOp::Eq || op == BinOp::NotEq || op == BinOp::Lt || op == BinOp::Gt || op == BinOp::LtEq ||
         op == BinOp::GtEq;
}

}  // namespace

std::optional<HashedRowGroups> HashedRowGroups::plan(const sql::Expr& where, const eval::ColumnScope& scope) {
  std::optional<std::string> volatile_call;
  sql::find_volatile_call(where, volatile_call);
  if (volatile_call) return std::nullopt;
  HashedRowGroups out;
  std::optional<std::size_t> key;
  for (const sql::Expr* c : plan::split_conjuncts(where)) {
    if (!reads_of(*c).bound) {
      out.uncorrelated_.push_back(c);
      continue;
    }
    const auto* b = c->as<sql::ex::BinaryOp>();
    if (!b || !is_comparison_op(b->op)) return std::nullopt;
    const Reads left = reads_of(*b->left), right = reads_of(*b->right);
    Comparison cmp;
    // The operator is not stored, so "outer < inner" can be recorded with its sides exchanged; the
    // caller still tests the original WHERE. A side that mixes bound leaves with columns fits
    // neither branch and declines the shape.
    if (!left.bound && !right.column) cmp = Comparison{&*b->left, &*b->right, 0};
    else if (!right.bound && !left.column) cmp = Comparison{&*b->right, &*b->left, 0};
    else return std::nullopt;
    if (b->op == sql::BinOp::Eq && !key) {
      key = out.comparisons_.size();
      // The operands are passed in their written order, not as inner and outer, so the hash
      // follows the collation that the comparison itself uses.
      out.key_collation_ = eval::comparison_collation(*b->left, *b->right, scope).value_or(sql::Collation::Binary);
    }
    out.comparisons_.push_back(cmp);
  }
  if (!key) return std::nullopt;
  // build and candidates treat comparison 0 as the key. For "a > x AND b = y" the key is at 1 and
  // changes places with the first; a key already at 0 is swapped with itself.
  std::swap(out.comparisons_[0], out.comparisons_[*key]);
  return out;
}

Result<bool, sql::SqlError> HashedRowGroups::build(SubqueryTxn txn, const sql::TableSchema& table,
                                                   const plan::RowDecoder& decoder, const eval::ColumnScope& scope,
                                                   const CancelToken* cancel) {
  const std::span<const sql::Value> params = txn.params;
  std::vector<ScanFilterProgram> filters, sides;
  for (const sql::Expr* c : uncorrelated_) filters.push_back(ScanFilterProgram::compile(*c, scope, params));
  for (const Comparison& c : comparisons_)
    sides.push_back(ScanFilterProgram::compile(*c.inner, scope, params));
  bool declined = false;
  std::uint64_t values = 0, read = 0;
  Row row;
  auto step = [&](ByteView k, ByteView record) -> Result<storage::ScanStep, sql::SqlError> {
    if (read++ % kGroupsPoll == 0) VIDU_TRY(sql::poll_token(cancel));
    // Refilled for each entry, since the previous row was either moved into rows_ or still holds
    // its old values.
    row.assign(decoder.plan.width, sql::Value());
    VIDU_TRY(plan::decode_into(decoder, k, record, row, cancel));
    bool keep = true, failed = false;
    for (const ScanFilterProgram& f : filters) {
      auto v = f.eval(row, cancel);
      failed = failed || !v;
      if (v && !(v->is_null() || v->is(sql::ValueTag::Boolean))) {
        declined = true;
        return storage::ScanStep::Stop;
      }
      keep = keep && v && !v->is_null() && v->as_bool();
    }
    std::optional<sql::Value> key;
    for (std::size_t i = 0; i < sides.size(); ++i) {
      auto v = sides[i].eval(row, cancel);
      if (!v) {
        failed = true;
        continue;
      }
      const std::uint8_t cls = value_class(*v);
      if (cls == kOther) {
        declined = true;
        return storage::ScanStep::Stop;
      }
      // Recorded even if the row is dropped below, because the walk would compare this value too.
      // NULL adds no bit.
      comparisons_[i].inner_classes |= cls;
      if (i == 0) key = std::move(*v);
    }
    // The key is unset only if its side failed, so testing failed first guards the dereference. A
    // failing row is kept even when another conjunct is not TRUE.
    if (!failed && (!keep || key->is_null())) return storage::ScanStep::Continue;
    // Counts cells, not rows: five kept rows of ten columns use 50 of the limit.
    values += row.size();
    if (values > kJoinInputCacheLimit || (failed && failing_.size() == kMaxFailingRows)) {
      declined = true;
      return storage::ScanStep::Stop;
    }
    // Positions grow in walk order, so failing_ and each group's list are ascending, as the merge
    // in candidates needs.
    const auto at = static_cast<std::uint32_t>(rows_.size());
    if (failed) failing_.push_back(at);
    else groups_.insert(hash_single_key_value(*key, key_collation_), at);
    rows_.push_back(std::move(row));
    return storage::ScanStep::Continue;
  };
  const plan::AccessPath whole{plan::FullScan{}};
  VIDU_TRY(walk_path_entries(txn, table, whole, step));
  if (declined) {
    rows_.clear();
    failing_.clear();
    groups_ = JoinBucketMap();
  }
  return !declined;
}

std::optional<std::span<const std::uint32_t>> HashedRowGroups::candidates(const eval::ColumnScope& scope,
                                                                        std::span<const sql::Value> params,
                                                                        const CancelToken* cancel) const {
  std::optional<sql::Value> key;
  for (const Comparison& c : comparisons_) {
    // The row passed is empty because an outer side contains no column.
    auto v = eval::eval_in_row(*c.outer, scope, {}, params, cancel);
    if (!v) return std::nullopt;
    const std::uint8_t cls = value_class(*v);
    // Checks for an inner class other than the outer value's. With inner classes 3 and an integer
    // outside, 3 & ~1 leaves 2 and the row takes the walk; with inner classes 1 nothing is left. A
    // NULL outer value has class 0 and passes.
    if (cls == kOther || (cls && (c.inner_classes & ~cls))) return std::nullopt;
    if (!key) key = std::move(*v);
  }
  const std::span<const std::uint32_t> group =
      key->is_null() ? std::span<const std::uint32_t>() : groups_.find(hash_single_key_value(*key, key_collation_));
  if (failing_.empty()) return group;
  merged_.clear();
  // A row is either in a group or failing, so no position appears twice: 2, 7 merged with 5 gives
  // 2, 5, 7.
  std::merge(group.begin(), group.end(), failing_.begin(), failing_.end(), std::back_inserter(merged_));
  return std::span<const std::uint32_t>(merged_);
}

}  // namespace viduvurar::exec
