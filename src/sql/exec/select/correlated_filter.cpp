#include "sql/exec/select/correlated_filter.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "sql/catalog/lookup.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/keyed_memo.hpp"
#include "sql/exec/select/branch_guards.hpp"
#include "sql/exec/select/correlated_inner_names.hpp"
#include "sql/exec/select/correlated_keys.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/eval/run_parameters.hpp"
#include "sql/eval/subquery_error.hpp"
#include "sql/eval/json_rows.hpp"
#include "sql/exec/select/early_answers.hpp"
#include "sql/exec/select/expression_rewrite.hpp"
#include "sql/exec/select/named_sources.hpp"
#include "sql/exec/select/nested_queries.hpp"
#include "sql/exec/select/pipeline.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/exec/select/subquery_rewrite.hpp"
#include "sql/exec/select/views.hpp"
#include "sql/exec/join/index_probe_join.hpp"
#include "sql/exec/rows_ahead.hpp"
#include "sql/exec/scan/loads_ahead.hpp"
#include "sql/encoding/key.hpp"
#include "sql/plan/access_path.hpp"
#include "sql/exec/table_function_source.hpp"
#include "sql/translate/classify.hpp"
#include "sql/tree/expr_sql.hpp"
#include "sql/tree/volatility.hpp"
#include "sql/tree/walk.hpp"
#include "storage/format.hpp"
#include "storage/txn/manager.hpp"

