/*
 * Folds rows into aggregate states, one set per group, and turns the finished states into result
 * rows. scan_group_aggregate chooses the row source: fold_index_rows over a covering index, or
 * GroupRowStep over the entries of the access path. Both fill the same GroupTable, which gives
 * each distinct key a dense number, and emit_groups then reads that table once the walk has ended.
 * For each row the group number must be fetched before the group's states, because fetching it may
 * create the group and grow the vectors behind them.
 */
#include "sql/exec/select/group_aggregate_scan.hpp"

#include <algorithm>

#include "sql/catalog/constraint_indexes.hpp"
#include "sql/encoding/key.hpp"
#include "sql/exec/scan/covering_walk.hpp"
#include "sql/plan/single_table_plan.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/exec/order_by.hpp"
#include "sql/exec/scan/table_scan.hpp"
#include "storage/buffer/open_map.hpp"
#include "storage/txn/write_scan.hpp"

namespace viduvurar::exec {

namespace {

using sql::SqlError;
using sql::Value;
using storage::ScanStep;

// Counters are tested modulo this value before they advance, so cancellation is looked at for
// items 0, 256, 512 and so on.
inline constexpr std::size_t kPoll = 256;

// Numbers groups in order of first appearance. Group g owns keys_[g] and the width_ entries from g
// * width_ on in both states_ and deferred_: with three aggregates, group 2 owns entries 6, 7 and
// 8. The spans handed out point into these vectors, so they must not be kept across a group_of
// call that may add a group.
class GroupTable {
 public:
  // The plan is held by reference and must outlive the table.
  explicit GroupTable(const GroupAggregatePlan& plan) : plan_(plan), width_(plan.specs.size()) {}

  // The number of a group (none: the NULL group), created on first use.
  std::uint32_t group_of(std::optional<std::int64_t> key) {
    // Points at the place where this key's number is stored, so that the three kinds of key share
    // the creation code below.
    std::uint32_t* slot = nullptr;
    if (!key) {
      slot = &null_group_;
    } else if (static_cast<std::uint64_t>(*key) == storage::OpenMap<std::uint64_t, std::uint32_t>::kEmptyKey) {
      // The map keeps kEmptyKey for itself as the mark of a free slot, so the one integer with
      // that bit pattern cannot be stored in it and has its number in a field of its own.
      slot = &minus_one_group_;
    } else {
      // The cast to unsigned maps each signed key to a different value, so negative keys stay
      // distinct; the signed key itself is kept in keys_.
      const auto [v, inserted] = groups_.try_emplace(static_cast<std::uint64_t>(*key));
      // A new entry must be marked explicitly, since 0 is the number of the first group and cannot
      // mean "not numbered yet".
      if (inserted) *v = kNone;
      slot = v;
    }
    // The new number is the size of keys_ before the push. keys_, states_ and deferred_ have to
    // grow together here, or the slices of later groups would be shifted; the entries added to
    // deferred_ start without an error.
    if (*slot == kNone) {
      *slot = static_cast<std::uint32_t>(keys_.size());
      keys_.push_back(key);
      append_aggregate_states(plan_.specs, states_);
      deferred_.resize(states_.size());
    }
    return *slot;
  }

  std::span<AggregateState> states(std::uint32_t g) {
    return std::span<AggregateState>(states_).subspan(std::size_t{g} * width_, width_);
  }
  DeferredErrors deferred(std::uint32_t g) {
    return DeferredErrors(deferred_).subspan(std::size_t{g} * width_, width_);
  }

  // Group numbers: the NULL group first, then by ascending key.
  std::vector<std::uint32_t> output_order() const {
    std::vector<std::uint32_t> order(keys_.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      // With a NULL on either side the result is true only if a is NULL and b is not. Two NULLs
      // therefore compare as equal, which std::sort requires even when it compares an element with
      // itself.
      if (!keys_[a] || !keys_[b]) return !keys_[a] && keys_[b];
      // Compared as signed integers, so -5 comes before 3; the unsigned form used in the map would
      // put it last.
      return *keys_[a] < *keys_[b];
    });
    return order;
  }

