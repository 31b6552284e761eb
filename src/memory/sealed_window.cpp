// Ranking one window of an encrypted region, and reading its sealed rows.
#include <fmt/format.h>

#include <cmath>

#include "memory/fusion.hpp"
#include "memory/sealed_recall.hpp"

namespace viduvurar::memory {

// Orders by distance, nearest first, with entries that have no distance after all the others. For
// (id 5, 0.2), (id 3, none) and (id 9, 0.1) the order is 9, 5, 3. Equal distances compare as 0,
// which leaves their order to the stable sort.
int window_rank_order(const RankedId& a, const RankedId& b) noexcept {
  if (a.distance && b.distance) {
    if (*a.distance < *b.distance) return -1;
    if (*b.distance < *a.distance) return 1;
    return 0;
  }
  if (a.distance) return -1;
  if (b.distance) return 1;
  // Reached only when neither side has a distance; the id then gives a fixed order.
  return a.id < b.id ? -1 : (a.id > b.id ? 1 : 0);
}

// Reads the region's rows in id order, loads their keys in one batch, then opens each row. The
// bound `after` is exclusive. A row whose key is not usable is left out, while a malformed column
// or a failed opening ends the whole load with an error.
Result<std::vector<OpenedSealedRow>, MemError> load_sealed_rows(Connection& c, storage::Database& db,
                                                                const SecretKey32& atom_wrap_key,
                                                                std::string_view table, std::int64_t region_id,
                                                                std::optional<std::int64_t> after,
                                                                const CancelTokenRef& token) {
  std::vector<OpenedSealedRow> out;
  // A region whose table does not exist yields an empty list, not an error.
  if (!c.table_schema(table)) return out;
  // The positions matter: the row.at calls and the 8 and 9 given to load_atom_keys count columns
  // in this order.
  constexpr std::string_view kColumns =
      "id, kind, sealed, score, confidence, created_at, immutable, expires_at, key_slot, key_gen";
  std::vector<sql::Value> params{sql::Value::integer(region_id)};
  std::string sql;
  if (after) {
    params.push_back(sql::Value::integer(*after));
    sql = fmt::format("SELECT {} FROM {} WHERE region_id = $1 AND id > $2 ORDER BY id", kColumns, table);
  } else {
    sql = fmt::format("SELECT {} FROM {} WHERE region_id = $1 ORDER BY id", kColumns, table);
  }
  QueryResult rows = VIDU_TRY(query(c, sql, params));
  // The result is used in step with the rows: keys[i] belongs to rows.rows[i].
  const std::vector<KeyEntry> keys = VIDU_TRY(load_atom_keys(db, rows.rows, 8, 9));
  out.reserve(rows.rows.size());
  for (std::size_t i = 0; i < rows.rows.size(); ++i) {
    const std::vector<sql::Value>& row = rows.rows[i];
    VIDU_TRY(check_cancel(token));
    OpenedSealedRow opened;
    opened.id = VIDU_TRY(expect_integer(row.at(0)));
    if (!keys[i].usable) continue;
    opened.importance = VIDU_TRY(expect_f32(row.at(3)));
    opened.confidence = VIDU_TRY(expect_f32(row.at(4)));
    opened.created_at = VIDU_TRY(expect_timestamp(row.at(5)));
    opened.immutable = VIDU_TRY(expect_flag(row.at(6)));
    opened.expires_at = VIDU_TRY(expect_nullable_timestamp(row.at(7)));
    opened.kind = VIDU_TRY(expect_text(row.at(1)));
    opened.key = VIDU_TRY(decode_atom_key_ref(opened.id, row.at(8), row.at(9)));
    const std::span<const std::uint8_t> blob = VIDU_TRY(expect_blob(row.at(2)));
    // The content is opened last, so a bad plain column fails before any plaintext of that row
    // exists.
    OpenedRow content = VIDU_TRY(open_scanned_row(atom_wrap_key, keys[i].wrapped, opened.id, blob));
    opened.vector = std::move(content.vector);
    opened.text = std::move(content.text);
    opened.payload = std::move(content.payload);
    out.push_back(std::move(opened));
  }
  return out;
}

namespace {

// The exact distance of a tail row to the query, in the region metric;
// absent for a cosine pair with a zero norm.
Result<std::optional<float>, MemError> exact_distance(Metric metric, std::span<const float> q,
                                                      std::span<const float> v) {
  // Only the shared length is compared, which keeps the loops inside both spans.
  const std::size_t n = std::min(q.size(), v.size());
  std::optional<float> d;
  if (metric == Metric::Cosine) {
    double dot = 0.0;
    double qq = 0.0;
    double vv = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      dot += double{q[i]} * double{v[i]};
      qq += double{q[i]} * double{q[i]};
      vv += double{v[i]} * double{v[i]};
    }
    const double denominator = std::sqrt(qq) * std::sqrt(vv);
    // For (1, 0) and (1, 1) this is 1 - 1 / 1.414, about 0.293. A zero norm leaves d empty, and
    // window_rank_order then puts the row last.
    if (denominator != 0.0) d = static_cast<float>(1.0 - dot / denominator);
  } else if (metric == Metric::L2) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double diff = double{q[i]} - double{v[i]};
      sum += diff * diff;
    }
    // The root is taken, so (0, 0) to (3, 4) gives 5, not 25.
    d = static_cast<float>(std::sqrt(sum));
  } else {
    double dot = 0.0;
    for (std::size_t i = 0; i < n; ++i) dot += double{q[i]} * double{v[i]};
    // The product is negated so that smaller still means nearer: a product of 2 becomes -2 and
    // ranks before -1.
    d = -static_cast<float>(dot);
  }
  // A double sum too large for a float ends up infinite here, and a NaN would compare as equal to
  // everything in the ranking.
  if (d && !std::isfinite(*d)) return Err{MemError::message("vector distance is outside the finite f32 range")};
  return d;
}

}  // namespace