namespace viduvurar::exec {

namespace {

constexpr std::size_t kFilterRowsPerPoll = 256;

using correlated_detail::InnerScopeWalk;
using correlated_detail::subquery_block;


bool is_single_table(const OuterLayout& outer) { return !outer.qualifiers.empty(); }

// The outer position `q.column` names; none when `q` is not an outer
// qualifier; an error when it is one but the column is missing.
Result<std::optional<std::uint32_t>, sql::SqlError> outer_position(const sql::ex::QualifiedColumn& q,
                                                                  const OuterLayout& outer,
                                                                  const eval::ColumnScope& scope) {
  const std::string table = eval::to_ascii_lowercase(q.table);
  const std::string column = eval::to_ascii_lowercase(q.column);
  const eval::ColumnScope::NameEntry* hit = nullptr;
  if (is_single_table(outer)) {
    bool ours = false;
    for (const std::string& name : outer.qualifiers) ours = ours || name == table;
    if (!ours) return std::optional<std::uint32_t>();
    hit = scope.find_bare(column);
  } else {
    bool ours = false;
    for (const sql::ColumnDef& c : outer.columns) {
      const std::string name = eval::to_ascii_lowercase(c.name);
      ours = ours || (name.size() > table.size() && name.compare(0, table.size(), table) == 0 &&
                      name[table.size()] == '.');
    }
    if (!ours) return std::optional<std::uint32_t>();
    hit = scope.find_full(table + "." + column);
  }
  if (!hit) return Err{sql::SqlError::column_not_found(q.table + "." + q.column)};
  if (hit->ambiguous) return Err{sql::SqlError::ambiguous_column(q.table + "." + q.column)};
  return std::optional<std::uint32_t>(hit->position);
}

// The outer position a bare name no inner source has names; none when the
// outer layout lacks it too.
Result<std::optional<std::uint32_t>, sql::SqlError> bare_outer_position(const std::string& name,
                                                                       const eval::ColumnScope& scope) {
  const eval::ColumnScope::NameEntry* hit = scope.find_bare(eval::to_ascii_lowercase(name));
  if (!hit) return std::optional<std::uint32_t>();
  if (hit->ambiguous) return Err{sql::SqlError::ambiguous_column(name)};
  return std::optional<std::uint32_t>(hit->position);
}

// Binds (or, with `row` empty, only tests for) the outer references of the
// subqueries inside `e`, whose tree the caller owns.
// What binding did at each column reference of a slot's subqueries, in walk
// order: the outer position bound, or kInnerSite. Replaying it binds a copy
// of the same expression without resolving names again.
using BindSites = std::vector<std::uint32_t>;
constexpr std::uint32_t kInnerSite = 0xFFFFFFFFu;

using BoundLeaf = OuterRebinder::Leaf;

Result<bool, sql::SqlError> bind_in_place(sql::Expr& e, const OuterLayout& outer, const eval::ColumnScope& scope,
                                          std::span<const sql::Value> row, bool bind,
                                          std::vector<std::uint32_t>* positions = nullptr,
                                          BindSites* record = nullptr, const BindSites* replay = nullptr,
                                          std::vector<BoundLeaf>* leaves = nullptr) {
  bool found = false;
  std::optional<sql::SqlError> failure;
  std::size_t site = 0;
  const auto bind_block = [&](const sql::SelectStmt& sub) {
    InnerScopeWalk(outer, !replay, [&](const sql::Expr& x, const InnerScopeWalk& names) {
      if (failure) return;
      const auto* q = x.as<sql::ex::QualifiedColumn>();
      const auto* c = x.as<sql::ex::Column>();
      if (!q && !c) return;
      std::uint32_t at = kInnerSite;
      if (replay) {
        at = site < replay->size() ? (*replay)[site++] : kInnerSite;
      } else {
        Result<std::optional<std::uint32_t>, sql::SqlError> pos = std::optional<std::uint32_t>();
        if (q && !names.inner_qualifier(eval::to_ascii_lowercase(q->table)))
          pos = outer_position(*q, outer, scope);
        else if (c && outer.catalog && !names.inner_column(eval::to_ascii_lowercase(c->name)))
          pos = bare_outer_position(c->name, scope);
        if (!pos) {
          failure = pos.error();
          return;
        }
        if (*pos) at = **pos;
        if (record) record->push_back(at);
      }
      if (at == kInnerSite) return;
      found = true;
      if (positions) positions->push_back(at);
      if (!bind) return;
      // The tree is the caller's own copy: the leaf is replaced before the
      // walk reads its (now empty) operands.
      auto& leaf = const_cast<sql::Expr&>(x);
      leaf = sql::Expr{sql::ex::BoundColumn{row[at], scope.collation_at(at)}};
      if (leaves) leaves->push_back(BoundLeaf{&std::get<sql::ex::BoundColumn>(leaf.node), at});
    }).block(sub);
  };
  sql::walk_expr(e, [&](const sql::Expr& x) {
    if (const sql::SelectStmt* sub = subquery_block(x)) bind_block(*sub);
  }, false);
  if (failure) return Err{std::move(*failure)};
  return found;
}

// The row positions `e` reads outside its subqueries; false when one does
// not resolve to a single position.
bool direct_reads(const sql::Expr& e, const eval::ColumnScope& scope, std::vector<std::uint32_t>& out) {
  bool ok = true;
  sql::walk_expr(e, [&](const sql::Expr& x) {
    const eval::ColumnScope::NameEntry* hit = nullptr;
    if (const auto* c = x.as<sql::ex::Column>()) {
      const std::string name = eval::to_ascii_lowercase(c->name);
      hit = scope.find_full(name);
      if (!hit) hit = scope.find_bare(name);
      ok = ok && hit;
    } else if (const auto* q = x.as<sql::ex::QualifiedColumn>()) {
      // As the evaluator resolves it: the whole name, else the column of a
      // single-table layout, whose names carry no qualifier.
      auto at = eval::resolve_qualified_column(scope, eval::to_ascii_lowercase(q->table),
                                               eval::to_ascii_lowercase(q->column));
      ok = ok && at.ok();
      if (at.ok()) out.push_back(*at);
    } else if (x.is<sql::ex::InputRef>() || x.is<sql::ex::Parameter>()) {
      ok = false;
    }
    if (hit && !hit->ambiguous) out.push_back(hit->position);
    else if (hit) ok = false;
  }, false);
  return ok;
}

// Cuts the correlated subquery expressions out of `e` (the caller's copy)
// into `slots`, leaving reads of slot base + k.
Result<void, sql::SqlError> cut_slots(sql::Expr& e, const OuterLayout& outer, const eval::ColumnScope& scope,
                                      std::size_t base, std::vector<sql::Expr>& slots) {
  std::optional<sql::SqlError> failure;
  sql::walk_expr(e, [&](const sql::Expr& x) {
    if (failure || !subquery_block(x)) return;
    sql::Expr copy = x;
    auto reads = bind_in_place(copy, outer, scope, {}, false);
    if (!reads) {
      failure = reads.error();
      return;
    }
    if (!*reads) return;
    const std::uint64_t index = base + slots.size();
    slots.push_back(std::move(copy));
    const_cast<sql::Expr&>(x) = sql::Expr{sql::ex::InputRef{index, std::nullopt}};
  }, false);
  if (failure) return Err{std::move(*failure)};
  return {};
}

bool has_window(const sql::Expr& e) {
  bool found = false;
  sql::walk_expr(e, [&](const sql::Expr& x) { found = found || x.is<sql::ex::WindowFunction>(); }, false);
  return found;
}

// Whether the block groups its rows before its window calls: GROUP BY,
// HAVING, or an aggregate call anywhere in the select list or ORDER BY (a
// window call's arguments included). The window stage then reruns the block
// over one row per group, whose slots are not the outer rows'.
bool groups_before_windows(const sql::SelectStmt& s) {
  if (!s.group_by.empty() || s.having) return true;
  bool found = false;
  const auto visit = [&](const sql::Expr& e) {
    sql::walk_expr(e, [&](const sql::Expr& x) {
      if (x.is<sql::ex::CountStar>()) found = true;
      if (const auto* f = x.as<sql::ex::Function>(); f && sql::is_aggregate_call(f->name, f->args.size()))
        found = true;
    }, false);
  };
  for (const sql::SelectItem& item : s.columns)
    if (item.kind == sql::SelectItem::Kind::Expr) visit(**item.expr);
  for (const sql::OrderByItem& o : s.order_by) visit(*o.expr);
  return found;
}

}  // namespace

bool append_value_key(std::string& out, const sql::Value& v) {
  // The tag and the eight bytes after it (the value, or a byte string's
  // length) go in as one append.
  char head[1 + 8];
  head[0] = static_cast<char>(v.tag());
  const auto put_head = [&](const void* p) {
    std::memcpy(head + 1, p, 8);
    out.append(head, sizeof head);
  };
  switch (v.tag()) {
    case sql::ValueTag::Null: out.push_back(head[0]); return true;
    case sql::ValueTag::Integer:
    case sql::ValueTag::Boolean:
    case sql::ValueTag::Time:
    case sql::ValueTag::Date:
    case sql::ValueTag::Timestamp: {
      const std::int64_t i = v.i64_unchecked();
      put_head(&i);
      return true;
    }
    case sql::ValueTag::Real: {
      const double r = v.real_unchecked();
      put_head(&r);
      return true;
    }
    default: {
      if (!sql::is_byte_tag(v.tag())) return false;
      const std::string_view b = v.bytes_unchecked();
      const std::uint64_t n = b.size();
      put_head(&n);
      out.append(b);
      return true;
    }
  }
}

namespace {

using PreparedBlock = OuterRebinder::Block;

// One slot: the expression bound once per statement (OuterRebinder), the
// outer positions it reads, and its values (or the errors that wait for a
// reader) for earlier rows by captured key, unless it calls a volatile
// function.
struct Slot {
  OuterRebinder binding;
  std::vector<std::uint32_t> reads;
  bool memo = true;
  KeyedMemo<sql::Value> seen;
  std::unordered_map<std::string, sql::SqlError> failed;
  // The bytes of the last row's memo key, kept so a key past the string's
  // own small buffer is not allocated row by row (taken out while in use).
  std::string key_buffer;
  // Reading ahead (SlotApplier::rows_ahead): still taken, the rows the last
  // hint read ahead for, and the computations since.
  bool ahead = true;
  std::size_t ahead_rows = 0;
  std::size_t computed = 0;
  // The CASE conditions the slot's one place is evaluated under, when it
  // has them: a row on which they come out the other way reads nothing.
  std::optional<BranchGuard> guard;
};

// Runs a bound copy's blocks through the statement's runner, handing it
// the collations an earlier run of the same block derived; other blocks
// (one rewritten for EXISTS, say) run as given.
class PreparedBlockRunner final : public SubqueryRunner {
 public:
  PreparedBlockRunner(SubqueryRunner& base, std::vector<PreparedBlock>& blocks) : base_(base), blocks_(blocks) {}

