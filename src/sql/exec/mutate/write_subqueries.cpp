#include "sql/exec/mutate/write_subqueries.hpp"

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/names.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/keyed_memo.hpp"
#include "sql/exec/select/correlated_conjuncts.hpp"
#include "sql/exec/select/correlated_filter.hpp"
#include "sql/exec/select/expression_rewrite.hpp"
#include "sql/exec/scan/table_scan.hpp"
#include "sql/exec/select/nested_queries.hpp"
#include "sql/exec/select/correlated_stages.hpp"
#include "sql/sort/row_id_pairs.hpp"
#include "sql/translate/classify.hpp"
#include "sql/tree/volatility.hpp"
#include "sql/tree/walk.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace viduvurar::exec {

namespace {

struct Outer {
  OuterSource source;
  const sql::TableSchema* table;
  std::string qualifier;
};

bool subquery_under_case_or_coalesce(const sql::Expr& e) {
  bool found = false;
  sql::walk_expr(
      e,
      [&](const sql::Expr& node) {
        if (found || !(node.is<sql::ex::Case>() || node.is<sql::ex::Coalesce>())) return;
        found = sql::contains_subquery(node);
      },
      false);
  return found;
}

// The SELECT blocks of the subqueries of an expression, nested ones included.
void collect_blocks(const sql::Expr& e, std::vector<const sql::SelectStmt*>& out) {
  sql::walk_expr(
      e,
      [&](const sql::Expr& node) {
        const sql::SelectStmt* block = nullptr;
        if (const auto* q = node.as<sql::ex::InSubquery>()) block = q->subquery.get();
        else if (const auto* x = node.as<sql::ex::Exists>()) block = x->subquery.get();
        else if (const auto* c = node.as<sql::ex::ScalarSubquery>()) block = c->subquery.get();
        else if (const auto* k = node.as<sql::ex::Quantified>(); k && k->right.is_subquery())
          block = std::get<0>(k->right.node).get();
        if (!block) return;
        out.push_back(block);
        sql::walk_select_exprs(*block, [&](const sql::Expr& inner) {
          if (inner.is<sql::ex::InSubquery>() || inner.is<sql::ex::Exists>() || inner.is<sql::ex::ScalarSubquery>() ||
              inner.is<sql::ex::Quantified>())
            collect_blocks(inner, out);
        });
      },
      false);
}

// Whether a subquery may read the target row: a reference qualified by the
// target's name, or a bare name that is a column of the target and of no
// source the subqueries read (a stored table, or a result of the enclosing
// WITH clause, which hides a table of its name). Conservative: any other
// source (a view, a derived table) counts as not having the column.
bool may_read_target(const catalog::Catalog& catalog, const SharedNameMap& named, const sql::Expr& e,
                     const sql::TableSchema& target, std::string_view qualifier) {
  std::vector<const sql::SelectStmt*> blocks;
  collect_blocks(e, blocks);
  std::vector<const sql::TableSchema*> tables;
  std::vector<const IntermediateResult*> results;
  auto add_source = [&](std::string_view name) {
    const std::string folded = catalog::fold_name(name);
    if (auto hit = named.find(folded); hit != named.end()) {
      if (hit->second) results.push_back(hit->second.get());
      return;
    }
    tables.push_back(catalog::find_table(catalog, folded));
  };
  for (const sql::SelectStmt* b : blocks) {
    if (!b->from.empty()) add_source(b->from);
    for (const sql::JoinClause& j : b->joins) add_source(j.table.name);
  }
  auto local = [&](std::string_view column) {
    for (const sql::TableSchema* t : tables)
      if (t)
        for (const sql::ColumnDef& c : t->columns)
          if (catalog::names_equal(c.name, column)) return true;
    for (const IntermediateResult* r : results)
      for (const std::string& c : r->columns)
        if (catalog::names_equal(c, column)) return true;
    return false;
  };
  auto of_target = [&](std::string_view column) {
    for (const sql::ColumnDef& c : target.columns)
      if (catalog::names_equal(c.name, column)) return true;
    return false;
  };
  bool reads = false;
  const sql::ExprVisitor visit = [&](const sql::Expr& node) {
    if (const auto* q = node.as<sql::ex::QualifiedColumn>()) {
      const std::string table = catalog::fold_name(q->table);
      if (table == target.name || table == qualifier) reads = true;
    } else if (const auto* c = node.as<sql::ex::Column>()) {
      if (of_target(c->name) && !local(c->name)) reads = true;
    }
  };
  for (const sql::SelectStmt* b : blocks)
    sql::walk_select_exprs(*b, [&](const sql::Expr& slot) { sql::walk_expr(slot, visit, false); });
  return reads;
}

Result<bool, sql::SqlError> reads_target(const sql::Expr& e, catalog::Catalog& catalog, const SharedNameMap& named,
                                         const Outer& outer) {
  return may_read_target(catalog, named, e, *outer.table, outer.qualifier) ||
         VIDU_TRY(subquery_refers_outer_scope(catalog, named, e, outer.source));
}

Result<sql::Expr, sql::SqlError> rewrite_one(const sql::Expr& e, const char* where_it_is, catalog::Catalog& catalog,
                                             const SharedNameMap& named, const Outer& outer,
                                             SubqueryRunner& runner) {
  if (!sql::contains_subquery(e)) return e;
  if (subquery_under_case_or_coalesce(e) || VIDU_TRY(reads_target(e, catalog, named, outer)))
    return Err{sql::SqlError::unsupported(std::string("correlated subqueries in the ") + where_it_is +
                                          " of UPDATE and DELETE")};
  return rewrite_expression(e, runner);
}

// A SET value that is a whole scalar subquery the scalar strategy accepts,
// computed once for every row of the table on first use: row (by its exact
// values) -> value. A row not found (changed earlier in the statement), and
// every row of a value the strategy declines or fails on, runs per row, so
// errors stay those of the rows written.
struct SetValueTable {
  bool built = false;
  std::vector<std::optional<std::unordered_map<std::string, sql::Value>>> by_row;  // per assignment
};

std::optional<std::string> row_key(std::span<const sql::Value> row, std::size_t width) {
  std::string key;
  for (std::size_t i = 0; i < width && i < row.size(); ++i)
    if (!append_value_key(key, row[i])) return std::nullopt;
  return key;
}

// The folds of one value kept by memo key, in storage reused by every
// entry: an entry is the answers its rebinder places in its kept copy to
// give the fold again (OuterRebinder::append_answers: `width` of them from
// its start in `answers`), or, when that fold took the rewrite, the
// expression (in `exprs`, whose elements never move).
struct KeptFolds {
  struct Entry {
    bool is_expr = false;
    std::uint32_t at = 0;     // the start in `answers`, or the position in `exprs`
    std::uint32_t count = 0;  // how many answers
  };
  KeyedMemo<Entry> by_key;
  std::vector<sql::Expr> answers;
  std::deque<sql::Expr> exprs;

