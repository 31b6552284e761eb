#include "sql/exec/mutate/rewrite_rows.hpp"

#include "sql/catalog/names.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/eval/run_parameters.hpp"
#include "sql/exec/mutate/fast_patch.hpp"
#include "sql/exec/write/fk_actions.hpp"
#include "sql/exec/write/mutation_task.hpp"
#include "sql/exec/write/record_cells.hpp"
#include "sql/exec/mutate/record_plans.hpp"
#include "sql/exec/mutate/scan_for_write.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/plan/planner.hpp"
#include "storage/txn/write_scan.hpp"

namespace viduvurar::exec {

namespace {

bool fixed_width_type(sql::ValueTag t) {
  switch (t) {
    case sql::ValueTag::Integer:
    case sql::ValueTag::Real:
    case sql::ValueTag::Boolean:
    case sql::ValueTag::Time:
    case sql::ValueTag::Date:
    case sql::ValueTag::Timestamp:
    case sql::ValueTag::Interval: return true;
    default: return false;
  }
}

}  // namespace

bool update_is_unwatched(catalog::Catalog& catalog, const sql::UpdateStmt& stmt, const sql::TableSchema& table) {
  for (const sql::Assignment& a : stmt.assignments)
    for (std::uint16_t p : table.primary_key)
      if (catalog::names_equal(table.columns[p].name, a.column)) return false;
  if (!table.indexes.empty() || !table.foreign_keys.empty() || !fk_child_tables(catalog, table.name).empty())
    return false;
  if (!table.checks.empty()) return false;
  for (const sql::ColumnDef& c : table.columns)
    if (c.check_expr) return false;
  if (stmt.returning) return false;
  return !has_before_after_trigger(catalog, table.name, sql::TriggerEvent::Kind::Update, std::nullopt);
}

namespace {

struct Rewriter {
  storage::WriteTxn& txn;
  const sql::Expr* where;  // the statement's WHERE
  const sql::TableSchema& table;
  const eval::ColumnScope& scope;
  std::vector<InPlaceAssignment> assignments;
  StoredGeneratedPlans generated;
  std::vector<InputColumn> inputs;
  bool integer_key = false;
  bool exact = false;
  std::vector<Row::value_type> slots;
  sql::ByteBuffer scratch;
  std::vector<storage::EntryCopy> batch;

  const CancelToken* cancel() const { return txn.cancel().get(); }

  Result<sql::Value, sql::SqlError> eval(const sql::Expr& e, std::span<const sql::Value> row) const {
    return eval::eval_in_row(e, scope, row, params, cancel());
  }

  Result<void, sql::SqlError> key_into_slots(ByteView key) {
    if (integer_key) {
      if (key.empty() || key[0] != static_cast<std::uint8_t>(sql::KeyTag::Integer))
        return Err{sql::SqlError::invalid_value("not an integer key")};
      slots[table.primary_key[0]] = sql::Value::integer(VIDU_TRY(sql::decode_key_int(key.subspan(1))).value);
      return {};
    }
    auto values = VIDU_TRY(sql::decode_key_values(key, table.primary_key.size()));
    for (std::size_t i = 0; i < values.size(); ++i) slots[table.primary_key[i]] = std::move(values[i]);
    return {};
  }

  // One collected (key, record): rewritten into the batch, or skipped by the WHERE.
  Result<void, sql::SqlError> rewrite(storage::EntryCopy cell) {
    const ByteView key(cell.first.data(), cell.first.size());
    if (auto normal = VIDU_TRY(normalize_record_layout(table, key, cell.second))) cell.second = std::move(*normal);
    if (where && !exact) {
      const plan::Row row = VIDU_TRY(plan::decode_row_values(table, scope, key, cell.second, cancel()));
      if (!filter_passes(VIDU_TRY(eval(*where, row)))) return {};
    }
    std::fill(slots.begin(), slots.end(), sql::Value::null());
    VIDU_TRY(key_into_slots(key));
    RecordHandle record = RecordHandle::owned(std::move(cell.second));
    VIDU_TRY(apply(record));
    batch.emplace_back(std::move(cell.first), record.take_owned());
    return {};
  }