  Result<std::optional<SourceLayout>, sql::SqlError> run_block(const sql::SelectStmt& block) override {
    auto at = std::find_if(blocks_.begin(), blocks_.end(), [&](const PreparedBlock& b) { return b.block == &block; });
    if (at == blocks_.end()) return base_.run_block(block);
    if (at->collations) {
      if (auto read = VIDU_TRY(prepared_rows(*at)))
        return std::optional<SourceLayout>(VIDU_TRY(
            source_layout_with(*base_.catalog(), *base_.named_results(), block, std::move(*read), *at->collations)));
      return base_.run_block_collated(block, *at->collations);
    }
    auto r = base_.run_block(block);
    if (r.ok() && *r) {
      std::vector<sql::Collation> collations;
      for (const sql::ColumnDef& c : (*r)->columns) collations.push_back(c.collation);
      at->collations = std::move(collations);
    }
    return r;
  }
  const catalog::Catalog* catalog() const noexcept override { return base_.catalog(); }
  const SharedNameMap* named_results() const noexcept override { return base_.named_results(); }
  std::span<const sql::Value> parameters() const noexcept override { return base_.parameters(); }

  // What a scalar block whose collations an earlier run derived answers,
  // as the rewrite makes it of the block's rows (without their layout): the
  // rows of its prepared read when the current values fit it, else of the
  // runner; a declined block stays a subquery.
  Result<sql::Expr, sql::SqlError> scalar_answer(PreparedBlock& b) {
    auto one = prepared_value(b);
    if (!one) return held_block_error(std::move(one).error());
    if (*one) return sql::make_literal(std::move(**one));
    auto read = prepared_scalar_rows(b);
    if (!read) return held_block_error(std::move(read).error());
    if (*read) {
      if (auto* counted = std::get_if<sql::Value>(&**read)) return sql::make_literal(std::move(*counted));
      QueryResult& rows = std::get<QueryResult>(**read);
      return exec::scalar_answer(rows.names.size(), rows.rows);
    }
    auto r = base_.run_block_collated(*b.block, *b.collations);
    if (!r) return held_block_error(std::move(r).error());
    if (!*r) return sql::Expr{sql::ex::ScalarSubquery{sql::Box<sql::SelectStmt>(*b.block)}};
    return exec::scalar_answer((*r)->columns.size(), (*r)->rows);
  }