  // Keeps what the rebinder's last fold gave (`folded`) as `entry`; gives
  // the expression to hand on (the kept one when the fold took the rewrite).
  const sql::Expr* keep(const OuterRebinder& value, const sql::Expr* folded, Entry& entry) {
    const auto start = static_cast<std::uint32_t>(answers.size());
    if (value.append_answers(answers)) {
      entry = Entry{false, start, static_cast<std::uint32_t>(answers.size() - start)};
      return folded;
    }
    entry = Entry{true, static_cast<std::uint32_t>(exprs.size()), 0};
    exprs.push_back(*folded);
    return &exprs.back();
  }
  // Asks for a kept entry's first answer to be brought into the cache.
  void prefetch(const Entry& entry) const {
    if (!entry.is_expr && entry.count > 0) __builtin_prefetch(&answers[entry.at]);
  }
  // The expression of a kept entry, placed in the rebinder's copy when it
  // is answers.
  const sql::Expr* give(OuterRebinder& value, const Entry& entry) {
    if (entry.is_expr) return &exprs[entry.at];
    return value.with_answers(std::span<const sql::Expr>(answers).subspan(entry.at, entry.count));
  }
};

// One value's answers run ahead of its calls (RewrittenWrite::
// snapshot_ahead), per call in call order: the values its row held at the
// value's leaves (`width` each; none for NULL), and the kept fold of those
// values (none when their run failed). The calls take them in order from
// `next` while `live`.
struct AheadAnswers {
  std::size_t width = 0;
  std::vector<std::optional<std::int64_t>> values;
  std::vector<std::optional<KeptFolds::Entry>> entries;
  std::size_t next = 0;
  bool live = false;

