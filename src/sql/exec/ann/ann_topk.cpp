#include "sql/exec/ann/ann_topk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "common/panic.hpp"
#include "sql/encoding/key.hpp"
#include "sql/eval/column_binding.hpp"
#include "sql/eval/evaluator.hpp"
#include "sql/exec/ann/ann_cache.hpp"
#include "sql/exec/ann/ann_record.hpp"
#include "sql/exec/projection.hpp"
#include "sql/exec/scan/scan_keys.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/sort/search_orders.hpp"
#include "vector/ann/filter.hpp"
#include "sql/interruptible_sort.hpp"

namespace viduvurar::exec {
namespace {

using sql::SqlError;
using sort::AnnCandidate;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// What one call reads per row: the full row, the residual bound to it.
struct RowTest {
  std::shared_ptr<const eval::ColumnScope> scope;
  plan::RowDecoder decoder;
  std::optional<sql::Expr> residual;
  const CancelToken* token;

  Result<bool, SqlError> passes(const plan::Row& row) const {
    if (!residual) return true;
    return filter_passes(VIDU_TRY(eval::eval_in_row(*residual, *scope, row, token)));
  }
};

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
// order the search gave them, decoded and tested in that order. When the
// loop reads every hit (no more hits than `want`: the first search of a
// query), their rows are fetched first in key order (neighbouring hits share
// leaves, so each leaf is loaded once instead of once per hit); otherwise
// each row is read when its hit is reached, so the loop reads no row past
// the one that completes `want`. The key-order reads load the leaves of a
// branch in batches.
Result<std::vector<AnnCandidate>, SqlError> read_hits(const std::vector<vector::AnnHit>& hits, std::uint64_t want,
                                                      storage::ReadTxn& snapshot, const sql::TableSchema& table,
                                                      const RowTest& test) {
  std::vector<std::int64_t> ids;
  ids.reserve(hits.size());
  for (const vector::AnnHit& hit : hits) ids.push_back(static_cast<std::int64_t>(hit.row_id));
  std::vector<sql::ByteBuffer> keys(hits.size());
  for (std::size_t i = 0; i < hits.size(); ++i) sql::encode_key_int(sql::KeyTag::Integer, ids[i], keys[i]);
  // records[i]: the stored record of hits[i], none when the row is gone.
  std::vector<std::optional<std::vector<std::uint8_t>>> records(hits.size());
  const bool prefetch = hits.size() <= want;
  if (prefetch) {
    std::vector<std::size_t> by_key(hits.size());
    for (std::size_t i = 0; i < by_key.size(); ++i) by_key[i] = i;
    std::sort(by_key.begin(), by_key.end(), [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
    std::size_t at = 0;
    std::vector<std::uint8_t> buffer;
    VIDU_TRY(snapshot.get_each_ahead<SqlError>(
        table.name, by_key.size(),
        [&](std::size_t i) {
          at = by_key[i];
          return ByteView(keys[at].data(), keys[at].size());
        },
        [&](std::size_t i) { return ByteView(keys[by_key[i]].data(), keys[by_key[i]].size()); }, buffer, [&](ByteView, ByteView record) -> storage::ScanStep {
          records[at].emplace(record.begin(), record.end());
          return storage::ScanStep::Continue;
        }));
  }
  std::vector<AnnCandidate> out;
  for (std::size_t i = 0; i < hits.size() && out.size() < want; ++i) {
    if (i % 256 == 0) VIDU_TRY(sql::poll_token(test.token));
    const sql::ByteBuffer& key = keys[i];
    if (!prefetch) {
      auto got = snapshot.get(table.name, ByteView(key.data(), key.size()));
      if (!got.ok()) return Err{SqlError(std::move(got).error())};
      records[i] = std::move(*got);
    }
    if (!records[i]) continue;
    const std::vector<std::uint8_t> record = std::move(*records[i]);
    records[i].reset();
    plan::Row row = VIDU_TRY(plan::decode_row_with_plan(test.decoder, ByteView(key.data(), key.size()),
                                                       ByteView(record.data(), record.size()), test.token));
    if (!VIDU_TRY(test.passes(row))) continue;
    out.push_back(AnnCandidate{static_cast<double>(hits[i].distance), ids[i], std::move(row)});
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
                                 storage::ReadTxn& snapshot, const sql::TableSchema& table, const RowTest& test) {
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
        plan::Row row = VIDU_TRY(plan::decode_row_with_plan(test.decoder, key, record, test.token));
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
        tail.rows.push_back(AnnCandidate{*d, id, std::move(row)});
        return storage::ScanStep::Continue;
      }));
  if (!tail.too_large) VIDU_TRY(sql::poll_token(test.token));
  return tail;
}

}  // namespace

Result<QueryResult, SqlError> run_ann_topk(const AnnTopkPlan& plan, storage::ReadTxn& snapshot,
                                           catalog::StateRegistry& registry, const sql::SelectStmt& select,
                                           const sql::TableSchema& table) {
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
  test.decoder = plan::build_full_decoder(table, test.scope);
  if (plan.residual) test.residual = eval::bind_column_positions(*plan.residual, *test.scope);
  test.token = token;
  auto project = [&](std::vector<plan::Row> rows) -> Result<QueryResult, SqlError> {
    return project_rows(table.columns, select.columns, rows, token, test.scope.get());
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
        auto hits = index.search(plan.query, k, ef, constraints);
        if (!hits.ok()) return Err{SqlError::invalid_value(fmt::format("ANN search failed: {}", hits.error().display()))};
        VIDU_TRY(sql::poll_token(token));
        candidates = VIDU_TRY(read_hits(*hits, want, snapshot, table, test));
        if (target < n1 && candidates.size() < want && hits->size() == k) {
          target = saturating_mul(2, k);
          continue;
        }
        break;
      }
    }
    Tail tail = VIDU_TRY(scan_tail(plan, entry->max_covered_key, guard, n, snapshot, table, test));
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
