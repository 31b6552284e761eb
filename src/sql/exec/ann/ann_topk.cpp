#include "sql/exec/ann/ann_topk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include "common/panic.hpp"
#include "sql/encoding/key.hpp"
#include "sql/eval/column_binding.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/ann/ann_cache.hpp"
#include "sql/exec/ann/ann_record.hpp"
#include "sql/exec/owned_projection.hpp"
#include "sql/exec/projection.hpp"
#include "sql/exec/scan/stored_vector.hpp"
#include "sql/eval/vector_distance.hpp"
#include "sql/tree/expr_sql.hpp"
#include "sql/tree/walk.hpp"
#include "sql/types/text_util.hpp"
#include "sql/exec/scan/scan_filter.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/sort/row_id_pairs.hpp"
#include "sql/sort/search_orders.hpp"
#include "vector/ann/filter.hpp"
#include "sql/interruptible_sort.hpp"

namespace viduvurar::exec {

namespace {

using sql::SqlError;
using sort::AnnCandidate;

// The name the distance slot is read under: a control character no SQL
// identifier holds.
constexpr std::string_view kDistanceSlotName = "\x01ann_order_distance";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// What one call reads per row: the hits' rows through `decoder` (the
// columns the residual and the select list read), the tail's whole, and the
// residual bound to the table's columns.
struct RowTest {
  std::shared_ptr<const eval::ColumnScope> scope;
  plan::RowDecoder decoder;
  plan::RowDecoder full;
  // The residual compiled over the table's columns: the evaluator's value
  // or error for every row, without a tree walk per row.
  std::optional<ScanFilterProgram> residual;
  const CancelToken* token;

  Result<bool, SqlError> passes(const plan::Row& row) const {
    if (!residual) return true;
    return residual->passes(row, token);
  }
};

// The select items that are the ORDER BY distance itself (the same SQL
// text). Each kept row carries that distance in one slot past the table's
// columns, and the projection reads the slot: a hit's distance is computed
// from its stored VECTOR cell in place (vector_distance gives the
// evaluator's bits), so its vector is decoded only where another part of the
// statement reads it. A row whose cell cannot be read in place (a record
// older than the column, another dimension, a NULL) is decoded whole and
// marked; the evaluator computes its distance after the cut, as the
// projection did, so only a kept row can fail on it.
struct OrderDistance {
  std::vector<bool> items;  // per select item
  bool any = false;
  std::size_t position = 0;  // the vector column's record position
  eval::VectorDistanceKind kind = eval::VectorDistanceKind::L2;
  eval::QueryVector query;
  sql::Expr order;  // bound to the table's columns