  // Whether the row holds call `next`'s values at the value's leaves.
  bool matches(const OuterRebinder& value, std::span<const sql::Value> row) const {
    const std::span<const OuterRebinder::Leaf> leaves = value.leaves();
    if (leaves.size() != width) return false;
    for (std::size_t l = 0; l < width; ++l) {
      const sql::Value& v = row[leaves[l].position];
      const std::optional<std::int64_t>& want = values[next * width + l];
      if (!(want ? v.tag() == sql::ValueTag::Integer && v.i64_unchecked() == *want : v.is_null())) return false;
    }
    return true;
  }
};

// A call of AheadAnswers in the order its values are read in: the first
// leaf's INTEGER as an unsigned key of the same order (`present`; NULL
// otherwise), and the call.
struct AheadCall {
  std::uint64_t key = 0;
  std::uint32_t call = 0;
  bool present = false;

  static std::uint64_t order_key(std::int64_t v) noexcept {
    return static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63);
  }
  std::int64_t value() const noexcept { return static_cast<std::int64_t>(key ^ (std::uint64_t{1} << 63)); }
};

// Sorts the calls by key, stably (by the row-id radix sort: a pass per
// digit in which the keys' spread differs).
void sort_by_key(std::span<AheadCall> calls) {
  if (calls.size() < 2) return;
  std::vector<sort::RowIdPair> by_value(calls.size()), spare;
  for (std::size_t i = 0; i < calls.size(); ++i) by_value[i] = {calls[i].value(), i};
  sort::sort_by_row_id(by_value, spare);
  std::vector<AheadCall> sorted(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) sorted[i] = calls[by_value[i].second];
  std::copy(sorted.begin(), sorted.end(), calls.begin());
}

// The SET values that read the row, each bound once per statement and
// rebound row by row (by position in the SET list), over the target's scope.
// `folded` holds, per value, the value with its subqueries' answers in place
// by the outer values those subqueries read (their bound leaves), for rows
// computed before anything is written; a value calling a volatile function
// has none. `fresh` holds, per value, the one made for the current call
// only.
struct SetRebinders {
  std::optional<eval::ColumnScope> scope;
  std::vector<std::optional<OuterRebinder>> values;
  std::vector<std::optional<KeptFolds>> folded;
  std::vector<std::optional<sql::Expr>> fresh;
  std::vector<AheadAnswers> ahead;  // per value, when run ahead
  std::string key;  // the memo key being made
};

// Appends the memo key of a row for a bound value: the row's values at its
// leaves. False when a value has no key.
bool append_leaf_key(const OuterRebinder& value, std::span<const sql::Value> row, std::string& key) {
  for (const OuterRebinder::Leaf& leaf : value.leaves())
    if (!append_value_key(key, row[leaf.position])) return false;
  return true;
}

// The per-row SET list: the values marked `per_row` get the row bound into
// their subqueries, which then run in the transaction. A `snapshot` binder
// is called only for rows computed before the statement writes anything
// (all over one state of the transaction), so rows whose values read by a
// value's subqueries are equal share one run of them; the other binder
// (a row a cascade or trigger changed, recomputed mid-statement) runs them
// for every call. Every copy shares one state (held on the heap, so the
// layout's references into it stay put), made once per statement.
struct RowBinder {
  struct State {
    catalog::Catalog* catalog;
    sql::TableSchema table;
    std::string qualifier;
    std::vector<sql::Assignment> list;
    std::vector<bool> per_row;
    SharedNameMap named;  // the enclosing WITH clause's results (shared, not copied)
    bool stored = true;   // the target has rows of its own to compute values for up front
    SetValueTable precomputed;
    bool any_precomputed = false;
    SetRebinders rebinders;
    OuterLayout layout;  // the target's row, as the subqueries read it
    std::span<const sql::Value> params;  // the run's, borrowed for the statement
  };
  std::shared_ptr<State> state;
  bool snapshot = false;

