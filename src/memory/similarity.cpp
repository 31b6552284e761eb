// The similar_to web: policies, the source atom's vector, the candidate rule
// and the reweave (see similarity.hpp).
#include "memory/similarity.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_set>

#include "common/secret.hpp"
#include "memory/engine.hpp"
#include "memory/sealed_scan.hpp"
#include "memory/writes.hpp"
#include "sql/json/parse.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::memory {

// Expects the columns source id, neighbour count, distance ceiling and kinds as JSON text. Wrong
// types, a negative count or a kinds value that is not an array of strings give an error, never a
// partly filled policy.
Result<SimilarityPolicy, MemError> decode_similarity_policy(std::span<const sql::Value> row) {
  if (row.size() < 4) return Err{MemError::message("unexpected similarity policy row shape")};
  SimilarityPolicy policy;
  const std::int64_t neighbors = VIDU_TRY(expect_integer(row[1]));
  // Checked before the cast, which would turn -1 into a huge limit.
  if (neighbors < 0) return Err{MemError::message("stored similarity neighbor count is out of range")};
  policy.neighbors = static_cast<std::uint64_t>(neighbors);
  policy.max_distance = VIDU_TRY(expect_f32(row[2]));
  const std::string kinds_text = VIDU_TRY(expect_text(row[3]));
  auto parsed = sql::parse_json(kinds_text);
  if (!parsed.ok()) {
    return Err{MemError::msg("stored similarity kind filter is invalid: {}", parsed.error().message())};
  }
  if (parsed->kind() != sql::JsonKind::Array) {
    return Err{MemError::message("stored similarity kind filter is invalid: expected a JSON array of strings")};
  }
  for (const sql::JsonValue& item : parsed->items()) {
    if (item.kind() != sql::JsonKind::String) {
      return Err{MemError::message("stored similarity kind filter is invalid: expected a JSON array of strings")};
    }
    policy.kinds.push_back(item.text());
  }
  std::stable_sort(policy.kinds.begin(), policy.kinds.end());
  // unique drops only adjacent repeats, so it relies on the sort above: b, a, b becomes a, b.
  policy.kinds.erase(std::unique(policy.kinds.begin(), policy.kinds.end()), policy.kinds.end());
  policy.src_id = VIDU_TRY(expect_integer(row[0]));
  return policy;
}

// Writes the JSON array of strings that decode_similarity_policy reads back; an empty list still
// gives an array, which that check requires.
std::string render_policy_kinds(std::span<const std::string> kinds) {
  sql::JsonValue array = sql::JsonValue::array();
  for (const std::string& k : kinds) array.push(sql::JsonValue::string(k));
  std::string out;
  sql::write_json_value(array, out);
  return out;
}

// Plain regions give the embedding column directly, encrypted ones need the atom's key to open the
// sealed blob. A missing, expired or foreign-region atom and one with an unusable key all give the
// same not-live error.
Result<AtomVectorStats, MemError> read_atom_vector(storage::Database& db, Connection& c, std::string_view name,
                                                   const AttachedRegion& region, std::int64_t atom_id) {
  const sql::Value params[] = {sql::Value::integer(atom_id), sql::Value::integer(region.region_id),
                               sql::Value::timestamp(now_micros())};
  // Both queries share this text and the params array, so placeholder numbers and array order must
  // change together.
  const std::string where = "WHERE id = $1 AND region_id = $2 AND (expires_at IS NULL OR expires_at > $3)";
  AtomVectorStats stats;
  const auto stats_of = [&](const sql::Value& count, const sql::Value& created) -> Result<void, MemError> {
    // A negative count is raised to 0; evolved_importance takes log1p of a count, which is not
    // finite at -1 or below.
    stats.access_count = std::max<std::int64_t>(VIDU_TRY(expect_integer(count)), 0);
    stats.created_at = VIDU_TRY(expect_timestamp(created));
    return {};
  };
  if (!region.encrypted()) {
    const QueryResult rows = VIDU_TRY(
        query(c, fmt::format("SELECT embedding, access_count, created_at FROM {} {}", region.table(), where), params));
    if (rows.rows.empty()) return Err{MemError::atom_not_live(atom_id, std::string(name))};
    const std::vector<sql::Value>& row = rows.rows[0];
    if (row.at(0).tag() != sql::ValueTag::Vector) {
      return Err{MemError::msg("atom embedding not a vector: {}", sql::debug_string(row.at(0)))};
    }
    const std::span<const float> v = row.at(0).as_vector();
    stats.vector.assign(v.begin(), v.end());
    VIDU_TRY(stats_of(row.at(1), row.at(2)));
    return stats;
  }
  const QueryResult rows = VIDU_TRY(query(
      c, fmt::format("SELECT sealed, access_count, created_at, key_slot, key_gen FROM {} {}", region.table(), where),
      params));
  if (rows.rows.empty()) return Err{MemError::atom_not_live(atom_id, std::string(name))};
  const std::vector<sql::Value>& row = rows.rows[0];
  const KeyEntry key = VIDU_TRY(load_atom_key(db, atom_id, row.at(3), row.at(4)));
  if (!key.usable) return Err{MemError::atom_not_live(atom_id, std::string(name))};
  const std::span<const std::uint8_t> blob = VIDU_TRY(expect_blob(row.at(0)));
  const WipedFloatVector opened =
      VIDU_TRY(open_sealed_vector(*region.content_key->atom_wrap_key, key.wrapped, atom_id, blob));
  stats.vector.assign(opened.begin(), opened.end());
  // Not a VIDU_TRY, because the opened vector has already been copied into stats and must be
  // zeroed before the error goes out.
  auto counted = stats_of(row.at(1), row.at(2));
  if (!counted.ok()) {
    secure_zero(stats.vector.data(), stats.vector.size() * sizeof(float));
    return Err{std::move(counted).error()};
  }
  return stats;
}

