#include "sql/exec/join/index_probe_join.hpp"

#include <algorithm>
#include <cmath>

#include "sql/catalog/constraint_indexes.hpp"
#include "sql/encoding/key.hpp"
#include "sql/eval/collation.hpp"
#include "sql/exec/join/covering_source.hpp"
#include "sql/exec/join/expression_keys.hpp"
#include "sql/exec/scan/index_entry_row.hpp"
#include "sql/exec/scan/scan_filter.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/exec/scan/table_scan.hpp"
#include "sql/plan/decode_plans.hpp"
#include "storage/page/page.hpp"

namespace viduvurar::exec {

using sql::SqlError;
using sql::Value;
using sql::ValueTag;

namespace {

// What one left key value asks of the probe.
enum class KeyUse : std::uint8_t { Skip, Probe, Decline };

// Below this magnitude every REAL with no fraction is exactly one INTEGER,
// and no INTEGER converts to a REAL with a fraction.
constexpr double kExactIntegers = 9007199254740992.0;  // 2^53

// A left value against an INTEGER column.
KeyUse integer_key_use(const Value& v, std::int64_t& key) noexcept {
  if (v.is_null()) return KeyUse::Skip;
  if (v.is(ValueTag::Integer)) {
    key = v.i64_unchecked();
    return KeyUse::Probe;
  }
  if (!v.is(ValueTag::Real)) return KeyUse::Decline;
  const double r = v.as_real();
  if (!(std::fabs(r) < kExactIntegers)) return KeyUse::Decline;  // NaN and infinities too
  if (std::trunc(r) != r) return KeyUse::Skip;
  key = static_cast<std::int64_t>(r);
  return KeyUse::Probe;
}

// A left value against a TEXT column: only TEXT (or NULL) is looked up.
KeyUse text_key_use(const Value& v) noexcept {
  if (v.is_null()) return KeyUse::Skip;
  return v.is(ValueTag::Text) ? KeyUse::Probe : KeyUse::Decline;
}

bool plain_key_type(ValueTag t) noexcept {
  return t == ValueTag::Integer || t == ValueTag::Real || t == ValueTag::Text;
}

// Whether every column pair compares INTEGER, REAL or TEXT columns: the key
// index then proposes only candidates equal on every key, so a right row
// the probe leaves out is never a candidate the ON condition is tested on.
bool plain_column_pairs(const JoinKeys& keys, const OutputColumns& layout, std::size_t left_width) {
  for (const JoinKeyPair& p : keys.pairs)
    if (!plain_key_type(layout[p.left].data_type.tag) || !plain_key_type(layout[left_width + p.right].data_type.tag))
      return false;
  return true;
}

// Whether keys folded under `keys` find every value equal under `compare`
// (see the header: BINARY "=" is served by any text collation's keys).
bool keys_serve(sql::Collation keys, sql::Collation compare) noexcept {
  return keys == compare || compare == sql::Collation::Binary;
}

// The collation a key pair's "=" compares TEXT under (BINARY for none).
sql::Collation compare_collation(sql::Collation pair) noexcept {
  return eval::effective_collation(pair).value_or(sql::Collation::Binary);
}

// A plain index (every key part a column, no predicate, not inverted)
// whose first key part is `column` with keys serving `compare`: one of the
// collation itself first. Null when there is none.
const sql::IndexSchema* leading_index(const sql::TableSchema& table, std::uint32_t column, sql::Collation compare) {
  const sql::IndexSchema* coarser = nullptr;
  for (const sql::IndexSchema& index : table.indexes) {
    if (index.kind.inverted || index.predicate || index.key_parts.empty()) continue;
    const bool plain = std::all_of(index.key_parts.begin(), index.key_parts.end(),
                                   [](const sql::IndexKeyPart& p) { return p.column.has_value(); });
    const sql::IndexKeyPart& first = index.key_parts[0];
    if (!plain || *first.column != column || !keys_serve(first.collation, compare)) continue;
    if (first.collation == compare) return &index;
    if (!coarser) coarser = &index;
  }
  return coarser;
}

// How a right column is looked up: by the primary key (`index` null) or
// through an index; none when it cannot be.
struct LookupTarget {
  std::uint32_t right = 0;
  const sql::IndexSchema* index = nullptr;
  bool key_prefix = false;  // the first column of a primary key of several
};

std::optional<LookupTarget> lookup_target(const sql::TableSchema& table, std::uint32_t column,
                                          sql::Collation pair_collation) {
  const ValueTag type = table.columns[column].data_type.tag;
  if (type != ValueTag::Integer && type != ValueTag::Text) return std::nullopt;
  // INTEGER keys fold under no collation: any index's keys serve them.
  const sql::Collation compare =
      type == ValueTag::Text ? compare_collation(pair_collation) : sql::Collation::Binary;
  if (!table.primary_key.empty() && table.primary_key[0] == column && compare == sql::Collation::Binary)
    return LookupTarget{column, nullptr, table.primary_key.size() > 1};
  if (const sql::IndexSchema* index = leading_index(table, column, compare)) return LookupTarget{column, index};
  return std::nullopt;
}

// The first pair the primary key serves, else the first an index serves,
// with its position among the pairs.
std::optional<std::pair<std::size_t, LookupTarget>> choose_pair(const sql::TableSchema& table, const JoinKeys& keys) {
  std::optional<std::pair<std::size_t, LookupTarget>> by_index;
  for (std::size_t i = 0; i < keys.pairs.size(); ++i) {
    const std::optional<LookupTarget> t = lookup_target(table, keys.pairs[i].right, keys.collations[i]);
    if (!t) continue;
    if (!t->index) return std::pair{i, *t};
    if (!by_index) by_index = std::pair{i, *t};
  }
  return by_index;
}

// The source's columns (and the looked-up column), or every column under a
// filter or without a column list: `prepared` (the decoder of exactly
// `columns`) when that is it, else built.
const plan::RowDecoder& decoder_for(const sql::TableSchema& table, const std::vector<std::uint16_t>* columns,
                                    const plan::RowDecoder* prepared, const sql::Expr* filter,
                                    std::uint32_t looked_up, std::optional<plan::RowDecoder>& built) {
  if (filter || !columns) return built.emplace(plan::build_full_decoder(table));
  const bool listed = std::find(columns->begin(), columns->end(), looked_up) != columns->end();
  if (listed && prepared) return *prepared;
  std::vector<std::uint16_t> needed = *columns;
  if (!listed) {
    needed.push_back(static_cast<std::uint16_t>(looked_up));
    std::sort(needed.begin(), needed.end());
  }
  return built.emplace(plan::build_decode_plan(table, std::move(needed)));
}

Result<std::vector<Row>, SqlError> finish_rows(std::vector<Row> rows, const sql::TableSchema& table,
                                               const sql::Expr* filter, std::span<const sql::Value> params,
                                               const CancelToken* token) {
  if (filter) VIDU_TRY(keep_filter_candidates(rows, table, *filter, params, token));
  return rows;
}

// The rows of (primary key, row) pairs in primary-key order. Each row holds
// one value of the looked-up column, folding to one key, so no row comes
// twice.
std::vector<Row> in_key_order(std::vector<std::pair<sql::ByteBuffer, Row>>& found) {
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return storage::compare_keys(a.first, b.first) < 0; });
  std::vector<Row> rows;
  rows.reserve(found.size());
  for (auto& f : found) rows.push_back(std::move(f.second));
  return rows;
}

