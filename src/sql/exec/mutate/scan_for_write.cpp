/*
 * Turns a planned access path into the candidate rows of a write. Both scan forms build a
 * Collector and pass it to collect, which picks one walker by the path's type; the walker reads
 * through the write transaction and hands each stored key and record to Collector::add, which
 * decodes them. Secondary-index paths first gather primary keys from the index tree and only then
 * read the table's rows. Probe lists go through for_each_probed_entry, which also serves callers
 * that want raw records.
 */
#include "sql/exec/mutate/scan_for_write.hpp"

#include <algorithm>
#include <optional>

#include "sql/catalog/table_definition.hpp"
#include "sql/encoding/key.hpp"
#include "sql/eval/column_scope.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/plan/planner.hpp"
#include "storage/page/page.hpp"
#include "storage/txn/write_ahead.hpp"
#include "storage/txn/write_scan.hpp"

namespace viduvurar::exec {

namespace {

using storage::ScanStep;
using Step = Result<ScanStep, sql::SqlError>;

// A null token means the transaction cannot be cancelled, so the answer is then false.
bool cancelled(const CancelToken* token) { return token && token->is_cancelled(); }

// Takes the rows of whichever walker runs. It holds `table` and `scope` by reference, so both must
// outlive the walk; `flat` decides whether rows land in `out` or in the caller's buffers, never in
// both.
struct Collector {
  const sql::TableSchema& table;
  const eval::ColumnScope& scope;
  plan::StoredCells cells;  // listed once for every row
  const CancelToken* cancel;
  std::vector<WriteCandidate> out;
  FlatCandidates* flat;  // the flat form, when asked for
  plan::Row row;         // the flat form's decode, reused