 private:
  // The runner's transaction once the block's prepared reads were tried
  // (made on the first call); none when the runner names no transaction.
  Result<std::optional<SubqueryTxn>, sql::SqlError> prepared_txn(PreparedBlock& b) {
    const std::optional<SubqueryTxn> txn = base_.transaction();
    const catalog::Catalog* catalog = base_.catalog();
    const SharedNameMap* named = base_.named_results();
    if (!txn || !catalog || !named) return std::optional<SubqueryTxn>();
    if (!b.prepared_tried) {
      b.prepared_tried = true;
      b.key_read = PreparedKeyRead::prepare(*catalog, *named, *b.block);
      b.aggregate_read = VIDU_TRY(PreparedAggregateRead::prepare(*catalog, *named, *b.block, txn->params));
    }
    return txn;
  }

  // The one value of a scalar block through its prepared primary-key read,
  // when the current values give its direct key (PreparedKeyRead::run_scalar).
  Result<std::optional<sql::Value>, sql::SqlError> prepared_value(PreparedBlock& b) {
    const std::optional<SubqueryTxn> txn = VIDU_TRY(prepared_txn(b));
    if (!txn || !b.key_read) return std::optional<sql::Value>();
    return b.key_read->run_scalar(*b.block, *txn);
  }

  // The block's rows through its prepared primary-key read or aggregate
  // scan, when it has one and the current values fit it.
  StageResult prepared_rows(PreparedBlock& b) {
    const std::optional<SubqueryTxn> txn = VIDU_TRY(prepared_txn(b));
    if (!txn) return std::optional<QueryResult>();
    std::optional<QueryResult> r;
    if (b.key_read) r = VIDU_TRY(b.key_read->run(*b.block, *txn));
    if (!r && b.aggregate_read) r = VIDU_TRY(b.aggregate_read->run(*b.block, *txn));
    return r;
  }

  // prepared_rows of a scalar block, a COUNT(*) its aggregate scan counts
  // from an index coming as its value alone (run_scalar).
  Result<std::optional<PreparedAggregateRead::ScalarRun>, sql::SqlError> prepared_scalar_rows(PreparedBlock& b) {
    using Out = std::optional<PreparedAggregateRead::ScalarRun>;
    const std::optional<SubqueryTxn> txn = VIDU_TRY(prepared_txn(b));
    if (!txn) return Out();
    if (b.key_read)
      if (std::optional<QueryResult> r = VIDU_TRY(b.key_read->run(*b.block, *txn))) return Out(std::move(*r));
    if (b.aggregate_read) return b.aggregate_read->run_scalar(*b.block, *txn);
    return Out();
  }

  SubqueryRunner& base_;
  std::vector<PreparedBlock>& blocks_;
};

// The subquery blocks `e` holds outside other subqueries.
void collect_blocks(const sql::Expr& e, std::vector<PreparedBlock>& out) {
  sql::walk_expr(e, [&](const sql::Expr& x) {
    if (const sql::SelectStmt* block = subquery_block(x)) out.emplace_back().block = block;
  }, false);
}

// Gives the evaluator a slot's value when it first reads the slot for a row:
// binds the row's outer values into the subquery, runs it and evaluates the
// slot expression against the row. A slot the evaluator does not reach (an
// untaken CASE branch, a decided COALESCE or IN list, a row the WHERE drops
// or LIMIT cuts) never runs; an error that waits for a reader
// (eval::subquery_error_waits) is marked as a subquery's, so FALSE AND x and
// TRUE OR x pass over it. The row may be wider than the outer layout; only
// its first positions are read.
class SlotApplier final : public eval::InputSlotProvider, public RowsAhead {
 public:
  SlotApplier(std::vector<Slot>& slots, std::size_t base, const OuterLayout& outer, const eval::ColumnScope& scope,
              SubqueryRunner& runner)
      : slots_(slots), base_(base), outer_(outer), scope_(scope), runner_(runner) {}

  Result<std::optional<sql::Value>, sql::SqlError> slot_value(std::uint64_t slot,
                                                              const eval::RowContext& row) override {
    if (slot < base_ || slot - base_ >= slots_.size()) return std::optional<sql::Value>();
    return std::optional<sql::Value>(VIDU_TRY(value(slots_[slot - base_], row)));
  }