// The rows under each key of an index leading with `column`, or of the
// primary key's first column when it has several, in primary-key order:
// through an index by `visit_prefixes(path, count, prefix_at, most_rows,
// visitor, reads)` (visit_index_prefix_rows: every key's entries walked, then
// their rows fetched in primary-key order), by key prefix by
// `visit_path(path, visitor)` (visit_path_entries), one walk per key.
// None when a key's rows turn out to be read by a walk of the whole table
// (a key too frequent for fetching its rows to pay; through an index,
// visit_prefixes declines it), or more than `most_rows` rows come: reading
// the table once beats either.
// The rows are kept under `filter` as finish_rows keeps them.
//
// When `covering` is given (the index's entries hold every column the
// decoder reads, see keyed_table_rows), the rows are built from the index
// entries `visit_prefixes` hands over with PrefixReads::Entries and put in
// primary-key order here, the table never read: the same rows, under the
// same limits.
template <class VisitPath, class VisitPrefixes>
Result<std::optional<std::vector<Row>>, SqlError> rows_by_walks(const sql::TableSchema& table,
                                                                const KeyLookup& lookup,
                                                                const ProbeKeySet& keys,
                                                                const plan::RowDecoder& decoder,
                                                                const IndexEntryRow* covering,
                                                                const sql::Expr* filter,
                                                                std::span<const sql::Value> params,
                                                                JoinCountdown& countdown, VisitPath&& visit_path,
                                                                VisitPrefixes&& visit_prefixes) {
  using Out = std::optional<std::vector<Row>>;
  const std::uint32_t column = lookup.column;
  const std::uint64_t most_rows = lookup.most_rows;
  sql::ByteBuffer folded;
  // A row whose value is not its key's: the walk is one of the whole table
  // (or of longer TEXT values the key's bytes begin).
  const auto is_keys_row = [&](const Row& row, ByteView k) {
    folded.clear();
    sql::encode_key_value_collated(row[column], lookup.collation, folded);
    return storage::compare_keys(ByteView(folded), k) == 0;
  };
  if (const sql::IndexSchema* index = lookup.index) {
    plan::IndexScan index_path;
    index_path.index_name = index->name;
    index_path.tree_name = catalog::index_tree_name(table.name, index->name);
    for (const sql::IndexKeyPart& part : index->key_parts) index_path.key_columns.push_back(*part.column);
    index_path.equality_columns = 1;
    index_path.unique = index->unique;
    index_path.exact = true;
    for (std::size_t i = 0; i < keys.size(); ++i) VIDU_TRY(countdown.step());
    const auto prefix_at = [&](std::size_t i) { return keys.at(i); };
    bool whole_table = false;
    if (covering) {
      std::vector<std::pair<sql::ByteBuffer, Row>> found;
      sql::ByteBuffer primary_key;
      const PrefixRowVisitor take_entry = [&](std::size_t i, ByteView key,
                                              ByteView value) -> Result<storage::ScanStep, SqlError> {
        Row row;
        VIDU_TRY(covering->build_into(key, value, index->unique, row));
        if (!is_keys_row(row, keys.at(i))) {
          whole_table = true;
          return storage::ScanStep::Stop;
        }
        primary_key.clear();
        VIDU_TRY(append_index_entry_primary_key(key, value, index->unique, index->key_parts.size(),
                                                table.primary_key.size(), primary_key));
        found.emplace_back(primary_key, std::move(row));
        return storage::ScanStep::Continue;
      };
      const bool read =
          VIDU_TRY(visit_prefixes(index_path, keys.size(), prefix_at, most_rows, take_entry, PrefixReads::Entries));
      if (!read || whole_table) return Out();
      return Out(VIDU_TRY(finish_rows(in_key_order(found), table, filter, params, countdown.token())));
    }
    std::vector<Row> rows;
    const PrefixRowVisitor take = [&](std::size_t i, ByteView key, ByteView record) -> Result<storage::ScanStep, SqlError> {
      Row row = VIDU_TRY(plan::decode_row_with_plan(decoder, key, record, countdown.token()));
      if (!is_keys_row(row, keys.at(i))) {
        whole_table = true;
        return storage::ScanStep::Stop;
      }
      rows.push_back(std::move(row));
      return storage::ScanStep::Continue;
    };
    const bool read = VIDU_TRY(visit_prefixes(index_path, keys.size(), prefix_at, most_rows, take, PrefixReads::Rows));
    if (!read || whole_table) return Out();
    return Out(VIDU_TRY(finish_rows(std::move(rows), table, filter, params, countdown.token())));
  }
  std::vector<std::pair<sql::ByteBuffer, Row>> found;
  bool whole_table = false;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    VIDU_TRY(countdown.step());
    const ByteView k = keys.at(i);
    const EntryVisitor take = [&](ByteView key, ByteView record) -> Result<storage::ScanStep, SqlError> {
      Row row = VIDU_TRY(plan::decode_row_with_plan(decoder, key, record, countdown.token()));
      if (!is_keys_row(row, k) || found.size() >= most_rows) {
        whole_table = true;
        return storage::ScanStep::Stop;
      }
      found.emplace_back(sql::ByteBuffer(key.begin(), key.end()), std::move(row));
      return storage::ScanStep::Continue;
    };
    VIDU_TRY(visit_path(plan::PrimaryKeyPrefix{sql::ByteBuffer(k.begin(), k.end()), {}}, take));
    if (whole_table) return Out();
  }
  return Out(VIDU_TRY(finish_rows(in_key_order(found), table, filter, params, countdown.token())));
}


}  // namespace