  Result<void, sql::SqlError> add(ByteView key, ByteView record) {
    if (flat) {
      // Decoding comes before the three appends, so a record that fails to decode leaves keys,
      // records and values in step with each other.
      VIDU_TRY(plan::decode_row_into(table, scope, cells, key, record, row, cancel));
      flat->keys.push(key);
      flat->records.push(record);
      // Each row must add exactly `width` values, because FlatCandidates::row finds a row by
      // multiplication: with 3 columns, candidate 2 is values 6 to 8.
      flat->values.insert(flat->values.end(), std::make_move_iterator(row.begin()), std::make_move_iterator(row.end()));
      return {};
    }
    plan::Row fresh;
    fresh.reserve(table.columns.size());
    VIDU_TRY(plan::decode_row_into(table, scope, cells, key, record, fresh, cancel));
    // The key is copied because the candidate outlives the walk that lent the view.
    out.push_back(WriteCandidate{sql::ByteBuffer(key.begin(), key.end()), std::move(fresh)});
    return {};
  }
};

Result<void, sql::SqlError> point(storage::WriteTxn& txn, Collector& c, const plan::PrimaryKeyLookup& p) {
  sql::ByteBuffer key;
  // The values go into one buffer in the order given, which has to be the key's column order for
  // the bytes to match a stored key.
  for (const sql::Value& v : p.key_values) sql::encode_key_value(v, key);
  auto value = VIDU_TRY(txn.get(c.table.name, key));
  // A key with no record is no error: the statement simply has no candidate.
  if (value) VIDU_TRY(c.add(key, *value));
  return {};
}

Result<void, sql::SqlError> prefix(storage::WriteTxn& txn, Collector& c, const plan::PrimaryKeyPrefix& p) {
  return txn.for_each_from<sql::SqlError>(c.table.name, p.prefix, [&](ByteView key, ByteView record) -> Step {
    // Keys sharing a prefix lie side by side, so the first one without it ends the walk. For
    // prefix 05, the keys 05 01 and 05 09 are taken and 06 stops it.
    if (!key_has_prefix(key, p.prefix)) return ScanStep::Stop;
    VIDU_TRY(c.add(key, record));
    return ScanStep::Continue;
  });
}

Result<void, sql::SqlError> range(storage::WriteTxn& txn, Collector& c, const plan::PrimaryKeyRange& p) {
  // The spans say where to start reading and the verdict judges each key met against the bounds.
  // The prefix is empty here because the bounds apply from the first key column on; the index walk
  // passes its equality prefix instead.
  return walk_key_spans<sql::SqlError>(
      plan::range_key_spans({}, p.bounds),
      [&](ByteView start, auto&& step) { return txn.for_each_from<sql::SqlError>(c.table.name, start, step); },
      [&](ByteView key) { return primary_key_range_verdict(key, p.key_columns, p.bounds); },
      [&](ByteView key, ByteView record) -> Step {
        VIDU_TRY(c.add(key, record));
        return ScanStep::Continue;
      });
}

// Two phases: the primary keys from the index walk, then the rows.
Result<void, sql::SqlError> index(storage::WriteTxn& txn, Collector& c, const plan::IndexScan& p) {
  const sql::IndexSchema* ix = catalog::find_index(c.table, p.index_name);
  // The count tells index_entry_primary_key how many leading parts belong to the index. When the
  // schema lists no index of that name, the path's own key columns supply it.
  const std::size_t index_columns = ix ? ix->key_parts.size() : p.key_columns.size();
  const std::size_t pk_columns = c.table.primary_key.size();
  std::vector<sql::ByteBuffer> keys;
  VIDU_TRY(walk_key_spans<sql::SqlError>(
      plan::range_key_spans(p.prefix, p.bounds),
      [&](ByteView start, auto&& step) { return txn.for_each_from<sql::SqlError>(p.tree_name, start, step); },
      [&](ByteView key) { return index_range_verdict(p, index_columns, key); },
      [&](ByteView key, ByteView value) -> Step {
        keys.push_back(VIDU_TRY(index_entry_primary_key(key, value, p.unique, index_columns, pk_columns)));
        return ScanStep::Continue;
      }));
  // The keys are neither sorted nor deduplicated, so the candidates come out in index order.
  for (const sql::ByteBuffer& pk : keys) {
    auto value = VIDU_TRY(txn.get(c.table.name, pk));
    if (value) VIDU_TRY(c.add(pk, *value));
  }
  return {};
}

Result<void, sql::SqlError> probes(storage::WriteTxn& txn, Collector& c, const plan::KeyProbes& p) {
  return for_each_probed_entry(txn, c.table, p, [&](ByteView key, ByteView record) { return c.add(key, record); });
}

// Brings the whole tree into the transaction's page map, then walks it.
Result<void, sql::SqlError> full(storage::WriteTxn& txn, Collector& c) {
  return txn.for_each_preloaded<sql::SqlError>(c.table.name, [&](ByteView key, ByteView record) {
    return c.add(key, record);
  });
}

}  // namespace

Result<std::vector<WriteCandidate>, sql::SqlError> scan_for_write(storage::WriteTxn& txn,
                                                                  const sql::TableSchema& table,
                                                                  const sql::Expr* filter,
                                                                  std::span<const sql::Value> params) {
  return scan_for_write(txn, table,
                        plan::plan_access_path(table, filter, false, params, plan::write_path_options()));
}

// Primary-key probes read each key (or walk each key prefix, a row met
// under two prefixes taken once); index probes gather the primary keys of
// every probe's entries first, then read the rows in key order.
Result<void, sql::SqlError> for_each_probed_entry(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                  const plan::KeyProbes& p, const EntryVisit& visit) {
  const CancelToken* cancel = txn.cancel().get();
  if (!p.index && p.whole_key) {
    // The keys ascend: the leaves of the next keys load with each leaf.
    std::vector<ByteView> keys(p.keys.begin(), p.keys.end());
    std::vector<std::uint8_t> buffer;
    return storage::get_sorted_keys<sql::SqlError>(txn, table.name, keys, buffer, visit);
  }
  if (!p.index) {
    sql::ByteBuffer last;
    bool any = false;
    for (const sql::ByteBuffer& prefix : p.keys) {
      if (cancelled(cancel)) return Err{sql::SqlError::interrupted()};
      VIDU_TRY(txn.for_each_from<sql::SqlError>(table.name, prefix, [&](ByteView key, ByteView record) -> Step {
        if (!key_has_prefix(key, prefix)) return ScanStep::Stop;
        // Prefixes ascend, so a key at or below the last one taken was met
        // under an earlier, shorter prefix.
        if (any && storage::compare_keys(key, ByteView(last)) <= 0) return ScanStep::Continue;
        // Copied, since the view belongs to the walk while `last` is compared in later walks too.
        last.assign(key.begin(), key.end());
        any = true;
        VIDU_TRY(visit(key, record));
        return ScanStep::Continue;
      }));
    }
    return {};
  }
  const plan::IndexScan& shape = *p.index;
  const sql::IndexSchema* ix = catalog::find_index(table, shape.index_name);
  const std::size_t index_columns = ix ? ix->key_parts.size() : shape.key_columns.size();
  const std::size_t pk_columns = table.primary_key.size();
  // A path standing for one probe at a time: the index's shape is copied once, `prefix` is
  // replaced for each probe, and the bounds stay at their defaults.
  plan::IndexScan path;
  path.equality_columns = shape.equality_columns;
  path.key_columns = shape.key_columns;
  path.unique = shape.unique;
  std::vector<sql::ByteBuffer> keys;
  for (const sql::ByteBuffer& prefix : p.keys) {
    if (cancelled(cancel)) return Err{sql::SqlError::interrupted()};
    path.prefix = prefix;
    VIDU_TRY(walk_key_spans<sql::SqlError>(
        plan::single_key_span(path.prefix),
        [&](ByteView start, auto&& step) { return txn.for_each_from<sql::SqlError>(shape.tree_name, start, step); },
        [&](ByteView key) { return index_range_verdict(path, index_columns, key); },
        [&](ByteView key, ByteView value) -> Step {
          keys.push_back(VIDU_TRY(index_entry_primary_key(key, value, shape.unique, index_columns, pk_columns)));
          return ScanStep::Continue;
        }));
  }
  // Sorting gives the primary-key order callers are promised and also puts equal keys side by
  // side, which std::unique needs. Keys gathered as 7, 3, 3 are visited as 3, 7.
  std::sort(keys.begin(), keys.end(),
            [](const sql::ByteBuffer& a, const sql::ByteBuffer& b) { return storage::compare_keys(a, b) < 0; });
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  for (const sql::ByteBuffer& pk : keys) {
    if (cancelled(cancel)) return Err{sql::SqlError::interrupted()};
    auto value = VIDU_TRY(txn.get(table.name, pk));
    if (value) VIDU_TRY(visit(pk, *value));
  }
  return {};
}

namespace {

Result<void, sql::SqlError> collect(storage::WriteTxn& txn, Collector& c, const plan::AccessPath& path) {
  return std::visit(
      [&](const auto& p) -> Result<void, sql::SqlError> {
        using T = std::decay_t<decltype(p)>;
        // The last branch falls back to the widest walk: it may yield more candidates than the
        // path would, but misses none, and the caller still tests the WHERE on each.
        if constexpr (std::is_same_v<T, plan::FullScan>) return full(txn, c);
        else if constexpr (std::is_same_v<T, plan::PrimaryKeyLookup>) return point(txn, c, p);
        else if constexpr (std::is_same_v<T, plan::PrimaryKeyPrefix>) return prefix(txn, c, p);
        else if constexpr (std::is_same_v<T, plan::PrimaryKeyRange>) return range(txn, c, p);
        else if constexpr (std::is_same_v<T, plan::IndexScan>) return index(txn, c, p);
        else if constexpr (std::is_same_v<T, plan::KeyProbes>) return probes(txn, c, p);
        else return full(txn, c);  // never planned for a write
      },
      path);
}

}  // namespace

Result<std::vector<WriteCandidate>, sql::SqlError> scan_for_write(storage::WriteTxn& txn,
                                                                  const sql::TableSchema& table,
                                                                  const plan::AccessPath& path,
                                                                  const eval::ColumnScope* scope) {
  // Declared outside the `if` so that a scope built here lives as long as the Collector that
  // refers to it.
  std::optional<eval::ColumnScope> own;
  if (!scope) scope = &own.emplace(eval::build_column_scope(table.columns));
  Collector c{table, *scope, plan::stored_cells(table), txn.cancel().get(), {}, nullptr, {}};
  VIDU_TRY(collect(txn, c, path));
  // The move is explicit because `c.out` is a member, which a return statement would otherwise
  // copy.
  return std::move(c.out);
}

Result<void, sql::SqlError> scan_for_write_flat(storage::WriteTxn& txn, const sql::TableSchema& table,
                                                const plan::AccessPath& path, FlatCandidates& out) {
  // Rows are written straight into `out`, so after an error it may hold the candidates gathered up
  // to then; only a successful result makes it complete.
  out = FlatCandidates{};
  out.width = table.columns.size();
  const eval::ColumnScope scope = eval::build_column_scope(table.columns);
  Collector c{table, scope, plan::stored_cells(table), txn.cancel().get(), {}, &out, {}};
  return collect(txn, c, path);
}

}  // namespace viduvurar::exec