  std::optional<std::int64_t> key(std::uint32_t g) const { return keys_[g]; }
  std::span<const AggregateState> states(std::uint32_t g) const {
    return std::span<const AggregateState>(states_).subspan(std::size_t{g} * width_, width_);
  }
  std::span<const std::optional<SqlError>> deferred(std::uint32_t g) const {
    return std::span<const std::optional<SqlError>>(deferred_).subspan(std::size_t{g} * width_, width_);
  }

 private:
  // Marks a key that has no group number yet.
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  const GroupAggregatePlan& plan_;
  std::size_t width_;
  storage::OpenMap<std::uint64_t, std::uint32_t> groups_;
  std::uint32_t null_group_ = kNone;
  std::uint32_t minus_one_group_ = kNone;
  std::vector<std::optional<std::int64_t>> keys_;
  std::vector<AggregateState> states_;
  std::vector<std::optional<SqlError>> deferred_;  // one per state
};

// Reads the group column from wherever the plan says it is stored: the whole of a one-column key,
// one part of a longer key, or a cell of the record. An empty optional stands for the NULL group.
Result<std::optional<std::int64_t>, SqlError> group_key_of(const GroupAggregatePlan& plan, ByteView key,
                                                           ByteView record) {
  using Out = std::optional<std::int64_t>;
  const ArgumentSource& src = plan.group_key;
  if (src.kind == ArgumentSource::Kind::Key) {
    if (plan.key_columns == 1) {
      // The first byte of the key is its type tag and the integer follows it. The length is tested
      // first, so an empty key gives the error instead of a read past its end.
      if (key.empty() || key[0] != static_cast<std::uint8_t>(sql::KeyTag::Integer))
        return Err{SqlError::invalid_value("not an integer key")};
      return Out(VIDU_TRY(sql::decode_key_int(key.subspan(1))).value);
    }
    const std::vector<Value> parts = VIDU_TRY(sql::decode_key_values(key, plan.key_columns));
    const Value& v = parts.at(src.index);
    if (v.is_null()) return Out();
    if (!v.is(sql::ValueTag::Integer)) return Err{SqlError::invalid_value("GROUP BY key not integer")};
    return Out(v.i64_unchecked());
  }
  const std::optional<sql::ValueRef> cell = VIDU_TRY(sql::decode_column_at(record, src.index));
  // An absent cell and a stored NULL are different cases. With a group_key_default of 7, a record
  // that lacks the column joins group 7, while a record that holds NULL joins the NULL group.
  if (!cell) return plan.group_key_default ? Out(*plan.group_key_default) : Out();
  if (cell->is_null()) return Out();
  if (cell->tag() != sql::ValueTag::Integer) return Err{SqlError::invalid_value("GROUP BY key not integer")};
  return Out(cell->i64());
}

// The callable that walk_path_entries runs on the entries. scan_group_aggregate initialises it by
// position, so the order of the first five fields matters.
struct GroupRowStep {
  const GroupAggregatePlan& plan;
  GroupTable& groups;
  const CancelToken* cancel;
  StoredRowArguments args;
  bool where_answered = false;  // the entries are exactly the WHERE's rows
  std::size_t rows = 0;