ProbeKeySet ProbeKeySet::of_integers(std::span<const std::int64_t> sorted_distinct) {
  ProbeKeySet out;
  out.ends_.reserve(sorted_distinct.size());
  for (std::int64_t k : sorted_distinct) {
    sql::encode_key_value(Value::integer(k), out.bytes_);
    out.ends_.push_back(out.bytes_.size());
  }
  return out;
}

ProbeKeySet ProbeKeySet::of_encoded(std::vector<std::string> encoded) {
  // std::string orders as unsigned bytes, shorter prefix first: the key order.
  std::sort(encoded.begin(), encoded.end());
  encoded.erase(std::unique(encoded.begin(), encoded.end()), encoded.end());
  ProbeKeySet out;
  out.ends_.reserve(encoded.size());
  for (const std::string& k : encoded) {
    out.bytes_.insert(out.bytes_.end(), k.begin(), k.end());
    out.ends_.push_back(out.bytes_.size());
  }
  return out;
}

Result<void, SqlError> keep_filter_candidates(std::vector<Row>& rows, const sql::TableSchema& table,
                                              const sql::Expr& filter, std::span<const sql::Value> params,
                                              const CancelToken* token) {
  const plan::RowDecoder whole = plan::build_full_decoder(table);
  const ScanFilterProgram program = ScanFilterProgram::compile(filter, *whole.scope, params);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Result<bool, SqlError> passes = program.passes(rows[i], token);
    if (!passes.ok() && passes.error().is_interrupted()) return Err{std::move(passes).error()};
    if (passes.ok() && !*passes) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  return {};
}