  // The slot value of a row the evaluator still has to measure: a distance
  // is REAL or NULL, never INTEGER.
  static sql::Value pending() { return sql::Value::integer(0); }
};

OrderDistance order_distance(const AnnTopkPlan& plan, const sql::SelectStmt& select, const sql::TableSchema& table,
                             const eval::ColumnScope& scope) {
  OrderDistance out;
  out.items.assign(select.columns.size(), false);
  if (select.order_by.size() != 1) return out;
  const sql::Expr& order = *select.order_by[0].expr;
  const auto* op = order.as<sql::ex::BinaryOp>();
  if (!op || !is_vector_distance(op->op)) return out;
  const std::optional<std::size_t> position =
      stored_vector_position(table, static_cast<std::uint16_t>(plan.vector_column));
  if (!position) return out;
  const std::string text = sql::expr_to_sql(order);
  for (std::size_t i = 0; i < select.columns.size(); ++i) {
    const sql::SelectItem& item = select.columns[i];
    if (item.kind == sql::SelectItem::Kind::Expr && sql::expr_to_sql(**item.expr) == text) {
      out.items[i] = true;
      out.any = true;
    }
  }
  if (!out.any) return out;
  out.position = *position;
  out.kind = vector_distance_kind(op->op);
  out.query = eval::make_query_vector(plan.query);
  out.order = eval::bind_column_positions(order, scope);
  return out;
}

// The columns the residual and the select list read, the distance items
// left out: every table column whose name a column reference carries,
// bare or after its qualifier, at any depth of a nested query too (a
// superset of what they read: a name a subquery's own table has too is
// decoded in vain, never missed). None when an item is a wildcard.
std::optional<std::vector<std::uint16_t>> lean_columns(const AnnTopkPlan& plan, const sql::SelectStmt& select,
                                                       const OrderDistance& distance,
                                                       const sql::TableSchema& table) {
  std::vector<bool> marked(table.columns.size(), false);
  auto mark = [&](const sql::Expr& e) {
    sql::walk_expr(e, [&](const sql::Expr& x) {
      const std::string* name = nullptr;
      if (const auto* c = x.as<sql::ex::Column>()) name = &c->name;
      else if (const auto* q = x.as<sql::ex::QualifiedColumn>()) name = &q->column;
      if (!name) return;
      for (std::size_t i = 0; i < table.columns.size(); ++i)
        if (sql::ascii_iequals(table.columns[i].name, *name)) marked[i] = true;
    });
  };
  if (plan.residual) mark(*plan.residual);
  for (std::size_t i = 0; i < select.columns.size(); ++i) {
    const sql::SelectItem& item = select.columns[i];
    if (item.kind != sql::SelectItem::Kind::Expr) return std::nullopt;
    if (!distance.items[i]) mark(**item.expr);
  }
  std::vector<std::uint16_t> out;
  for (std::size_t c = 0; c < marked.size(); ++c)
    if (marked[c]) out.push_back(static_cast<std::uint16_t>(c));
  return out;
}

// The distance slots of hits whose VECTOR cell reads in place, measured
// together: every kBatch queued hits, and when the caller is done, they are
// measured side by side (eval::vector_distances, the bits of the one-row
// form) and each row's slot appended. A cell read in place from its leaf is
// measured there (the transaction keeps its leaves until it ends: ReadTxn::get_each); only a cell
// of a record assembled into the caller's reused buffer (an overflow value)
// is copied out first.
class HitDistanceBatch {
 public:
  static constexpr std::size_t kBatch = 256;

  explicit HitDistanceBatch(const OrderDistance& distance)
      : distance_(distance), stride_(4 * distance.query.components.size()) {}

  bool full() const noexcept { return slots_.size() == kBatch; }

  // `stable`: the components stay where they are until the batch is measured.
  void queue(std::size_t slot, const std::uint8_t* components, bool stable) {
    if (!stable) {
      // Room for a whole batch from the first copy on: earlier copies never move.
      if (copies_.capacity() < kBatch * stride_) copies_.reserve(kBatch * stride_);
      copies_.insert(copies_.end(), components, components + stride_);
      components = copies_.data() + copies_.size() - stride_;
    }
    cells_[slots_.size()] = components;
    slots_.push_back(slot);
  }

  // Appends the slots of the queued hits to rows[slot] and empties the batch.
  Result<void, SqlError> measure(std::vector<std::optional<plan::Row>>& rows, const CancelToken* token) {
    if (slots_.empty()) return {};
    VIDU_TRY(sql::poll_token(token));
    std::array<double, kBatch> got;
    std::array<bool, kBatch> nulls;
    eval::vector_distances(distance_.kind, cells_.data(), slots_.size(), distance_.query, got.data(), nulls.data());
    for (std::size_t j = 0; j < slots_.size(); ++j)
      rows[slots_[j]]->push_back(nulls[j] ? sql::Value::null() : sql::Value::real(got[j]));
    slots_.clear();
    copies_.clear();
    return {};
  }