  Result<ScanStep, SqlError> operator()(ByteView key, ByteView record) {
    if ((rows++ % kPoll) == 0 && cancel && cancel->is_cancelled()) return Err{SqlError::interrupted()};
    // The filter has to run before group_of: a rejected row must not create a group, or a group
    // without a matching row would appear in the output. It is skipped when the access path
    // already yields exactly the WHERE's rows.
    if (plan.key_filter && !where_answered && !VIDU_TRY(compare_scan_keys(*plan.key_filter, key, record)))
      return ScanStep::Continue;
    const std::optional<std::int64_t> g = VIDU_TRY(group_key_of(plan, key, record));
    const std::uint32_t n = groups.group_of(g);
    // The two spans are taken after group_of has returned, when the vectors have their final size
    // for this row.
    VIDU_TRY(update_group_aggregates(args, key, record, groups.states(n), groups.deferred(n)));
    return ScanStep::Continue;
  }
};

Result<QueryResult, SqlError> emit_groups(const GroupAggregatePlan& plan, const GroupTable& groups,
                                          std::span<const sql::Value> params, const CancelToken* cancel) {
  if (cancel && cancel->is_cancelled()) return Err{SqlError::interrupted()};
  QueryResult out;
  for (const GroupOutputColumn& c : plan.outputs) out.names.push_back(c.name);
  const std::vector<std::uint32_t> order = groups.output_order();
  out.rows.reserve(order.size());
  for (std::size_t n = 0; n < order.size(); ++n) {
    if ((n % kPoll) == 0 && cancel && cancel->is_cancelled()) return Err{SqlError::interrupted()};
    const std::uint32_t g = order[n];
    // Finished in output order, before any ORDER BY sort, so which group's error is reported does
    // not depend on the ORDER BY.
    std::vector<Value> finished = VIDU_TRY(finish_group_states(groups.states(g), groups.deferred(g)));
    std::vector<Value> row;
    row.reserve(plan.outputs.size());
    for (const GroupOutputColumn& c : plan.outputs) {
      if (c.aggregate) {
        // Copied rather than moved, so the value is still there if another output column refers to
        // the same aggregate.
        row.push_back(finished[*c.aggregate]);
      } else {
        const auto k = groups.key(g);
        row.push_back(k ? Value::integer(*k) : Value::null());
      }
    }
    out.rows.push_back(std::move(row));
  }
  if (!plan.order_by.empty()) VIDU_TRY(order_rows(out.rows, plan.order_by, plan.order_layout, params, cancel));
  return out;
}

// The plain B-tree index (no predicate) with the fewest key parts whose
// BINARY column parts, with the primary key every entry carries, hold the
// group column and every aggregate's column, for a plan without WHERE whose
// aggregates give the same answer in any row order: COUNT(*), COUNT, and MIN
// and MAX over INTEGER columns, none reading a column older records lack.
// Every row has exactly one entry there, and entries are far smaller than
// rows, so the walk of the index reads a fraction of the table's pages.
std::optional<std::pair<plan::IndexScan, plan::CoveringMap>> covering_group_index(const GroupAggregatePlan& plan,
                                                                                const sql::TableSchema& table) {
  using Out = std::optional<std::pair<plan::IndexScan, plan::CoveringMap>>;
  // The index fold neither tests a filter nor fills in a default for the group column, so a plan
  // that needs either is left to the table walk.
  if (plan.key_filter || plan.group_key_default) return Out();
  std::vector<std::uint16_t> needed{plan.group_column};
  for (std::size_t i = 0; i < plan.specs.size(); ++i) {
    const AggregateSpec& spec = plan.specs[i];
    if (i < plan.defaults.size() && plan.defaults[i]) return Out();
    switch (spec.kind) {
      // This continues the for loop, not just the switch: COUNT(*) reads no column, so nothing is
      // added to the needed columns.
      case AggregateKind::CountStar: continue;
      case AggregateKind::Count: break;
      case AggregateKind::Min:
      case AggregateKind::Max:
        if (table.columns.at(spec.column).data_type.tag != sql::ValueTag::Integer) return Out();
        break;
      default: return Out();
    }
    needed.push_back(spec.column);
  }
  Out best;
  for (const sql::IndexSchema& ix : table.indexes) {
    if (ix.kind.inverted || ix.predicate || ix.predicate_sql) continue;
    // The comparison keeps the earlier index on a tie. If indexes of 2, 1 and 1 key parts all
    // cover the columns, the second replaces the first and the third is skipped.
    if (best && ix.key_parts.size() >= best->first.key_columns.size()) continue;
    plan::IndexScan path;
    path.index_name = ix.name;
    path.tree_name = catalog::index_tree_name(table.name, ix.name);
    path.unique = ix.unique;
    // One entry is pushed for each key part, with or without a column, so the size compared above
    // is the number of parts.
    for (const sql::IndexKeyPart& part : ix.key_parts) path.key_columns.push_back(part.column ? *part.column : 0);
    std::optional<plan::CoveringMap> columns = plan::plan_covering_index_scan(table, plan::AccessPath{path}, needed);
    if (columns) best.emplace(std::move(path), std::move(*columns));
  }
  return best;
}

// The grouped fold over the covering index's rows: the group key as
// group_key_of reads it, every aggregate from its column's value.
Result<void, SqlError> fold_index_rows(const GroupAggregatePlan& plan, GroupTable& groups, storage::ReadTxn& snapshot,
                                       const sql::TableSchema& table, const plan::IndexScan& path,
                                       const plan::CoveringMap& columns, const CancelToken* cancel) {
  std::size_t rows = 0;
  return for_each_covering_row(table, snapshot, path, columns, cancel, [&](const plan::Row& row) -> Result<void, SqlError> {
    if ((rows++ % kPoll) == 0 && cancel && cancel->is_cancelled()) return Err{SqlError::interrupted()};
    // The rows are laid out by table column number, so group_column and a spec's column index them
    // directly.
    const Value& key = row.at(plan.group_column);
    if (!key.is_null() && !key.is(sql::ValueTag::Integer)) return Err{SqlError::invalid_value("GROUP BY key not integer")};
    const std::uint32_t g = groups.group_of(key.is_null() ? std::nullopt : std::optional(key.i64_unchecked()));
    std::span<AggregateState> states = groups.states(g);
    DeferredErrors deferred = groups.deferred(g);
    for (std::size_t i = 0; i < states.size(); ++i) {
      // An aggregate that has already failed for this group is not updated again, so its first
      // error is the one kept.
      if (deferred[i]) continue;
      // Counted here without touching a column, because covering_group_index asked for none on
      // behalf of COUNT(*).
      if (states[i].kind == AggregateKind::CountStar) {
        ++states[i].count;
        continue;
      }
      VIDU_TRY(defer_error(aggregate_state_update_value(states[i], row.at(plan.specs[i].column)), deferred, i));
    }
    return {};
  });
}

}  // namespace

