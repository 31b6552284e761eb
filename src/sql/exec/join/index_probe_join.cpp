#include "sql/exec/join/index_probe_join.hpp"

#include <algorithm>
#include <cmath>

#include "sql/encoding/key.hpp"
#include "sql/exec/join/expression_keys.hpp"
#include "sql/exec/scan_filter.hpp"
#include "sql/plan/decode_plans.hpp"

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

KeyUse key_use(const Value& v, std::int64_t& key) noexcept {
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

bool plain_key_type(ValueTag t) noexcept {
  return t == ValueTag::Integer || t == ValueTag::Real || t == ValueTag::Text;
}

// Whether every column pair compares INTEGER, REAL or TEXT columns: the key
// index then proposes only candidates equal on every key, so a right row
// the probe leaves out is never a candidate the ON condition is tested on.
bool plain_column_pairs(const JoinSpec& spec) {
  for (const JoinKeyPair& p : spec.keys->pairs)
    if (!plain_key_type((*spec.layout)[p.left].data_type.tag) ||
        !plain_key_type((*spec.layout)[spec.left_width + p.right].data_type.tag))
      return false;
  return true;
}

plan::RowDecoder decoder_for(const sql::TableSchema& table, const std::vector<std::uint16_t>* columns,
                             const sql::Expr* filter) {
  return filter || !columns ? plan::build_full_decoder(table) : plan::build_decode_plan(table, *columns);
}

// The stored keys of INTEGER primary-key values, one after another.
struct EncodedKeys {
  sql::ByteBuffer bytes;
  std::vector<std::size_t> ends;
  explicit EncodedKeys(std::span<const std::int64_t> keys) {
    ends.reserve(keys.size());
    for (std::int64_t k : keys) {
      sql::encode_key_value(Value::integer(k), bytes);
      ends.push_back(bytes.size());
    }
  }
  ByteView at(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return ByteView(bytes).subspan(begin, ends[i] - begin);
  }
};

Result<std::vector<Row>, SqlError> finish_rows(std::vector<Row> rows, const sql::TableSchema& table,
                                               const sql::Expr* filter, const CancelToken* token) {
  if (filter) VIDU_TRY(keep_filter_candidates(rows, table, *filter, token));
  return rows;
}

}  // namespace

Result<void, SqlError> keep_filter_candidates(std::vector<Row>& rows, const sql::TableSchema& table,
                                              const sql::Expr& filter, const CancelToken* token) {
  const plan::RowDecoder whole = plan::build_full_decoder(table);
  const ScanFilterProgram program = ScanFilterProgram::compile(filter, *whole.scope);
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

KeyedRowSource snapshot_keyed_rows(storage::ReadTxn& snapshot) {
  KeyedRowSource source;
  source.entry_count = [&snapshot](const sql::TableSchema& t) -> std::optional<std::uint64_t> {
    auto entry = snapshot.open_table(t.name);
    if (!entry.ok()) return std::nullopt;
    return entry->entry_count;
  };
  source.rows = [&snapshot](const sql::TableSchema& t, std::span<const std::int64_t> keys,
                            const std::vector<std::uint16_t>* columns, const sql::Expr* filter,
                            JoinCountdown&) -> Result<std::vector<Row>, SqlError> {
    const CancelTokenRef token = snapshot.cancel();
    const plan::RowDecoder decoder = decoder_for(t, columns, filter);
    const EncodedKeys encoded(keys);
    std::vector<Row> rows;
    rows.reserve(keys.size());
    std::vector<std::uint8_t> buffer;
    // One descent per leaf: the keys ascend, and the lookups stay in a leaf
    // while its separators cover them. The token is read before every key.
    VIDU_TRY(snapshot.get_each<SqlError>(
        t.name, keys.size(), [&](std::size_t i) { return encoded.at(i); }, buffer,
        [&](ByteView k, ByteView v) -> Result<storage::ScanStep, SqlError> {
          rows.push_back(VIDU_TRY(plan::decode_row_with_plan(decoder, k, v, token.get())));
          return storage::ScanStep::Continue;
        }));
    return finish_rows(std::move(rows), t, filter, token.get());
  };
  return source;
}

KeyedRowSource write_txn_keyed_rows(storage::WriteTxn& txn) {
  KeyedRowSource source;
  source.entry_count = [&txn](const sql::TableSchema& t) -> std::optional<std::uint64_t> {
    auto n = txn.table_entry_count(t.name);
    if (!n.ok()) return std::nullopt;
    return *n;
  };
  source.rows = [&txn](const sql::TableSchema& t, std::span<const std::int64_t> keys,
                       const std::vector<std::uint16_t>* columns, const sql::Expr* filter,
                       JoinCountdown& countdown) -> Result<std::vector<Row>, SqlError> {
    const plan::RowDecoder decoder = decoder_for(t, columns, filter);
    const EncodedKeys encoded(keys);
    std::vector<Row> rows;
    rows.reserve(keys.size());
    if (keys.empty()) return rows;
    auto root = txn.lookup_root(t.name);
    if (!root.ok()) return Err{SqlError(std::move(root).error())};
    std::vector<std::uint8_t> buffer;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      VIDU_TRY(countdown.step());
      auto found = txn.lookup_into(*root, encoded.at(i), buffer);
      if (!found.ok()) return Err{SqlError(std::move(found).error())};
      if (!*found) continue;
      rows.push_back(VIDU_TRY(plan::decode_row_with_plan(decoder, encoded.at(i), ByteView(buffer), countdown.token())));
    }
    return finish_rows(std::move(rows), t, filter, countdown.token());
  };
  return source;
}