  void rows_ahead(std::span<const Row> rows) override {
    for (Slot& slot : slots_) {
      // A volatile call reads no key ahead: its bounds must be computed
      // only where the evaluator computes them. Nor does a slot most of
      // whose rows read ahead last time were never computed (an untaken
      // CASE branch, a decided COALESCE): their loads were wasted.
      if (!slot.memo || !slot.ahead) continue;
      if (slot.ahead_rows > 0 && 2 * slot.computed < slot.ahead_rows) {
        slot.ahead = false;
        continue;
      }
      slot.ahead_rows = 0;
      slot.computed = 0;
      std::string key;
      slot.binding.load_ahead(rows, [&](const Row& row) {
        // A row whose value the memo holds reads nothing.
        if (row.size() < base_) return false;
        key.clear();
        bool keyed = true;
        for (std::uint32_t at : slot.reads) keyed = keyed && append_value_key(key, row[at]);
        bool wanted = !keyed || (!slot.seen.find(key) && !slot.failed.contains(key));
        if (wanted && slot.guard)
          wanted = slot.guard->may_reach(eval::row_context(scope_, row, runner_.parameters(), nullptr));
        slot.ahead_rows += wanted ? 1 : 0;
        return wanted;
      }, runner_);
    }
  }

  Result<sql::Value, sql::SqlError> value(Slot& slot, const eval::RowContext& rc) {
    const std::span<const sql::Value> row = rc.row;
    if (row.size() < base_)
      return Err{sql::SqlError::plan(fmt::format("captured input slot {} is outside the row", base_ - 1))};
    std::string key = std::move(slot.key_buffer);
    key.clear();
    bool keyed = slot.memo;
    for (std::uint32_t at : slot.reads) keyed = keyed && append_value_key(key, row[at]);
    if (keyed) {
      if (const sql::Value* hit = slot.seen.find(key)) {
        slot.key_buffer = std::move(key);
        return *hit;
      }
      if (!slot.failed.empty())
        if (auto hit = slot.failed.find(key); hit != slot.failed.end()) return Err{hit->second};
    }
    auto v = compute(slot, rc);
    if (!v) {
      sql::SqlError error = std::move(v).error();
      if (!eval::subquery_error_waits(error)) return Err{std::move(error)};
      error.mark_from_subquery();
      if (keyed) slot.failed.emplace(std::move(key), error);
      return Err{std::move(error)};
    }
    if (keyed)
      if (auto [kept, added] = slot.seen.try_emplace(key); added) *kept = *v;
    slot.key_buffer = std::move(key);
    return std::move(*v);
  }

 private:
  Result<sql::Value, sql::SqlError> compute(Slot& slot, const eval::RowContext& rc) {
    ++slot.computed;
    eval::RowContext own = rc;
    own.scope = &scope_;
    const eval::EvalContext ctx{own, this};
    if (auto early = VIDU_TRY(slot.binding.early_value(outer_, scope_, ctx, runner_))) return std::move(*early);
    const sql::Expr* folded = VIDU_TRY(slot.binding.fold(outer_, scope_, rc.row, runner_));
    return eval::eval_expr(*folded, ctx);
  }