  // The SET list over a record whose key values are in the slots.
  Result<void, sql::SqlError> apply(RecordHandle& record) {
    for (const InPlaceAssignment& a : assignments)
      slots[a.logical] = VIDU_TRY(read_record_column(record.cache(), record.cbytes(), a.physical));
    VIDU_TRY(read_input_columns(record, inputs, slots));
    for (const InPlaceAssignment& a : assignments) {
      sql::Value v = VIDU_TRY(coerce_for_column(VIDU_TRY(eval(*a.value, slots)), *a.column, table.strict));
      VIDU_TRY(patch_record_column(record, a.physical, v, scratch));
      if (assignments.size() == 1) slots[a.logical] = std::move(v);
    }
    return recompute_stored_generated(record, slots, generated, scope, cancel(), scratch);
  }

  // Whether a stored cell holds a non-NULL value of exactly its column's type.
  Result<bool, sql::SqlError> cell_fits(RecordCellCache& cache, ByteView bytes, std::uint32_t physical,
                                        const sql::ColumnDef& column) {
    const sql::Value v = VIDU_TRY(read_record_cell_value(cache, bytes, physical));
    return !v.is_null() && v.tag() == column.data_type.tag;
  }

  // One cell of the in-place range walk, read where it lies: patched in the
  // leaf (or overflow buffer) when every touched cell already holds a value
  // of its column's type, else rewritten into an owned copy queued for the
  // write-back. On Patched the new bytes are ready for `write_cell`: the
  // fast step's payloads, or the general step's rewritten copy.
  // The range's verdict on a key of its range span.
  Result<KeyRangeVerdict, sql::SqlError> in_range(ByteView key, const plan::PrimaryKeyRange& range) const {
    if (integer_bounds) return check_integer_range_bounds(key, *integer_bounds);
    return check_range_bounds(key, integer_key, range.key_columns, range.bounds);
  }

  // `span` is the span of `spans` (the range's) the walk is in, or null for
  // a walk of the whole table.
  Result<storage::WriteTxn::CellRewrite, sql::SqlError> decide_cell(ByteView key, ByteView stored,
                                                                    const plan::PrimaryKeyRange* range,
                                                                    const plan::KeySpans* spans,
                                                                    const plan::KeySpan* span) {
    using Answer = storage::WriteTxn::CellRewrite;
    if (range != nullptr) {
      const KeyRangeVerdict at =
          VIDU_TRY(span_verdict(*spans, *span, key, [&](ByteView k) { return in_range(k, *range); }));
      if (at == KeyRangeVerdict::Stop) return Answer::Stop;
      if (at == KeyRangeVerdict::Skip) return Answer::Leave;
    }
    return decide_row(key, stored);
  }

  // A row inside the range (or of a whole-table walk): the fast step's
  // answer when it gives one, else the general step's.
  [[gnu::always_inline]] Result<storage::WriteTxn::CellRewrite, sql::SqlError> decide_row(ByteView key,
                                                                                        ByteView stored) {
    using Answer = storage::WriteTxn::CellRewrite;
    if (fast) {
      switch (fast->decide(key, stored)) {
        case FastPatch::Outcome::Patched: fast_patched = true; return Answer::Patched;
        case FastPatch::Outcome::Filtered: return Answer::Leave;
        case FastPatch::Outcome::Declined: break;
      }
    }
    return decide_general(key, stored);
  }