 private:
  const OrderDistance& distance_;
  std::size_t stride_;
  std::vector<std::size_t> slots_;
  std::array<const unsigned char*, kBatch> cells_{};
  std::vector<std::uint8_t> copies_;
};

// A hit's row as the loop reads it: the decoded columns, then, when the
// statement has distance items, the distance slot. A cell that reads in
// place is queued in `batch` under `slot` (its slot appended when the batch
// is measured); any other row is decoded whole and marked for the
// evaluator.
Result<plan::Row, SqlError> decode_hit(const RowTest& test, const OrderDistance& distance, ByteView key,
                                       ByteView record, bool stable, HitDistanceBatch& batch, std::size_t slot) {
  // Room for the distance slot from the start: appending it would move the
  // whole row to a new buffer.
  plan::Row row;
  row.reserve(test.decoder.plan.width + (distance.any ? 1 : 0));
  row.resize(test.decoder.plan.width);
  VIDU_TRY(plan::decode_into(test.decoder, key, record, row, test.token));
  if (!distance.any) return row;
  bool null = false;
  if (const std::uint8_t* payload =
          stored_vector_payload(record, distance.position, distance.query.components.size(), null)) {
    batch.queue(slot, payload + 2, stable);
    return row;
  }
  VIDU_TRY(plan::decode_into(test.full, key, record, row, test.token));
  row.push_back(OrderDistance::pending());
  return row;
}

// The index filter: each attribute filter's keys turned into the entry's
// codes; false when one of them matches no indexed row.
bool index_constraints(const AnnTopkPlan& plan, const AnnCacheEntry& entry,
                       std::vector<zoziz::FilterConstraint>& out) {
  std::vector<zoziz::FilterConstraint> raw;
  for (const AnnAttributeFilter& f : plan.attribute_filters) {
    const AnnDictionary& dict = entry.dictionaries.at(f.attribute);
    zoziz::FilterConstraint c{f.attribute, {}};
    for (const std::string& key : f.allowed_keys)
      if (auto it = dict.find(key); it != dict.end()) c.allowed.push_back(it->second);
    if (c.allowed.empty()) return false;
    raw.push_back(std::move(c));
  }
  if (!raw.empty()) out = zoziz::Filter::create(std::move(raw)).constraints();
  return true;
}

// The hits of one search that pass the residual, at most `want`, in the
// order the search gave them, their tests' answers taken in that order (each
// row is tested as it is decoded, while it is in cache; an error is the
// first in search order). Rows are read in
// batches: the next `want` - (rows kept so far) hits, the most that cannot
// run past the one that completes `want`, fetched and decoded in key order,
// each where it lies in its leaf (neighbouring hits share leaves, so each
// leaf is loaded once instead of once per hit, and no record is copied).
// The first batch of a query is all its hits; a widened search whose
// residual turns rows away reads batch after batch of the rest, so the loop
// still reads no row past the one that completes `want`. The key-order
// reads load the leaves of a branch in batches. The keys sit in one flat
// buffer.
Result<std::vector<AnnCandidate>, SqlError> read_hits(const std::vector<vector::AnnHit>& hits, std::uint64_t want,
                                                      storage::ReadTxn& snapshot, const sql::TableSchema& table,
                                                      const RowTest& test, const OrderDistance& distance) {
  std::vector<std::int64_t> ids;
  ids.reserve(hits.size());
  for (const vector::AnnHit& hit : hits) ids.push_back(static_cast<std::int64_t>(hit.row_id));
  // keys: hit i's key is key_bytes[key_at[i] .. key_at[i + 1]).
  sql::ByteBuffer key_bytes;
  std::vector<std::size_t> key_at(hits.size() + 1, 0);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    sql::encode_key_int(sql::KeyTag::Integer, ids[i], key_bytes);
    key_at[i + 1] = key_bytes.size();
  }
  auto key_of = [&](std::size_t i) { return ByteView(key_bytes.data() + key_at[i], key_at[i + 1] - key_at[i]); };
  // At most `want` kept, known up front: a growing list would move every
  // kept row at each doubling and hand its old block back to the heap.
  std::vector<AnnCandidate> out;
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(hits.size(), want)));
  // rows[j]: the row of hits[first + j], none when it is gone.
  std::vector<std::optional<plan::Row>> rows;
  // verdicts[j]: the residual's answer for rows[j], taken while the row is
  // still in cache from its decode; a row whose test failed is tested
  // again in search order, so the error a caller sees is the first in that
  // order, as if every row were tested there.
  enum class Verdict : std::uint8_t { Fails, Passes, Errs };
  std::vector<Verdict> verdicts;
  // by_key[j]: (id, hit index) of the j-th row in key order.
  std::vector<sort::RowIdPair> by_key, by_key_spare;
  std::vector<std::uint8_t> buffer;
  HitDistanceBatch batch(distance);
  for (std::size_t first = 0; first < hits.size() && out.size() < want;) {
    const std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(hits.size() - first, want - out.size()));
    rows.assign(count, std::nullopt);
    verdicts.assign(count, Verdict::Fails);
    by_key.resize(count);
    for (std::size_t j = 0; j < count; ++j) by_key[j] = {ids[first + j], first + j};
    sort::sort_by_row_id(by_key, by_key_spare);
    std::size_t at = 0;
    VIDU_TRY(snapshot.get_each_ahead<SqlError>(
        table.name, count,
        [&](std::size_t j) {
          at = by_key[j].second;
          return key_of(at);
        },
        [&](std::size_t j) { return key_of(by_key[j].second); }, buffer,
        [&](ByteView key, ByteView record) -> Result<storage::ScanStep, SqlError> {
          const std::size_t slot = at - first;
          // A value read in place lies in its leaf, which the snapshot
          // holds; an overflow value lies in `buffer`, reused by the next.
          const bool stable = buffer.empty() || record.data() < buffer.data() ||
                              record.data() >= buffer.data() + buffer.size();
          rows[slot] = VIDU_TRY(decode_hit(test, distance, key, record, stable, batch, slot));
          auto passes = test.passes(*rows[slot]);
          verdicts[slot] = !passes.ok() ? Verdict::Errs : *passes ? Verdict::Passes : Verdict::Fails;
          if (batch.full()) VIDU_TRY(batch.measure(rows, test.token));
          return storage::ScanStep::Continue;
        }));
    VIDU_TRY(batch.measure(rows, test.token));
    for (std::size_t i = first; i < first + count; ++i) {
      if (i % 256 == 0) VIDU_TRY(sql::poll_token(test.token));
      std::optional<plan::Row>& row = rows[i - first];
      if (!row) continue;
      const Verdict verdict = verdicts[i - first];
      bool keep = verdict == Verdict::Passes;
      if (verdict == Verdict::Errs) keep = VIDU_TRY(test.passes(*row));
      if (!keep) continue;
      out.push_back(AnnCandidate{static_cast<double>(hits[i].distance), ids[i], std::move(*row)});
    }
    first += count;
  }
  return out;
}