namespace {

// The rows under `keys` of one table, as KeyedRowSource::rows hands them
// over: through the index or by key prefix by `visit_path` (rows_by_walks), else by primary
// key through `fetch(decoder, rows)`, which appends the rows of the
// present keys in key order; kept under `filter` either way.
template <class VisitPath, class VisitPrefixes, class FetchByKeys>
Result<std::optional<std::vector<Row>>, SqlError> keyed_table_rows(const sql::TableSchema& t, const KeyLookup& lookup,
                                                                   const ProbeKeySet& keys,
                                                                   const std::vector<std::uint16_t>* columns,
                                                                   const plan::RowDecoder* columns_decoder,
                                                                   const sql::Expr* filter,
                                                                   std::span<const sql::Value> params,
                                                                   JoinCountdown& countdown, VisitPath&& visit_path,
                                                                   VisitPrefixes&& visit_prefixes,
                                                                   FetchByKeys&& fetch) {
  std::optional<plan::RowDecoder> built;
  const plan::RowDecoder& decoder = decoder_for(t, columns, columns_decoder, filter, lookup.column, built);
  // Through an index whose entries hold what the decoder reads (its columns
  // and the primary key it always decodes), the entries are the rows.
  std::optional<IndexEntryRow> covering;
  if (lookup.index && !filter && columns) {
    std::vector<std::uint16_t> read = decoder.needed;
    read.insert(read.end(), t.primary_key.begin(), t.primary_key.end());
    covering = IndexEntryRow::of(t, *lookup.index, read);
  }
  if (lookup.index || lookup.key_prefix)
    return rows_by_walks(t, lookup, keys, decoder, covering ? &*covering : nullptr, filter, params, countdown,
                         visit_path, visit_prefixes);
  std::vector<Row> rows;
  rows.reserve(keys.size());
  if (!keys.empty()) VIDU_TRY(fetch(decoder, rows));
  return std::optional<std::vector<Row>>(VIDU_TRY(finish_rows(std::move(rows), t, filter, params, countdown.token())));
}

}  // namespace