Result<std::optional<std::vector<std::int64_t>>, SqlError> probe_keys(
    std::span<const Row> left, const JoinSpec& spec, const sql::TableSchema& right_table,
    const std::function<std::optional<std::uint64_t>()>& right_rows, JoinCountdown& countdown,
    std::vector<Row>& key_rows) {
  using Out = std::optional<std::vector<std::int64_t>>;
  if (spec.kind != JoinType::Inner && spec.kind != JoinType::Left) return Out();
  if (right_table.primary_key.size() != 1) return Out();
  const std::uint16_t pk = right_table.primary_key[0];
  if (right_table.columns[pk].data_type.tag != ValueTag::Integer) return Out();
  if (!plain_column_pairs(spec)) return Out();

  // Where each left row's key comes from: a left column, or a computed
  // probe row's entry.
  std::optional<std::uint32_t> left_position;
  for (const JoinKeyPair& p : spec.keys->pairs)
    if (p.right == pk) {
      left_position = p.left;
      break;
    }
  std::optional<ExpressionKeys> ek;
  std::size_t probe_entry = 0;
  if (!left_position) {
    if (!spec.on || spec.keys->covers_condition) return Out();
    ek = find_expression_keys(*spec.on, *spec.layout, spec.left_width);
    if (!ek) return Out();
    const auto found = std::find_if(ek->keys.pairs.begin(), ek->keys.pairs.end(),
                                     [pk](const JoinKeyPair& p) { return p.right == pk; });
    if (found == ek->keys.pairs.end()) return Out();
    probe_entry = static_cast<std::size_t>(found - ek->keys.pairs.begin());
  }

  // Too many left rows: the scan, whatever the keys.
  const std::optional<std::uint64_t> total = right_rows();
  if (!total || static_cast<std::uint64_t>(left.size()) * kProbeCost > *total) return Out();

  key_rows.clear();
  if (ek) {
    std::optional<std::vector<Row>> probes = VIDU_TRY(expression_probe_rows(left, *ek, countdown));
    if (!probes) return Out();
    key_rows = std::move(*probes);
  }
  std::vector<std::int64_t> keys;
  keys.reserve(left.size());
  for (std::size_t i = 0; i < left.size(); ++i) {
    VIDU_TRY(countdown.step());
    const Value& v = ek ? key_rows[i][probe_entry] : left[i][*left_position];
    std::int64_t k = 0;
    switch (key_use(v, k)) {
      case KeyUse::Skip: break;
      case KeyUse::Probe: keys.push_back(k); break;
      case KeyUse::Decline: return Out();
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (static_cast<std::uint64_t>(keys.size()) * kProbeCost > *total) return Out();
  return Out(std::move(keys));
}

Result<std::optional<ProbedRows>, SqlError> probe_right_rows(std::span<const Row> left, const JoinSpec& spec,
                                                             const sql::TableSchema& right_table,
                                                             const std::vector<std::uint16_t>* columns,
                                                             const sql::Expr* filter, const KeyedRowSource& source) {
  using Out = std::optional<ProbedRows>;
  JoinCountdown countdown(spec.token);
  ProbedRows out;
  const std::optional<std::vector<std::int64_t>> keys = VIDU_TRY(probe_keys(
      left, spec, right_table, [&] { return source.entry_count(right_table); }, countdown, out.key_rows));
  if (!keys) return Out();
  out.right = VIDU_TRY(source.rows(right_table, *keys, columns, filter, countdown));
  return Out(std::move(out));
}

}  // namespace viduvurar::exec