// The exact distance of a tail row over the first min(|q|, |v|) components;
// none for a cosine row or query of zero norm. `components` counts across
// the scan; the token is read at every multiple of 256.
Result<std::optional<double>, SqlError> tail_distance(const AnnTopkPlan& plan, std::span<const float> v,
                                                      std::uint64_t& components, const CancelToken* token) {
  const std::size_t m = std::min(plan.query.size(), v.size());
  double sum = 0, vv = 0, qq = 0;
  for (std::size_t i = 0; i < m; ++i) {
    if (components++ % 256 == 0) VIDU_TRY(sql::poll_token(token));
    const double q = plan.query[i], x = v[i];
    switch (plan.metric) {
      case vector::DistanceMetric::L2: sum += (q - x) * (q - x); break;
      case vector::DistanceMetric::Inner: sum += q * x; break;
      case vector::DistanceMetric::Cosine:
        sum += q * x;
        vv += x * x;
        qq += q * q;
        break;
    }
  }
  switch (plan.metric) {
    case vector::DistanceMetric::L2: return std::optional<double>(std::sqrt(sum));
    case vector::DistanceMetric::Inner: return std::optional<double>(-sum);
    case vector::DistanceMetric::Cosine: {
      const double norms = std::sqrt(vv) * std::sqrt(qq);
      if (m == 0 || norms == 0) return std::optional<double>();
      return std::optional<double>(1 - sum / norms);
    }
  }
  return std::optional<double>();
}

struct Tail {
  std::vector<AnnCandidate> rows;
  bool too_large = false;
};