KeyedRowSource keyed_rows(RunView view) {
  KeyedRowSource source;
  source.key_counts = [view](const sql::TableSchema& t, const sql::IndexSchema& index) {
    return covering_key_counts(view, t, index);
  };
  source.entry_count = [view](const sql::TableSchema& t) -> std::optional<std::uint64_t> {
    auto n = view.table_entry_count(t.name);
    if (!n.ok()) return std::nullopt;
    return *n;
  };
  source.rows = [view](const sql::TableSchema& t, const KeyLookup& lookup, const ProbeKeySet& keys,
                       const std::vector<std::uint16_t>* columns, const plan::RowDecoder* columns_decoder,
                       const sql::Expr* filter,
                       JoinCountdown& countdown) -> Result<std::optional<std::vector<Row>>, SqlError> {
    return keyed_table_rows(
        t, lookup, keys, columns, columns_decoder, filter, view.params, countdown,
        [&](const plan::AccessPath& path, auto& visit) { return visit_path_entries(view, t, path, visit); },
        [&](const plan::IndexScan& path, std::size_t count, const auto& prefix_at, std::uint64_t most,
            const PrefixRowVisitor& visit, PrefixReads reads) {
          return visit_index_prefix_rows(view, t, path, count, prefix_at, most, visit, reads);
        },
        [&](const plan::RowDecoder& decoder, std::vector<Row>& rows) -> Result<void, SqlError> {
          const CancelTokenRef token = view.cancel();
          std::vector<std::uint8_t> buffer;
          // One descent per leaf on a snapshot: the keys ascend, and the
          // lookups stay in a leaf while its separators cover them; a leaf
          // about to be loaded is loaded together with the leaves the next
          // keys fall in. The token is read before every key.
          const auto key_at = [&](std::size_t i) { return keys.at(i); };
          VIDU_TRY(view.get_each_ahead<SqlError>(
              t.name, keys.size(), key_at, key_at, buffer,
              [&](ByteView k, ByteView v) -> Result<storage::ScanStep, SqlError> {
                rows.push_back(VIDU_TRY(plan::decode_row_with_plan(decoder, k, v, token.get())));
                return storage::ScanStep::Continue;
              }));
          return {};
        });
  };
  return source;
}

std::optional<ProbePlan> plan_probe_join(JoinType kind, const JoinKeys& keys, const sql::Expr* on,
                                         const OutputColumns& layout, std::size_t left_width,
                                         const sql::TableSchema& right) {
  if (kind != JoinType::Inner && kind != JoinType::Left) return std::nullopt;
  if (!plain_column_pairs(keys, layout, left_width)) return std::nullopt;
  ProbePlan planned;
  std::optional<std::pair<std::size_t, LookupTarget>> chosen = choose_pair(right, keys);
  if (!chosen) {
    if (!on || keys.covers_condition) return std::nullopt;
    // Keys computed from the right row name no column to look up by.
    const std::optional<ExpressionKeys> ek = find_expression_keys(*on, layout, left_width);
    if (!ek || ek->computed_right()) return std::nullopt;
    chosen = choose_pair(right, ek->keys);
    if (!chosen) return std::nullopt;
    planned.expression_keys = true;
  }
  planned.pair = chosen->first;
  planned.right = chosen->second.right;
  if (const sql::IndexSchema* index = chosen->second.index)
    planned.index = static_cast<std::size_t>(index - right.indexes.data());
  planned.key_prefix = chosen->second.key_prefix;
  return planned;
}