  std::vector<Slot>& slots_;
  std::size_t base_;
  const OuterLayout& outer_;
  const eval::ColumnScope& scope_;
  SubqueryRunner& runner_;
};

}  // namespace

Result<bool, sql::SqlError> subqueries_read_outer(const sql::Expr& e, const OuterLayout& outer) {
  const eval::ColumnScope scope = eval::build_column_scope(outer.columns);
  sql::Expr copy = e;
  return bind_in_place(copy, outer, scope, {}, false);
}

Result<sql::Expr, sql::SqlError> bind_outer_references(const sql::Expr& e, const OuterLayout& outer,
                                                       std::span<const sql::Value> row) {
  const eval::ColumnScope scope = eval::build_column_scope(outer.columns);
  sql::Expr copy = e;
  VIDU_TRY(bind_in_place(copy, outer, scope, row, true));
  return copy;
}

Result<void, sql::SqlError> OuterRebinder::bind_row(const OuterLayout& outer, const eval::ColumnScope& scope,
                                                    std::span<const sql::Value> row) {
  if (!bound_) {
    bound_ = expr_;
    auto bound = bind_in_place(*bound_, outer, scope, row, true, nullptr, nullptr, sites_ ? &*sites_ : nullptr,
                               &leaves_);
    if (!bound) {
      bound_.reset();
      leaves_.clear();
      return Err{std::move(bound).error()};
    }
    collect_blocks(*bound_, blocks_);
  } else {
    for (const Leaf& b : leaves_) b.leaf->value = row[b.position];
  }
  return {};
}

Result<std::optional<sql::Value>, sql::SqlError> OuterRebinder::early_value(const OuterLayout& outer,
                                                                            const eval::ColumnScope& scope,
                                                                            const eval::EvalContext& ctx,
                                                                            SubqueryRunner& runner) {
  using Out = std::optional<sql::Value>;
  if (walk_tried_ && !walk_) return Out();
  const std::optional<SubqueryTxn> txn = runner.transaction();
  const catalog::Catalog* catalog = runner.catalog();
  const SharedNameMap* named = runner.named_results();
  if (!txn || !catalog || !named) return Out();
  VIDU_TRY(bind_row(outer, scope, ctx.row.row));
  if (!walk_tried_) {
    walk_tried_ = true;
    const sql::SelectStmt* block = early_answer_block(*bound_);
    if (!block || blocks_.size() != 1 || block != blocks_[0].block) return Out();
    const bool rows_only = bound_->is<sql::ex::Exists>();
    walk_ = PreparedRowWalk::prepare(*catalog, *named, *block, rows_only);
    if (!walk_) return Out();
    // The result column's collation, as the block's first run would derive it.
    if (!rows_only && !blocks_[0].collations)
      blocks_[0].collations = block_result_collations(*catalog, *named, *block, 1);
  }
  const sql::Collation collation = blocks_[0].collations ? blocks_[0].collations->front() : sql::Collation::Binary;
  return early_answer(*bound_, *walk_, collation, ctx, *txn);
}

Result<const sql::Expr*, sql::SqlError> OuterRebinder::fold(const OuterLayout& outer, const eval::ColumnScope& scope,
                                                             std::span<const sql::Value> row, SubqueryRunner& runner) {
  VIDU_TRY(bind_row(outer, scope, row));
  PreparedBlockRunner blocks(runner, blocks_);
  answers_placed_ = false;
  if (answers_) {
    for (const std::size_t i : answers_->order()) answers_->place(i, VIDU_TRY(blocks.scalar_answer(blocks_[i])));
    answers_placed_ = true;
    return &answers_->expression();
  }
  folded_ = VIDU_TRY(rewrite_expression(*bound_, blocks));
  if (!answers_tried_ && std::all_of(blocks_.begin(), blocks_.end(), [](const Block& b) { return b.collations; })) {
    answers_tried_ = true;
    std::vector<const sql::SelectStmt*> blocks_read;
    blocks_read.reserve(blocks_.size());
    for (const Block& b : blocks_) blocks_read.push_back(b.block);
    answers_ = ScalarAnswerSites::make(*bound_, blocks_read);
  }
  return &*folded_;
}

namespace {

// The keys read ahead for one tree: a table's primary keys, or an index's
// equality prefixes with the index path they came from.
struct TreeKeysAhead {
  std::vector<std::string> keys;
  std::optional<plan::IndexScan> index;  // none: the table's primary keys
};

// Adds the key of `path` to `table_keys` or `index_keys` when the path reads
// one key search, or one equality prefix of an index (whose rows it
// fetches when `rows`); any other path, and an index path of another shape
// than the first one kept, adds nothing.
void add_path_key(const plan::AccessPath& path, bool rows, TreeKeysAhead& table_keys, TreeKeysAhead& index_keys) {
  if (const auto* lookup = std::get_if<plan::PrimaryKeyLookup>(&path)) {
    sql::ByteBuffer key;
    for (const sql::Value& v : lookup->key_values) sql::encode_key_value(v, key);
    table_keys.keys.emplace_back(key.begin(), key.end());
    return;
  }
  const auto* scan = std::get_if<plan::IndexScan>(&path);
  if (!scan || scan->prefix.empty() || !scan->bounds.empty() || scan->equality_columns == 0) return;
  if (!index_keys.index) {
    index_keys.index = *scan;
    // A COUNT(*) counted from the index fetches no row: only its leaves.
    if (!rows) index_keys.index->key_columns.clear();
  } else if (index_keys.index->tree_name != scan->tree_name ||
             index_keys.index->equality_columns != scan->equality_columns) {
    return;
  }
  index_keys.keys.emplace_back(scan->prefix.begin(), scan->prefix.end());
}

// Whether reads of `table` may miss the page cache: its rows, at a few
// bytes a column (a low estimate, so a table that may not fit counts), take
// more pages than the cache holds. A table that fits is read from the cache
// once warm, where reading ahead only repeats each read's descent.
bool reads_may_miss(storage::ReadView view, const sql::TableSchema& table) {
  constexpr std::uint64_t kEntryBytes = 4;
  constexpr std::uint64_t kColumnBytes = 8;
  storage::TxnManager& manager = view.snapshot() ? view.snapshot()->manager() : view.writer()->manager();
  const std::uint64_t bytes = view.entry_count(table.name) * (kEntryBytes + kColumnBytes * table.columns.size());
  return bytes / storage::kPageBodySize > manager.pool().capacity();
}

// Loads the gathered keys ahead (see OuterRebinder::load_ahead).
void load_tree_keys_ahead(storage::ReadView view, const sql::TableSchema& table, const TreeKeysAhead& gathered) {
  if (gathered.keys.size() < 2) return;
  const ProbeKeySet keys = ProbeKeySet::of_encoded(gathered.keys);
  const std::function<ByteView(std::size_t)> key_at = [&](std::size_t i) { return keys.at(i); };
  if (!gathered.index) {
    load_keys_ahead(view, table.name, keys.size(), key_at);
  } else if (gathered.index->key_columns.empty()) {
    load_keys_ahead(view, gathered.index->tree_name, keys.size(), key_at);
  } else {
    // As many rows as a few per key; past them the reads find their own.
    load_index_rows_ahead(view, table, *gathered.index, keys.size(), key_at, 4 * keys.size());
  }
}

}  // namespace

void OuterRebinder::load_ahead(std::span<const Row> rows, const std::function<bool(const Row&)>& wanted,
                               SubqueryRunner& runner) {
  if (!bound_ || rows.size() < 2) return;
  const std::optional<SubqueryTxn> txn = runner.transaction();
  if (!txn) return;
  std::vector<const Row*> picked;
  picked.reserve(rows.size());
  for (const Row& row : rows) {
    const bool fits =
        std::all_of(leaves_.begin(), leaves_.end(), [&](const Leaf& l) { return l.position < row.size(); });
    if (fits && wanted(row)) picked.push_back(&row);
  }
  if (picked.size() < 2) return;
  std::vector<sql::Value> saved;
  saved.reserve(leaves_.size());
  for (const Leaf& l : leaves_) saved.push_back(l.leaf->value);
  const auto restore = [&] {
    for (std::size_t i = 0; i < leaves_.size(); ++i) leaves_[i].leaf->value = saved[i];
  };
  sql::ByteBuffer key;
  const catalog::Catalog* catalog = runner.catalog();
  const SharedNameMap* named = runner.named_results();
  for (Block& b : blocks_) {
    // The reads a fold prepares once the block's collations are known,
    // prepared here first when they are; a preparation that fails is left
    // to the fold, which reports it.
    if (!b.prepared_tried && b.collations && catalog && named) {
      auto aggregate = PreparedAggregateRead::prepare(*catalog, *named, *b.block, txn->params);
      if (!aggregate) continue;
      b.prepared_tried = true;
      b.key_read = PreparedKeyRead::prepare(*catalog, *named, *b.block);
      b.aggregate_read = std::move(*aggregate);
    }
    if (!b.prepared_tried || (!b.key_read && !b.aggregate_read)) continue;
    const sql::TableSchema& table = b.key_read ? b.key_read->table() : b.aggregate_read->table();
    // The table's size is estimated once per statement.
    if (!b.reads_may_miss) b.reads_may_miss = reads_may_miss(*txn, table);
    if (!*b.reads_may_miss) continue;
    TreeKeysAhead table_keys, index_keys;
    for (const Row* row : picked) {
      for (const Leaf& l : leaves_) l.leaf->value = (*row)[l.position];
      // As a fold tries them: the primary-key read, then the aggregate scan.
      if (b.key_read && b.key_read->key_ahead(*b.block, txn->params, key)) {
        table_keys.keys.emplace_back(key.begin(), key.end());
        continue;
      }
      if (b.aggregate_read)
        if (auto ahead = b.aggregate_read->path_ahead(*b.block, txn->params))
          add_path_key(ahead->path, ahead->rows, table_keys, index_keys);
    }
    // The next block is prepared, and every later fold starts, with the
    // values the leaves held.
    restore();
    load_tree_keys_ahead(*txn, table, table_keys);
    load_tree_keys_ahead(*txn, table, index_keys);
  }
}

bool OuterRebinder::append_answers(std::vector<sql::Expr>& out) const {
  if (!answers_placed_) return false;
  answers_->append_answers(out);
  return true;
}

const sql::Expr* OuterRebinder::with_answers(std::span<const sql::Expr> answers) {
  answers_->place_all(answers);
  answers_placed_ = true;
  return &answers_->expression();
}

Result<QueryResult, sql::SqlError> run_correlated_filter(const sql::SelectStmt& block, std::vector<Row> rows,
                                                         const OuterLayout& outer, SubqueryRunner& runner,
                                                         const CancelToken* cancel) {
  const eval::ColumnScope scope = eval::build_column_scope(outer.columns);
  const std::size_t base = outer.columns.size();
  sql::SelectStmt shaped = block;
  std::vector<sql::Expr> cut;
  const auto cut_opt = [&](std::optional<sql::Box<sql::Expr>>& e) -> Result<void, sql::SqlError> {
    if (e) VIDU_TRY(cut_slots(**e, outer, scope, base, cut));
    return {};
  };
  VIDU_TRY(cut_opt(shaped.where_clause));
  const std::size_t where_slots = cut.size();
  bool windowed = false;
  for (sql::SelectItem& item : shaped.columns) {
    if (item.kind != sql::SelectItem::Kind::Expr) continue;
    windowed = windowed || has_window(**item.expr);
    const std::size_t before = cut.size();
    const std::string name = item.alias ? *item.alias : sql::expr_to_sql(**item.expr);
    VIDU_TRY(cut_opt(item.expr));
    if (cut.size() != before) item.alias = name;
  }
  for (sql::OrderByItem& o : shaped.order_by) VIDU_TRY(cut_slots(*o.expr, outer, scope, base, cut));
  for (sql::Expr& g : shaped.group_by) VIDU_TRY(cut_slots(g, outer, scope, base, cut));
  VIDU_TRY(cut_opt(shaped.having));
  // A slot's value depends on the outer values its subqueries read and on
  // the columns of the slot expression itself (the left side of IN).
  std::vector<Slot> slots;
  slots.reserve(cut.size());
  for (sql::Expr& e : cut) {
    std::vector<std::uint32_t> reads;
    BindSites sites;
    sql::Expr probe = e;
    VIDU_TRY(bind_in_place(probe, outer, scope, {}, false, &reads, &sites));
    std::optional<std::string> volatile_call;
    sql::find_volatile_call(e, volatile_call);
    const bool memo = !volatile_call && direct_reads(e, scope, reads);
    std::sort(reads.begin(), reads.end());
    reads.erase(std::unique(reads.begin(), reads.end()), reads.end());
    slots.push_back(
        Slot{OuterRebinder(std::move(e), std::move(sites)), std::move(reads), memo, {}, {}, {}, true, 0, 0, {}});
  }

  // Subqueries that read no outer column are evaluated once.
  sql::SelectStmt finished = VIDU_TRY(rewrite_select_subqueries(shaped, runner));
  // The rows get room for the slots where a stage reads them by position:
  // window calls and grouping (and a row wider than the layout, whose values
  // past it move behind the slots). Every other stage reads a slot through
  // the applier, so a row of the layout's width is not grown (a reallocation
  // per row).
  const bool positional = windowed || groups_before_windows(finished);
  if (!positional) {
    // Read ahead only for the rows whose CASE branches reach the slot.
    std::vector<const sql::Expr*> places;
    if (finished.where_clause) places.push_back(&**finished.where_clause);
    for (const sql::SelectItem& item : finished.columns)
      if (item.kind == sql::SelectItem::Kind::Expr) places.push_back(&**item.expr);
    for (const sql::OrderByItem& o : finished.order_by) places.push_back(&*o.expr);
    if (finished.having) places.push_back(&**finished.having);
    std::vector<std::optional<BranchGuard>> guards = slot_branch_guards(places, base, slots.size(), scope);
    for (std::size_t i = 0; i < slots.size(); ++i) slots[i].guard = std::move(guards[i]);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % kFilterRowsPerPoll == 0) VIDU_TRY(sql::poll_token(cancel));
    Row& row = rows[i];
    if (!positional && row.size() == base) continue;
    row.insert(row.begin() + static_cast<std::ptrdiff_t>(std::min(base, row.size())), slots.size(),
               sql::Value::null());
  }
  SlotApplier applier(slots, base, outer, scope, runner);
  PipelineInput in;
  in.columns = outer.columns;
  in.stmt = &finished;
  in.width = base + slots.size();
  in.cancel = cancel;
  in.subqueries = &runner;
  in.params = runner.parameters();
  if (!windowed || !groups_before_windows(finished)) {
    // Every stage reads the slots through the applier, so a slot runs only
    // for the rows and branches that need its value. Window calls over
    // ungrouped rows keep the rows' positions (their results go after the
    // slots), so they read slots the same way.
    in.slots = &applier;
    return run_select_pipeline(std::move(rows), in);
  }
  // Over grouped rows the window stage reruns the block over rows of another
  // layout, so such a block gets its slots as values: the WHERE is decided first,
  // reading its own slots through the applier, then the rows it keeps get
  // the other slots computed.
  if (finished.where_clause) {
    const sql::Expr where = std::move(**finished.where_clause);
    finished.where_clause.reset();
    VIDU_TRY(keep_rows(rows, cancel, [&](const Row& row) -> Result<bool, sql::SqlError> {
      const eval::RowContext rc = eval::row_context(scope, row, in.params, cancel);
      return where_keeps(where, eval::EvalContext{rc, &applier});
    }));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % kFilterRowsPerPoll == 0) VIDU_TRY(sql::poll_token(cancel));
    Row& row = rows[i];
    const eval::RowContext rc = eval::row_context(scope, row, in.params, cancel);
    for (std::size_t k = where_slots; k < slots.size(); ++k) row[base + k] = VIDU_TRY(applier.value(slots[k], rc));
  }
  VIDU_TRY(sql::poll_token(cancel));
  return run_select_pipeline(std::move(rows), in);
}

}  // namespace viduvurar::exec