// Merges two sources: approximate hits from the index, and rows with ids above the index's
// highest, scored exactly. Both are ranked together and cut to the window.
Result<std::vector<RankedId>, MemError> search_sealed_window(const SealedIndexEntry& entry,
                                                             std::span<const float> query,
                                                             std::span<const std::string> kinds,
                                                             std::uint64_t window, Connection& c,
                                                             storage::Database& db, const AttachedRegion& region,
                                                             std::int64_t max_atom_id, const CancelTokenRef& token) {
  VIDU_TRY(check_cancel(token));
  std::vector<zoziz::FilterConstraint> filter;
  // Needed because an empty filter means no restriction: if none of the wanted kinds is in the
  // index, searching anyway would return rows of other kinds.
  bool searchable = true;
  if (!kinds.empty()) {
    std::vector<std::uint32_t> codes;
    for (const std::string& kind : kinds) {
      VIDU_TRY(check_cancel(token));
      if (entry.kinds.empty()) continue;
      auto it = entry.kinds.find(kind);
      if (it != entry.kinds.end()) codes.push_back(it->second);
    }
    if (codes.empty()) {
      searchable = false;
    } else {
      // Position 0 is where persist_scan_row put the kind code.
      filter = zoziz::Filter::create({zoziz::FilterConstraint{0, std::move(codes)}}).constraints();
    }
  }
  std::vector<RankedId> ranked;
  if (searchable) {
    const std::uint64_t beam = vector::AnnIndex::fixed_build_params(entry.index.metric()).beam_width;
    auto hits = entry.index.search(query, clamp_count(window), sealed_search_breadth(window, beam), filter);
    if (!hits.ok()) return Err{MemError::msg("sealed ANN search failed: {}", hits.error().display())};
    VIDU_TRY(check_cancel(token));
    const bool cosine = region.metric == Metric::Cosine;
    const bool zero_query = cosine && all_zero(query);
    ranked.reserve(hits->size());
    for (const vector::AnnHit& hit : *hits) {
      VIDU_TRY(check_cancel(token));
      RankedId r;
      r.id = static_cast<std::int64_t>(hit.row_id);
      // Cosine distance has no meaning when either vector is zero, so the hit is kept without one,
      // just as exact_distance does for tail rows.
      if (!(cosine && (zero_query || entry.zero_vector_ids.contains(r.id)))) r.distance = hit.distance;
      ranked.push_back(r);
    }
  } else {
    VIDU_TRY(check_cancel(token));
  }
  const std::int64_t indexed = static_cast<std::int64_t>(entry.index.max_row_id());
  // With a highest indexed id of 40 and max_atom_id 43, the load asks for ids above 40, so no
  // indexed row comes back twice. If nothing is newer, the table is not read.
  if (max_atom_id > indexed) {
    const std::int64_t now = now_micros();
    std::vector<OpenedSealedRow> tail = VIDU_TRY(load_sealed_rows(c, db, *region.content_key->atom_wrap_key,
                                                                  region.table(), region.region_id, indexed, token));
    for (OpenedSealedRow& row : tail) {
      VIDU_TRY(check_cancel(token));
      // Tail rows are matched by kind text, since a kind new to the region may have no code in the
      // index.
      bool wanted = kinds.empty();
      for (const std::string& kind : kinds) wanted = wanted || kind == row.kind;
      if (!wanted) continue;
      // A row that expires exactly now already counts as expired.
      if (row.expires_at && !(*row.expires_at > now)) continue;
      RankedId r;
      r.id = row.id;
      r.distance = VIDU_TRY(exact_distance(region.metric, query, row.vector));
      ranked.push_back(r);
    }
  }
  // Index hits were added first, so on equal distances they stay ahead of tail rows.
  stable_sort_three_way(ranked, window_rank_order);
  VIDU_TRY(check_cancel(token));
  // The cut comes after the merge because a near tail row may push out an index hit.
  if (ranked.size() > window) ranked.resize(static_cast<std::size_t>(window));
  return ranked;
}

}  // namespace viduvurar::memory