  static std::shared_ptr<State> make_state(catalog::Catalog& catalog, const sql::TableSchema& table,
                                           std::string qualifier, std::vector<sql::Assignment> list,
                                           std::vector<bool> per_row, const SharedNameMap& named, bool stored,
                                           std::span<const sql::Value> params) {
    auto st = std::make_shared<State>(State{&catalog, table, std::move(qualifier), std::move(list),
                                            std::move(per_row), named, stored, {}, false, {}, {}, params});
    st->layout.columns = st->table.columns;
    st->layout.qualifiers.push_back(st->qualifier);
    st->layout.catalog = st->catalog;
    st->layout.named = &st->named;
    return st;
  }

  static Result<void, sql::SqlError> precompute(State& st, storage::WriteTxn& txn, SubqueryRunner& runner) {
    SetValueTable& pre = st.precomputed;
    pre.built = true;
    pre.by_row.resize(st.list.size());
    std::optional<std::vector<Row>> rows;
    for (std::size_t i = 0; i < st.list.size(); ++i) {
      const auto* sq = st.list[i].value.as<sql::ex::ScalarSubquery>();
      if (!st.per_row[i] || !sq) continue;
      if (!rows)
        rows = VIDU_TRY(scan_index_keys(txn, st.table, nullptr, {}, std::nullopt, plan::FullScan{})).rows;
      const DecorrelationContext ctx{*st.catalog, st.named, runner, txn.cancel().get()};
      auto values = correlated_scalar_values(ctx, *sq->subquery, NamedColumns{st.qualifier, st.table.columns}, *rows);
      if (!values) {
        if (values.error().is_interrupted()) return Err{std::move(values).error()};
        continue;
      }
      if (!*values) continue;
      std::unordered_map<std::string, sql::Value> by_row;
      for (std::size_t r = 0; r < rows->size(); ++r)
        if (auto key = row_key((*rows)[r], st.table.columns.size())) by_row.emplace(std::move(*key), (**values)[r]);
      pre.by_row[i] = std::move(by_row);
    }
    return {};
  }

  // Made on the first call: the whole-table answers of the values the
  // scalar strategy takes (none for a target without stored rows).
  static Result<void, sql::SqlError> prepare(State& st, storage::WriteTxn& txn, SubqueryRunner& runner) {
    if (st.precomputed.built) return {};
    if (st.stored) {
      VIDU_TRY(precompute(st, txn, runner));
    } else {
      st.precomputed.built = true;
      st.precomputed.by_row.resize(st.list.size());
    }
    for (const auto& by_row : st.precomputed.by_row) st.any_precomputed = st.any_precomputed || by_row.has_value();
    return {};
  }

  // What every row starts from: the state prepared in the transaction, and
  // the row's key into the whole-table answers (none when no item has them).
  static Result<std::optional<std::string>, sql::SqlError> prepare_row(State& st, storage::WriteTxn& txn,
                                                                       SubqueryRunner& runner,
                                                                       std::span<const sql::Value> row) {
    VIDU_TRY(prepare(st, txn, runner));
    if (!st.any_precomputed) return std::optional<std::string>();
    return row_key(row, st.table.columns.size());
  }

  // SET value i's rebinder, made with its memo (none for a value calling a
  // volatile function) on first use.
  static OuterRebinder& rebinder(State& st, std::size_t i) {
    SetRebinders& bound = st.rebinders;
    if (!bound.scope) {
      bound.scope = eval::build_column_scope(st.table.columns);
      bound.values.resize(st.list.size());
      bound.folded.resize(st.list.size());
    }
    if (!bound.values[i]) {
      bound.values[i].emplace(st.list[i].value);
      std::optional<std::string> volatile_call;
      sql::find_volatile_call(st.list[i].value, volatile_call);
      if (!volatile_call) bound.folded[i].emplace();
    }
    return *bound.values[i];
  }