// The rows with keys above `bound`, scanned exactly.
Result<Tail, SqlError> scan_tail(const AnnTopkPlan& plan, std::int64_t bound, bool guard, std::uint64_t n,
                                 storage::ReadTxn& snapshot, const sql::TableSchema& table, const RowTest& test,
                                 const OrderDistance& distance) {
  Tail tail;
  if (bound == std::numeric_limits<std::int64_t>::max()) return tail;
  sql::ByteBuffer start;
  sql::encode_key_int(sql::KeyTag::Integer, bound + 1, start);
  std::uint64_t count = 0, components = 0;
  sql::ByteBuffer encoded;
  VIDU_TRY(snapshot.for_each_from<SqlError>(
      table.name, ByteView(start.data(), start.size()),
      [&](ByteView key, ByteView record) -> Result<storage::ScanStep, SqlError> {
        ++count;
        if (guard && (count > 2048 || count > n / 4)) {
          tail.too_large = true;
          return storage::ScanStep::Stop;
        }
        plan::Row row = VIDU_TRY(plan::decode_row_with_plan(test.full, key, record, test.token));
        for (const AnnAttributeFilter& f : plan.attribute_filters) {
          const std::uint16_t column = plan.filter_columns.at(f.attribute);
          encoded.clear();
          sql::encode_key_value_collated(row[column], table.columns[column].collation, encoded);
          if (!f.allowed_keys.contains(std::string(encoded.begin(), encoded.end()))) return storage::ScanStep::Continue;
        }
        if (!VIDU_TRY(test.passes(row))) return storage::ScanStep::Continue;
        const sql::Value& v = row[plan.vector_column];
        if (v.is_null()) return storage::ScanStep::Continue;
        if (v.tag() != sql::ValueTag::Vector) return Err{SqlError::invalid_value("ANN column produced non-vector value")};
        const std::optional<double> d = VIDU_TRY(tail_distance(plan, v.as_vector(), components, test.token));
        if (!d) return storage::ScanStep::Continue;
        if (key.empty() || key[0] != static_cast<std::uint8_t>(sql::KeyTag::Integer))
          return Err{SqlError::invalid_value("not an integer key")};
        const std::int64_t id = VIDU_TRY(sql::decode_key_int(key.subspan(1))).value;
        if (distance.any) row.push_back(OrderDistance::pending());
        tail.rows.push_back(AnnCandidate{*d, id, std::move(row)});
        return storage::ScanStep::Continue;
      }));
  if (!tail.too_large) VIDU_TRY(sql::poll_token(test.token));
  return tail;
}

}  // namespace