// Maps distance 0 to 1, distance 1 to 0.5 and distance 3 to 0.25. Negative distances, as a negated
// inner product can give, count as 0, and so does NaN because the comparison is false.
float similarity_weight(float distance) noexcept {
  const float d = distance > 0.0f ? distance : 0.0f;
  return 1.0f / (d + 1.0f);
}

// Takes qualifying hits in the order given, so the caller should pass them nearest first. With 2
// neighbours, a ceiling of 0.5 and distances 0.2, 0.7 and 0.4, it keeps 0.2 and 0.4. Skipped hits
// do not use up the limit.
std::vector<SimilarityCandidate> take_similarity_candidates(std::vector<AtomHit> hits,
                                                            const SimilarityPolicy& policy) {
  std::vector<SimilarityCandidate> out;
  for (AtomHit& hit : hits) {
    if (out.size() >= policy.neighbors) break;
    if (hit.id == policy.src_id || !hit.distance) continue;
    // Written as a negated test so that a NaN on either side rejects the hit.
    if (!(*hit.distance <= policy.max_distance)) continue;
    out.push_back(SimilarityCandidate{hit.id, similarity_weight(*hit.distance), std::nullopt});
  }
  return out;  // the hits wipe themselves
}

// Multiplies ln(1 + accesses) + 1 by an exponential decay over age. Both times are in
// microseconds. An atom with no accesses and age 0 scores exactly 1.
float evolved_importance(std::int64_t access_count, std::int64_t created_at, std::int64_t now) noexcept {
  std::int64_t age = 0;
  if (__builtin_sub_overflow(now, created_at, &age)) {
    // Overflow with a negative created_at means the true age is too large, so it becomes the
    // maximum; otherwise the difference is far below zero and the clamp below makes it 0.
    age = created_at < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  if (age < 0) age = 0;
  const float a = static_cast<float>(age);
  // Converts microseconds to seconds, then to days. At 30 days the two 30s cancel and x is about
  // kNegLn2. The steps run in float from left to right, and regrouping them could change the last
  // bits.
  const float x = ((a / 1000000.0f) / 86400.0f) * kNegLn2 / 30.0f;
  const float decay = std::exp(x);  // expf: the float overload
  const float c = static_cast<float>(access_count);
  return (std::log1p(c) + 1.0f) * decay;
}

bool valid_distance_ceiling(float max_distance) noexcept {
  // NaN and infinities are refused as well as negatives; a ceiling of 0 is allowed and admits only
  // distances of 0 or less.
  return std::isfinite(max_distance) && !(max_distance < 0.0f);
}

Result<void, MemError> upsert_similar_edge(Connection& c, std::int64_t src, std::int64_t dst,
                                           const std::optional<sql::JsonValue>& evidence, float weight) {
  if (!std::isfinite(weight)) return Err{MemError::message("edge weight must be finite")};
  if (src == dst) return Err{MemError::link_cycle(src, src)};
  return upsert_edge(c, src, dst, EdgeKind::SimilarTo, evidence, weight);
}

// Replaces the source's automatically made similar_to edges with the candidates.
// memory_similarity_edges records which edges came from here, so edges made otherwise survive. All
// candidates are checked before the first delete. No transaction is begun or committed here, so
// undoing partial work after a late error or cancel is up to the caller.
Result<ReweaveCounts, MemError> reweave_similar_edges(MemoryEngine& engine, Connection& c, std::string_view name,
                                                      const AttachedRegion& region, std::int64_t src_id,
                                                      std::span<const SimilarityCandidate> candidates,
                                                      const CancelTokenRef& token, bool allow_reembed_repair) {
  // The map holds pointers into the caller's span, which must stay alive. It also fixes the
  // writing order by destination id.
  std::map<std::int64_t, const SimilarityCandidate*> by_dst;
  for (const SimilarityCandidate& candidate : candidates) {
    VIDU_TRY(check_cancel(token));
    if (!std::isfinite(candidate.weight)) return Err{MemError::message("edge weight must be finite")};
    if (candidate.dst_id == src_id) return Err{MemError::link_cycle(src_id, src_id)};
    if (!by_dst.emplace(candidate.dst_id, &candidate).second) {
      return Err{MemError::msg("duplicate destination atom {}", candidate.dst_id)};
    }
  }
  std::vector<std::int64_t> ids;
  ids.reserve(by_dst.size() + 1);
  for (const auto& [dst, candidate] : by_dst) ids.push_back(dst);
  // The source must be live too, so it joins the destinations in the liveness check.
  ids.push_back(src_id);
  ids = sorted_unique_ids(ids);

  VIDU_TRY(check_cancel(token));
  VIDU_TRY(engine.validate_region(c, region, name, allow_reembed_repair));
  VIDU_TRY(require_live_atoms(*engine.database(), c, region, name, ids));

  const sql::Value src_param[] = {sql::Value::integer(src_id)};
  // The old markers have to be read before they are deleted below, or nothing could be counted as
  // cleared.
  const QueryResult marked =
      VIDU_TRY(query(c, "SELECT dst_id FROM memory_similarity_edges WHERE src_id = $1", src_param));
  ReweaveCounts counts;
  for (const std::vector<sql::Value>& row : marked.rows) {
    VIDU_TRY(check_cancel(token));
    const std::int64_t dst = VIDU_TRY(expect_integer(row.at(0)));
    // Counts only links that are not coming back: with old targets 2 and 3 and candidates 3 and 4,
    // cleared is 1 and rewoven can reach 2.
    if (!by_dst.contains(dst)) ++counts.cleared;
  }
  // The edges go before the markers, because this subquery finds them through the marker table.
  VIDU_TRY(execute(c,
                   "DELETE FROM memory_edges WHERE src_id = $1 AND kind = 'similar_to' AND dst_id IN "
                   "(SELECT dst_id FROM memory_similarity_edges WHERE src_id = $1)",
                   src_param));
  VIDU_TRY(execute(c, "DELETE FROM memory_similarity_edges WHERE src_id = $1", src_param));

  for (const auto& [dst, candidate] : by_dst) {
    VIDU_TRY(check_cancel(token));
    const sql::Value pair[] = {sql::Value::integer(src_id), sql::Value::integer(dst)};
    const QueryResult explicit_edge = VIDU_TRY(query(
        c, "SELECT 1 FROM memory_edges WHERE src_id = $1 AND dst_id = $2 AND kind = 'similar_to' LIMIT 1", pair));
    // Marked edges are gone by now, so an edge still present was made elsewhere. It keeps its
    // weight and evidence and gets no marker, so the next reweave will not delete it.
    if (!explicit_edge.rows.empty()) continue;
    VIDU_TRY(upsert_similar_edge(c, src_id, dst, candidate->evidence, candidate->weight));
    // Without this marker the new edge would look like an explicit one, and later reweaves would
    // neither clear nor refresh it.
    VIDU_TRY(execute(c, "INSERT INTO memory_similarity_edges (src_id, dst_id) VALUES ($1, $2)", pair));
    ++counts.rewoven;
  }
  VIDU_TRY(check_cancel(token));
  return counts;
}

}  // namespace viduvurar::memory