  // SET item i's expression for the row: the list's own when it does not
  // read the row; else the value with the row's subquery answers in place,
  // taken from the whole-table answers (by the row's exact values `key`),
  // shared with an earlier row that gave its subqueries the same values
  // (snapshot form), or made now (the rebinder's own copy, valid until it
  // folds again); `fresh` holds a literal taken from the whole-table answers.
  Result<const sql::Expr*, sql::SqlError> value_expr(State& st, SubqueryRunner& runner, std::size_t i,
                                                     std::span<const sql::Value> row,
                                                     const std::optional<std::string>& key,
                                                     std::optional<sql::Expr>& fresh) const {
    if (!st.per_row[i]) return &st.list[i].value;
    if (key && st.precomputed.by_row[i]) {
      if (auto hit = st.precomputed.by_row[i]->find(*key); hit != st.precomputed.by_row[i]->end()) {
        fresh = sql::make_literal(hit->second);
        return &*fresh;
      }
    }
    SetRebinders& bound = st.rebinders;
    OuterRebinder& value = rebinder(st, i);
    const bool share = snapshot && bound.folded[i].has_value();
    if (share && i < bound.ahead.size() && bound.ahead[i].live) {
      AheadAnswers& ahead = bound.ahead[i];
      if (ahead.matches(value, row)) {
        KeptFolds& kept = *bound.folded[i];
        // The answers lie in the order of the values: the ones a few calls
        // on are asked for now, so that they are in the cache by then.
        constexpr std::size_t kPrefetch = 8;
        if (ahead.next + kPrefetch < ahead.entries.size())
          if (const std::optional<KeptFolds::Entry>& later = ahead.entries[ahead.next + kPrefetch])
            kept.prefetch(*later);
        const std::optional<KeptFolds::Entry>& entry = ahead.entries[ahead.next];
        ahead.live = ++ahead.next < ahead.entries.size();
        if (entry) return kept.give(value, *entry);
        // Failed ahead: run again here, so its error is this row's.
        return value.fold(st.layout, *bound.scope, row, runner);
      }
      ahead.live = false;
    }
    // The leaves are known once the value was bound by an earlier row:
    // the entry is made (one lookup) before the fold and filled after it,
    // or dropped when the fold fails.
    std::string& memo = bound.key;
    if (share && value.is_bound()) {
      memo.clear();
      if (append_leaf_key(value, row, memo)) {
        KeptFolds& kept = *bound.folded[i];
        // The fold adds nothing to the memo, so the entry stays put.
        auto [entry, added] = kept.by_key.try_emplace(memo);
        if (!added) return kept.give(value, *entry);
        auto folded = value.fold(st.layout, *bound.scope, row, runner);
        if (!folded) {
          kept.by_key.erase_newest();
          return Err{std::move(folded).error()};
        }
        return kept.keep(value, *folded, *entry);
      }
      return value.fold(st.layout, *bound.scope, row, runner);
    }
    const sql::Expr* folded = VIDU_TRY(value.fold(st.layout, *bound.scope, row, runner));
    if (share) {
      // The first fold bound the value: its leaves give the key now.
      memo.clear();
      if (append_leaf_key(value, row, memo)) {
        KeptFolds& kept = *bound.folded[i];
        KeptFolds::Entry entry;
        const sql::Expr* given = kept.keep(value, folded, entry);
        if (auto [kept_entry, added] = kept.by_key.try_emplace(memo); added) *kept_entry = entry;
        return given;
      }
    }
    // The rebinder's own copy, valid until its next fold (the next row).
    return folded;
  }

  Result<std::vector<sql::Assignment>, sql::SqlError> operator()(storage::WriteTxn& txn,
                                                                 std::span<const sql::Value> row) const {
    State& st = *state;
    ViewSubqueries runner(RunView(txn, st.params), *st.catalog, st.named);
    const std::optional<std::string> key = VIDU_TRY(prepare_row(st, txn, runner, row));
    std::vector<sql::Assignment> out;
    out.reserve(st.list.size());
    for (std::size_t i = 0; i < st.list.size(); ++i) {
      std::optional<sql::Expr> fresh;
      const sql::Expr* value = VIDU_TRY(value_expr(st, runner, i, row, key, fresh));
      out.push_back(sql::Assignment{st.list[i].column, fresh ? std::move(*fresh) : *value});
    }
    return out;
  }