Result<std::optional<ProbeKeys>, SqlError> probe_keys(std::span<const Row> left, const JoinSpec& spec,
                                                     const sql::TableSchema& right_table, const ProbePlan& planned,
                                                     const std::function<std::optional<std::uint64_t>()>& right_rows,
                                                     JoinCountdown& countdown, std::vector<Row>& key_rows) {
  using Out = std::optional<ProbeKeys>;
  // Where each left row's key comes from: a left column, or a computed
  // probe row's entry (the planned pair's either way).
  std::optional<std::uint32_t> left_position;
  std::optional<ExpressionKeys> ek;
  if (planned.expression_keys) {
    VIDU_ASSERT(spec.on != nullptr, "a probe by expression keys has an ON condition");
    ek = find_expression_keys(*spec.on, *spec.layout, spec.left_width);
    VIDU_ASSERT(ek && !ek->computed_right() && planned.pair < ek->keys.pairs.size(),
                "the planned expression key is the clause's");
  } else {
    VIDU_ASSERT(planned.pair < spec.keys->pairs.size(), "the planned key pair is the clause's");
    left_position = spec.keys->pairs[planned.pair].left;
  }
  const std::size_t probe_entry = planned.pair;
  const sql::IndexSchema* index = planned.index ? &right_table.indexes[*planned.index] : nullptr;

  // Too many left rows: the scan, whatever the keys.
  const std::optional<std::uint64_t> total = right_rows();
  const std::uint64_t cost = index ? kIndexProbeCost : kProbeCost;
  if (!total || static_cast<std::uint64_t>(left.size()) * cost > *total) return Out();

  key_rows.clear();
  if (ek) {
    std::optional<std::vector<Row>> probes = VIDU_TRY(expression_probe_rows(left, *ek, spec.params, countdown));
    if (!probes) return Out();
    key_rows = std::move(*probes);
  }
  const sql::Collation folding = index ? index->key_parts[0].collation : sql::Collation::Binary;
  const auto value_of = [&](std::size_t i) -> const Value& {
    return ek ? key_rows[i][probe_entry] : left[i][*left_position];
  };
  ProbeKeySet keys;
  if (right_table.columns[planned.right].data_type.tag == ValueTag::Integer) {
    std::vector<std::int64_t> ints;
    ints.reserve(left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
      VIDU_TRY(countdown.step());
      std::int64_t k = 0;
      switch (integer_key_use(value_of(i), k)) {
        case KeyUse::Skip: break;
        case KeyUse::Probe: ints.push_back(k); break;
        case KeyUse::Decline: return Out();
      }
    }
    std::sort(ints.begin(), ints.end());
    ints.erase(std::unique(ints.begin(), ints.end()), ints.end());
    keys = ProbeKeySet::of_integers(ints);
  } else {
    std::vector<std::string> encoded;
    encoded.reserve(left.size());
    sql::ByteBuffer one;
    for (std::size_t i = 0; i < left.size(); ++i) {
      VIDU_TRY(countdown.step());
      const Value& v = value_of(i);
      switch (text_key_use(v)) {
        case KeyUse::Skip: break;
        case KeyUse::Probe:
          one.clear();
          sql::encode_key_value_collated(v, folding, one);
          encoded.emplace_back(one.begin(), one.end());
          break;
        case KeyUse::Decline: return Out();
      }
    }
    keys = ProbeKeySet::of_encoded(std::move(encoded));
  }
  if (static_cast<std::uint64_t>(keys.size()) * cost > *total) return Out();
  return Out(ProbeKeys{std::move(keys),
                       KeyLookup{planned.right, index, planned.key_prefix, folding, *total / kProbeCost}});
}

Result<std::optional<ProbedRows>, SqlError> probe_right_rows(std::span<const Row> left, const JoinSpec& spec,
                                                             const sql::TableSchema& right_table,
                                                             const ProbePlan& planned,
                                                             const std::vector<std::uint16_t>* columns,
                                                             const sql::Expr* filter, const KeyedRowSource& source,
                                                             const plan::RowDecoder* columns_decoder) {
  using Out = std::optional<ProbedRows>;
  JoinCountdown countdown(spec.token);
  ProbedRows out;
  const std::optional<ProbeKeys> keys = VIDU_TRY(probe_keys(
      left, spec, right_table, planned, [&] { return source.entry_count(right_table); }, countdown, out.key_rows));
  if (!keys) return Out();
  std::optional<std::vector<Row>> right =
      VIDU_TRY(source.rows(right_table, keys->lookup, keys->keys, columns, columns_decoder, filter, countdown));
  if (!right) return Out();
  out.right = std::move(*right);
  return Out(std::move(out));
}

}  // namespace viduvurar::exec