Result<QueryResult, SqlError> scan_group_aggregate(const GroupAggregatePlan& plan, RunView view,
                                                   const sql::TableSchema& table, const plan::AccessPath& path) {
  const CancelTokenRef token = view.cancel();
  if (is_cancelled(token)) return Err{SqlError::interrupted()};
  GroupTable groups(plan);
  // Without WHERE, from a covering index on a snapshot that no transaction
  // overlays (a writer's own rows are read from the table).
  if (storage::ReadTxn* snapshot = view.snapshot();
      snapshot && !snapshot->has_overlay() && std::holds_alternative<plan::FullScan>(path))
    if (const auto covering = covering_group_index(plan, table)) {
      // The group table is still empty at this point, and the return below keeps the table walk
      // from folding the same rows a second time.
      VIDU_TRY(fold_index_rows(plan, groups, *snapshot, table, covering->first, covering->second, token.get()));
      return emit_groups(plan, groups, view.params, token.get());
    }
  // path_is_exact sets where_answered, which spares the filter on each entry.
  GroupRowStep step{plan, groups, token.get(), plan.stored_arguments(), path_is_exact(path)};
  VIDU_TRY(walk_path_entries(view, table, path, step));
  return emit_groups(plan, groups, view.params, token.get());
}

}  // namespace viduvurar::exec