  // The snapshot form's expressions, without copies (RewrittenWrite::snapshot_exprs).
  Result<void, sql::SqlError> exprs(storage::WriteTxn& txn, std::span<const sql::Value> row,
                                    std::vector<const sql::Expr*>& out) const {
    State& st = *state;
    ViewSubqueries runner(RunView(txn, st.params), *st.catalog, st.named);
    const std::optional<std::string> key = VIDU_TRY(prepare_row(st, txn, runner, row));
    st.rebinders.fresh.resize(st.list.size());
    out.resize(st.list.size());
    for (std::size_t i = 0; i < st.list.size(); ++i)
      out[i] = VIDU_TRY(value_expr(st, runner, i, row, key, st.rebinders.fresh[i]));
    return {};
  }

  // Fewer rows than this are not run ahead: the sort would not pay.
  static constexpr std::size_t kAheadRows = 64;
  static constexpr std::size_t kAheadLeaves = 4;
  // Runs whose keys are loaded ahead together: enough for several lane
  // passes of leaves.
  static constexpr std::size_t kAheadRuns = 4096;

  // RewrittenWrite::snapshot_ahead.
  Result<void, sql::SqlError> answer_ahead(storage::WriteTxn& txn, std::size_t count,
                                           const RewrittenWrite::RowAt& row_at) const {
    State& st = *state;
    if (!snapshot || count < kAheadRows) return {};
    ViewSubqueries runner(RunView(txn, st.params), *st.catalog, st.named);
    VIDU_TRY(prepare(st, txn, runner));
    const CancelTokenRef cancel = txn.cancel();
    for (std::size_t i = 0; i < st.list.size(); ++i) {
      if (!st.per_row[i] || st.precomputed.by_row[i]) continue;
      OuterRebinder& value = rebinder(st, i);
      SetRebinders& bound = st.rebinders;
      if (!bound.folded[i]) continue;
      if (!value.is_bound()) {
        // The first row's own call binds the value (and is kept as a
        // call would keep it); a failure is left to that call.
        std::optional<sql::Expr> fresh;
        auto first = value_expr(st, runner, i, row_at(0), std::nullopt, fresh);
        if (!first && first.error().is_interrupted()) return Err{std::move(first).error()};
        if (!first || !value.is_bound()) continue;
      }
      const std::span<const OuterRebinder::Leaf> leaves = value.leaves();
      const std::size_t width = leaves.size();
      if (width == 0 || width > kAheadLeaves) continue;
      AheadAnswers ahead;
      ahead.width = width;
      ahead.values.resize(count * width);
      bool integers = true;
      for (std::size_t k = 0; k < count && integers; ++k) {
        const std::span<const sql::Value> row = row_at(k);
        for (std::size_t l = 0; l < width; ++l) {
          const sql::Value& v = row[leaves[l].position];
          if (v.tag() == sql::ValueTag::Integer) ahead.values[k * width + l] = v.i64_unchecked();
          else if (!v.is_null()) integers = false;
        }
      }
      if (!integers) continue;
      // The calls in ascending order of their values: NULL before every
      // INTEGER (std::optional's order), leaf by leaf.
      std::vector<AheadCall> order(count);
      {
        std::size_t nulls = 0;
        for (std::uint32_t k = 0; k < count; ++k) nulls += !ahead.values[std::size_t{k} * width].has_value();
        std::size_t at_null = 0, at_value = nulls;
        for (std::uint32_t k = 0; k < count; ++k) {
          const std::optional<std::int64_t>& v = ahead.values[std::size_t{k} * width];
          if (v) order[at_value++] = AheadCall{AheadCall::order_key(*v), k, true};
          else order[at_null++] = AheadCall{0, k, false};
        }
        sort_by_key(std::span<AheadCall>(order).subspan(nulls));
      }
      const auto rest = [&](std::uint32_t k) {
        return std::span<const std::optional<std::int64_t>>(ahead.values).subspan(std::size_t{k} * width + 1,
                                                                                 width - 1);
      };
      const auto less = [&](const AheadCall& a, const AheadCall& b) {
        if (a.present != b.present) return !a.present;
        if (a.key != b.key) return a.key < b.key;
        if (width == 1) return false;
        const auto x = rest(a.call), y = rest(b.call);
        return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
      };
      // Calls equal in the first leaf: ordered by the others.
      if (width > 1)
        for (std::size_t from = 0, to = 0; from < count; from = to) {
          for (to = from + 1; to < count && order[to].present == order[from].present && order[to].key == order[from].key;)
            ++to;
          if (to - from > 1) std::sort(order.begin() + from, order.begin() + to, less);
        }
      // The runs read only the leaves' values (the value is bound): each
      // set is written into a row of the calls' width, not read from the
      // calls' rows (which lie in call order).
      const auto fill = [&](std::size_t n, Row& row) {
        const std::uint32_t k = order[n].call;
        // The first leaf's value from the call's sort key (no read of the
        // values, which lie in call order).
        row[leaves[0].position] = order[n].present ? sql::Value::integer(order[n].value()) : sql::Value::null();
        for (std::size_t l = 1; l < width; ++l) {
          const std::optional<std::int64_t>& v = ahead.values[std::size_t{k} * width + l];
          row[leaves[l].position] = v ? sql::Value::integer(*v) : sql::Value::null();
        }
      };
      const auto first_of_run = [&](std::size_t n) { return n == 0 || less(order[n - 1], order[n]); };
      // The keys the next runs read are loaded ahead together, a batch of
      // runs at a time, into the transaction's pages (OuterRebinder::
      // load_ahead), instead of one leaf per run as each run meets it.
      std::vector<Row> batch;  // its rows reused from batch to batch
      std::size_t loaded_to = 0;  // the calls in `order` before it had their keys loaded ahead
      const auto load_batch_ahead = [&](std::size_t from) {
        std::size_t used = 0, n = from;
        for (; n < count && used < kAheadRuns; ++n) {
          if (!first_of_run(n)) continue;
          if (used == batch.size()) batch.emplace_back(row_at(0).size());
          fill(n, batch[used++]);
        }
        value.load_ahead(std::span<const Row>(batch).first(used), [](const Row&) { return true; }, runner);
        return n;
      };
      Row scratch(row_at(0).size());
      ahead.entries.resize(count);
      KeptFolds& kept = *bound.folded[i];
      std::size_t runs = 0;
      for (std::size_t n = 0; n < count; ++n) {
        const std::uint32_t k = order[n].call;
        if (!first_of_run(n)) {
          ahead.entries[k] = ahead.entries[order[n - 1].call];
          continue;
        }
        if (++runs % 256 == 0 && is_cancelled(cancel)) return Err{sql::SqlError::interrupted()};
        if (n >= loaded_to) loaded_to = load_batch_ahead(n);
        fill(n, scratch);
        auto folded = value.fold(st.layout, *bound.scope, scratch, runner);
        if (!folded && folded.error().is_interrupted()) return Err{std::move(folded).error()};
        if (folded) kept.keep(value, *folded, ahead.entries[k].emplace());
      }
      ahead.live = true;
      if (bound.ahead.size() < st.list.size()) bound.ahead.resize(st.list.size());
      bound.ahead[i] = std::move(ahead);
    }
    return {};
  }
};