  // The general per-cell step: the WHERE and the SET list through the
  // evaluator, patched on a copy or rewritten into a queued record.
  [[gnu::noinline]] Result<storage::WriteTxn::CellRewrite, sql::SqlError> decide_general(ByteView key,
                                                                                       ByteView stored) {
    using Answer = storage::WriteTxn::CellRewrite;
    fast_patched = false;
    std::optional<sql::ByteBuffer> owned = VIDU_TRY(normalize_record_layout(table, key, stored));
    std::fill(slots.begin(), slots.end(), sql::Value::null());
    VIDU_TRY(key_into_slots(key));
    if (where && !exact) {
      // Only the columns the WHERE names are decoded when it names plain
      // stored columns; the other slots stay NULL and are never read.
      const ByteView current = owned ? ByteView(*owned) : stored;
      sql::Value verdict;
      if (where_inputs) {
        VIDU_TRY(load_input_columns(current, *where_inputs, slots));
        verdict = VIDU_TRY(eval(*where, slots));
      } else {
        const plan::Row row = VIDU_TRY(plan::decode_row_values(table, scope, key, current, cancel()));
        verdict = VIDU_TRY(eval(*where, row));
      }
      if (!filter_passes(verdict)) return Answer::Leave;
    }
    if (!owned) {
      RecordCellCache probe;
      bool fits = true;
      for (const InPlaceAssignment& a : assignments)
        fits = fits && VIDU_TRY(cell_fits(probe, stored, a.physical, *a.column));
      for (const StoredGeneratedPlan& g : generated.plans)
        fits = fits && VIDU_TRY(cell_fits(probe, stored, g.physical, g.column));
      if (!fits) owned.emplace(stored.begin(), stored.end());
    }
    if (!owned) {
      // Patched on a copy: the stored bytes change only once the leaf is
      // writable and nothing can fail any more.
      patched_copy.assign(stored.begin(), stored.end());
      RecordHandle record = RecordHandle::view(std::span<std::uint8_t>(patched_copy));
      VIDU_TRY(apply(record));
      VIDU_ASSERT(patched_copy.size() == stored.size(), "a fixed-width patch keeps the record length");
      return Answer::Patched;
    }
    RecordHandle record = RecordHandle::owned(std::move(*owned));
    VIDU_TRY(apply(record));
    queued.emplace_back(std::vector<std::uint8_t>(key.begin(), key.end()), record.take_owned());
    return Answer::Leave;
  }