Result<QueryResult, SqlError> run_ann_topk(const AnnTopkPlan& plan, storage::ReadTxn& snapshot,
                                           catalog::StateRegistry& registry, const sql::SelectStmt& select,
                                           const sql::TableSchema& table, std::span<const sql::Value> params) {
  const CancelTokenRef token_ref = snapshot.cancel();
  const CancelToken* token = token_ref.get();
  const std::uint64_t want = std::max<std::uint64_t>(saturating_add(plan.limit, plan.offset), 1);
  AnnIndexDecl decl;
  decl.filter_columns = plan.filter_columns;
  decl.vector_column = static_cast<std::uint32_t>(plan.vector_column);
  decl.dimension = plan.dimension;
  decl.metric = plan.metric;
  const std::string key = ann_cache_key(table.name, plan.vector_column, plan.metric);
  const AnnStateConfig config = ann_build_config(decl, table);
  RowTest test;
  test.scope = std::make_shared<const eval::ColumnScope>(eval::build_column_scope(table.columns));
  test.full = plan::build_full_decoder(table, test.scope);
  const OrderDistance distance = order_distance(plan, select, table, *test.scope);
  if (auto lean = lean_columns(plan, select, distance, table))
    test.decoder = plan::build_decode_plan(table, std::move(*lean), test.scope);
  else
    test.decoder = test.full;
  if (plan.residual) test.residual = ScanFilterProgram::compile(*plan.residual, *test.scope, params);
  test.token = token;
  // With distance items the rows carry the distance slot, which the items
  // read under a name no statement can write; each keeps its output name.
  std::vector<sql::ColumnDef> slot_columns;
  std::vector<sql::SelectItem> slot_items;
  if (distance.any) {
    slot_columns = table.columns;
    sql::ColumnDef slot;
    slot.name = kDistanceSlotName;
    slot.data_type.tag = sql::ValueTag::Real;
    slot.position = static_cast<std::uint16_t>(table.columns.size());
    slot_columns.push_back(std::move(slot));
    for (std::size_t i = 0; i < select.columns.size(); ++i) {
      const sql::SelectItem& item = select.columns[i];
      if (!distance.items[i]) {
        slot_items.push_back(item);
        continue;
      }
      slot_items.push_back(sql::SelectItem::of(sql::make_column(std::string(kDistanceSlotName)),
                                               item.alias ? *item.alias : sql::expr_to_sql(**item.expr)));
    }
  }
  auto project = [&](std::vector<plan::Row> rows) -> Result<QueryResult, SqlError> {
    if (!distance.any)
      return project_owned_rows(table.columns, select.columns, std::move(rows), params, token, test.scope.get());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i % 256 == 0) VIDU_TRY(sql::poll_token(token));
      plan::Row& row = rows[i];
      if (row.back().is(sql::ValueTag::Integer)) {  // OrderDistance::pending()
        row.back() = VIDU_TRY(eval::eval_in_row(distance.order, *test.scope, row, params, token));
      }
    }
    if (plan.sink) {
      plan.sink->take(table, std::move(rows));
      return project_owned_rows(slot_columns, slot_items, {}, params, token);
    }
    return project_owned_rows(slot_columns, slot_items, std::move(rows), params, token);
  };

  for (int attempt = 0; attempt < 2; ++attempt) {
    const bool guard = attempt == 0;
    if (!guard) {
      auto lock = registry.lock();
      registry.remove(key);
    }
    std::shared_ptr<const AnnCacheEntry> entry;
    if (!snapshot.has_overlay())
      entry = VIDU_TRY(ann_cache_take(registry, key, table.name, config, catalog::CommitCounter{snapshot.generation()}));
    if (!entry) entry = VIDU_TRY(load_ann_segment(snapshot, registry, key, table, decl));
    if (!entry) return project({});
    VIDU_TRY(sql::poll_token(token));
    const vector::AnnIndex& index = *entry->index;
    const std::uint64_t n = index.len();
    const std::uint64_t n1 = std::max<std::uint64_t>(n, 1);

    std::vector<AnnCandidate> candidates;
    std::vector<zoziz::FilterConstraint> constraints;
    if (index_constraints(plan, *entry, constraints)) {
      const std::uint64_t beam = index.index().params.beam_width;
      for (std::uint64_t target = want;;) {
        VIDU_TRY(sql::poll_token(token));
        const std::uint64_t k = std::min(target, n1);
        const std::uint64_t ef = std::max(saturating_mul(4, k), beam);
        auto hits = plan.exact ? index.search_exact(plan.query, k, constraints)
                               : index.search(plan.query, k, ef, constraints);
        if (!hits.ok()) return Err{SqlError::invalid_value(fmt::format("ANN search failed: {}", hits.error().display()))};
        VIDU_TRY(sql::poll_token(token));
        candidates = VIDU_TRY(read_hits(*hits, want, snapshot, table, test, distance));
        if (target < n1 && candidates.size() < want && hits->size() == k) {
          target = saturating_mul(2, k);
          continue;
        }
        break;
      }
    }
    Tail tail = VIDU_TRY(scan_tail(plan, entry->max_covered_key, guard, n, snapshot, table, test, distance));
    if (tail.too_large) continue;
    candidates.insert(candidates.end(), std::make_move_iterator(tail.rows.begin()),
                      std::make_move_iterator(tail.rows.end()));
    candidates = VIDU_TRY(sort::sort_ann_candidates(std::move(candidates), token));
    std::vector<plan::Row> rows;
    const std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(plan.offset, candidates.size()));
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(plan.limit, candidates.size() - skip));
    rows.reserve(take);
    for (std::size_t i = skip; i < skip + take; ++i) {
      if ((i - skip) % 256 == 0) VIDU_TRY(sql::poll_token(token));
      rows.push_back(std::move(candidates[i].row_values));
    }
    return project(std::move(rows));
  }
  panic("the second ANN attempt scans the tail without the guard");
}

}  // namespace viduvurar::exec