// A WHERE whose subqueries read the target row, or sit under CASE or
// COALESCE, decided for every row the transaction sees before anything is
// written: the rows that pass become an IN set over their primary keys.
Result<sql::Expr, sql::SqlError> decide_correlated_where(storage::WriteTxn& txn, const sql::Expr& e,
                                                         const Outer& outer, SubqueryRunner& runner) {
  const sql::TableSchema& table = *outer.table;
  OuterLayout layout;
  layout.columns = table.columns;
  layout.qualifiers.push_back(outer.qualifier);
  layout.catalog = runner.catalog();
  layout.named = runner.named_results();
  // The screen above is conservative (a view or derived source counts as
  // lacking every column); when the binding finds no outer reference the
  // subqueries are plain ones after all.
  if (!subquery_under_case_or_coalesce(e) && !VIDU_TRY(subqueries_read_outer(e, layout)))
    return rewrite_expression(e, runner);
  std::vector<std::string> key_columns;
  sql::SelectStmt block;
  for (const auto position : table.primary_key) {
    key_columns.push_back(table.columns[position].name);
    block.columns.push_back(sql::SelectItem::of(sql::make_column(key_columns.back()), std::nullopt));
  }
  block.from = outer.qualifier;
  block.where_clause = sql::Box<sql::Expr>(e);
  const CancelTokenRef token = txn.cancel();
  ScanOutput all = VIDU_TRY(scan_index_keys(txn, table, nullptr, {}, std::nullopt, plan::FullScan{}));
  const QueryResult passed =
      VIDU_TRY(apply_correlated_filter(block, std::move(all.rows), table.columns, runner, token.get()));
  std::vector<sql::Value> keys;
  keys.reserve(passed.rows.size());
  if (key_columns.size() == 1) {
    for (const auto& row : passed.rows) keys.push_back(row[0]);
    return sql::Expr{eval::build_in_set(sql::make_column(key_columns[0]), keys, false, sql::Collation::Binary)};
  }
  // Several key columns: the ARRAY of the row's key values against the
  // ARRAYs of the kept rows' keys (compared element by element, exactly).
  sql::ex::ArrayLiteral tested;
  for (const std::string& column : key_columns) tested.elements.push_back(sql::make_column(column));
  for (auto& row : passed.rows) keys.push_back(sql::Value::array(std::span<const sql::Value>(row)));
  return sql::Expr{eval::build_in_set(sql::Expr{std::move(tested)}, keys, false, sql::Collation::Binary)};
}

}  // namespace