  // The bytes of the cell `decide_cell` last answered Patched.
  void write_cell(std::span<std::uint8_t> value) const {
    if (fast_patched) {
      fast->write(value);
      return;
    }
    std::copy(patched_copy.begin(), patched_copy.end(), value.begin());
  }
  bool fast_patched = false;
  std::vector<std::uint8_t> patched_copy;
  std::vector<std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>> queued;
  std::optional<std::vector<InputColumn>> where_inputs;  // the stored columns a simple WHERE reads
  std::optional<FastPatch> fast;                          // the numeric fast step, when it applies
  std::optional<std::vector<IntegerKeyBound>> integer_bounds;  // INTEGER bounds of an INTEGER key
  std::span<const sql::Value> params;                     // the run's parameters
};

// Every assigned and STORED generated column may be patched at fixed size.
bool patches_at_fixed_size(const Rewriter& rw) {
  std::vector<sql::ColumnDef> columns;
  for (const InPlaceAssignment& a : rw.assignments) columns.push_back(*a.column);
  for (const StoredGeneratedPlan& g : rw.generated.plans) columns.push_back(g.column);
  return all_fixed_width_not_null(columns);
}

// Patched where the records lie, during one walk of the range or table;
// every SET value and the WHERE read only the row itself.
Result<std::uint64_t, sql::SqlError> walk_in_place(Rewriter& rw, const plan::PrimaryKeyRange* range) {
  rw.exact = range != nullptr && range->exact;
  if (rw.where != nullptr) {
    std::vector<std::string> names;
    if (collect_column_refs(*rw.where, names))
      rw.where_inputs = resolve_input_columns(rw.table, names, rw.table.primary_key);
  }
  std::vector<FastPatchTarget> targets;
  for (const InPlaceAssignment& a : rw.assignments) targets.push_back(FastPatchTarget{a.value, a.column, a.physical});
  rw.fast = FastPatch::plan(rw.table, rw.scope, targets, rw.exact ? nullptr : rw.where);
  if (rw.fast && !rw.fast->bind(rw.params)) rw.fast.reset();
  if (range != nullptr && rw.integer_key) rw.integer_bounds = integer_key_bounds(range->bounds);
  const plan::KeySpans spans =
      range != nullptr ? plan::range_key_spans({}, range->bounds) : plan::single_key_span(sql::ByteBuffer{});
  // A row failing half-way (an overflow, a type mismatch) would leave the
  // rows patched before it and poison the transaction; such a statement is
  // undone as a whole instead, as on the general path, so a transaction goes
  // on after a failed UPDATE. A storage failure or a cancellation keeps the
  // storage's poison rule, as everywhere else.
  auto before = rw.txn.savepoint();
  if (!before.ok()) return Err{sql::SqlError(std::move(before).error())};
  Result<std::uint64_t, sql::SqlError> done = std::uint64_t{0};
  for (const plan::KeySpan& span : spans.spans) {
    auto part = rw.txn.rewrite_in_place_compiled<sql::SqlError>(
        rw.table.name, span.seek, rw.queued,
        [&](ByteView key, ByteView value) {
          // A whole-table walk has no range verdict to ask for.
          return range == nullptr ? rw.decide_row(key, value) : rw.decide_cell(key, value, range, &spans, &span);
        },
        [&](std::span<std::uint8_t> value) { rw.write_cell(value); });
    if (!part.ok()) {
      done = std::move(part);
      break;
    }
    done = *done + *part;
  }
  if (!done.ok() && done.error().storage_error() == nullptr) (void)rw.txn.rollback_to_savepoint(std::move(*before));
  return done;
}

}  // namespace

Result<std::uint64_t, sql::SqlError> rewrite_range_in_place(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                            const eval::ColumnScope& scope,
                                                            std::span<const InPlaceAssignment> set,
                                                            const StoredGeneratedPlans& generated,
                                                            std::span<const InputColumn> inputs,
                                                            const plan::PrimaryKeyRange& range,
                                                            std::span<const sql::Value> params) {
  Rewriter rw{txn, nullptr, table, scope, {}, {}, {}, false, false, {}, {}, {}, false, {}, {}, {}, {}, {}, params};
  rw.assignments.assign(set.begin(), set.end());
  rw.generated = generated;
  rw.inputs.assign(inputs.begin(), inputs.end());
  rw.integer_key = table.primary_key.size() == 1 && table.columns[table.primary_key[0]].data_type.tag ==
                                                        sql::ValueTag::Integer;
  rw.slots.assign(table.columns.size(), sql::Value::null());
  VIDU_ASSERT(range.exact && patches_at_fixed_size(rw), "the range form patches fixed-width cells of an exact range");
  return walk_in_place(rw, &range);
}

bool all_fixed_width_not_null(std::span<const sql::ColumnDef> columns) {
  for (const sql::ColumnDef& c : columns) {
    if (c.nullable || !fixed_width_type(c.data_type.tag)) return false;
    if (c.default_expr) {
      const auto* lit = c.default_expr->as<sql::ex::Literal>();
      if (!lit || lit->value.tag() != c.data_type.tag) return false;
    }
  }
  return true;
}

Result<std::optional<std::uint64_t>, sql::SqlError> rewrite_updated_rows(storage::WriteTxn& txn,
                                                                         catalog::Catalog& catalog,
                                                                         const sql::UpdateStmt& stmt,
                                                                         const sql::TableSchema& table,
                                                                         const eval::ColumnScope& scope,
                                                                         std::span<const sql::Value> params) {
  using Out = std::optional<std::uint64_t>;
  if (!update_is_unwatched(catalog, stmt, table)) return Out();
  const sql::Expr* where = stmt.where_clause ? stmt.where_clause->get() : nullptr;
  Rewriter rw{txn, where, table, scope, {}, {}, {}, false, false, {}, {}, {}, false, {}, {}, {}, {}, {}, params};
  std::vector<std::uint16_t> assigned;
  for (const sql::Assignment& a : stmt.assignments) {
    std::optional<std::uint16_t> idx;
    for (std::size_t i = 0; i < table.columns.size() && !idx; ++i)
      if (catalog::names_equal(table.columns[i].name, a.column)) idx = static_cast<std::uint16_t>(i);
    if (!idx) return Err{sql::SqlError::column_not_found(a.column)};
    const sql::ColumnDef& c = table.columns[*idx];
    if (c.generated_kind != sql::GeneratedColumnKind::None)
      return Err{sql::SqlError::cannot_update_generated_column(c.name)};
    const auto phys = physical_position(table, *idx);
    if (!phys) return Err{sql::SqlError::column_not_found(a.column)};
    rw.assignments.push_back(InPlaceAssignment{&a.value, &c, *idx, *phys});
    assigned.push_back(*idx);
  }
  const plan::AccessPath path = plan::plan_access_path(table, where, false, plan::write_path_options());
  rw.integer_key = table.primary_key.size() == 1 && table.columns[table.primary_key[0]].data_type.tag ==
                                                        sql::ValueTag::Integer;
  auto generated = plan_stored_generated_columns(table, assigned, table.primary_key);
  if (!generated) return Out();
  auto inputs = plan_set_inputs(table, stmt.assignments, assigned, table.primary_key);
  if (!inputs) return Out();
  rw.generated = std::move(*generated);
  rw.inputs = std::move(*inputs);
  rw.slots.assign(table.columns.size(), sql::Value::null());

  const auto* range = std::get_if<plan::PrimaryKeyRange>(&path);
  if ((range != nullptr || std::holds_alternative<plan::FullScan>(path)) && patches_at_fixed_size(rw))
    return Out(VIDU_TRY(walk_in_place(rw, range)));
  std::vector<storage::EntryCopy> cells;
  if (std::holds_alternative<plan::FullScan>(path)) {
    cells = VIDU_TRY(storage::update_read_current(txn, table.name));
  } else if (const auto* point = std::get_if<plan::PrimaryKeyLookup>(&path)) {
    rw.exact = point->exact;
    const sql::ByteBuffer key = sql::encode_key_value_new(point->key_values);
    if (auto value = VIDU_TRY(txn.get(table.name, key))) cells.emplace_back(key, std::move(*value));
  } else if (range != nullptr) {
    rw.exact = range->exact;
    VIDU_TRY(walk_key_spans<sql::SqlError>(
        plan::range_key_spans({}, range->bounds),
        [&](ByteView start, auto&& step) { return txn.for_each_from<sql::SqlError>(table.name, start, step); },
        [&](ByteView key) { return rw.in_range(key, *range); },
        [&](ByteView key, ByteView value) -> Result<storage::ScanStep, sql::SqlError> {
          cells.emplace_back(std::vector<std::uint8_t>(key.begin(), key.end()),
                             std::vector<std::uint8_t>(value.begin(), value.end()));
          return storage::ScanStep::Continue;
        }));
  } else if (const auto* probes = std::get_if<plan::KeyProbes>(&path)) {
    VIDU_TRY(for_each_probed_entry(txn, table, *probes, [&](ByteView key, ByteView value) -> Result<void, sql::SqlError> {
      cells.emplace_back(std::vector<std::uint8_t>(key.begin(), key.end()),
                         std::vector<std::uint8_t>(value.begin(), value.end()));
      return {};
    }));
  } else {
    return Out();
  }
  for (storage::EntryCopy& cell : cells) VIDU_TRY(rw.rewrite(std::move(cell)));
  std::vector<std::pair<ByteView, ByteView>> pairs;
  pairs.reserve(rw.batch.size());
  for (const storage::EntryCopy& e : rw.batch) pairs.emplace_back(ByteView(e.first), ByteView(e.second));
  return Out(VIDU_TRY(txn.replace_batch(table.name, pairs)));
}

}  // namespace viduvurar::exec