Result<RewrittenWrite, sql::SqlError> rewrite_write_subqueries(storage::WriteTxn& txn, catalog::Catalog& catalog,
                                                               const sql::TableSchema& table,
                                                               std::string_view written, const sql::Expr* where,
                                                               std::span<const sql::Assignment> set_list,
                                                               const SharedNameMap& named,
                                                               std::span<const sql::Value> params,
                                                               bool stored_target) {
  RewrittenWrite out;
  const Outer outer{OuterSource{table.name, catalog::fold_name(written), &table.columns}, &table,
                    catalog::fold_name(written)};
  ViewSubqueries runner(RunView(txn, params), catalog, named);
  if (where) {
    const bool correlated = sql::contains_subquery(*where) &&
                            (subquery_under_case_or_coalesce(*where) ||
                             may_read_target(catalog, named, *where, table, outer.qualifier) ||
                             VIDU_TRY(subquery_refers_outer_scope(catalog, named, *where, outer.source)));
    out.where = correlated ? VIDU_TRY(decide_correlated_where(txn, *where, outer, runner))
                           : VIDU_TRY(rewrite_one(*where, "WHERE", catalog, named, outer, runner));
    VIDU_TRY(check_constant_conjuncts(*out.where, params));
    decide_held_conjuncts_last(*out.where);
  }
  out.set_list.reserve(set_list.size());
  std::vector<bool> per_row;
  for (const sql::Assignment& a : set_list) {
    // A subquery under CASE or COALESCE is evaluated for each row, as one
    // that reads the row.
    const bool reads =
        sql::contains_subquery(a.value) &&
        (subquery_under_case_or_coalesce(a.value) || VIDU_TRY(reads_target(a.value, catalog, named, outer)));
    per_row.push_back(reads);
    sql::Expr value = reads ? a.value : VIDU_TRY(rewrite_one(a.value, "SET", catalog, named, outer, runner));
    out.set_list.push_back(sql::Assignment{a.column, std::move(value)});
  }
  if (std::find(per_row.begin(), per_row.end(), true) != per_row.end()) {
    RowBinder binder{RowBinder::make_state(catalog, table, outer.qualifier, out.set_list, std::move(per_row), named,
                                           stored_target, params)};
    out.row_binder = binder;
    binder.snapshot = true;
    out.snapshot_binder = binder;
    out.snapshot_exprs = [binder](storage::WriteTxn& txn, std::span<const sql::Value> row,
                                  std::vector<const sql::Expr*>& exprs) { return binder.exprs(txn, row, exprs); };
    out.snapshot_ahead = [binder](storage::WriteTxn& txn, std::size_t count, const RewrittenWrite::RowAt& row_at) {
      return binder.answer_ahead(txn, count, row_at);
    };
  }
  return out;
}

}  // namespace viduvurar::exec
