#include "memory/plaintext.hpp"

#include <fmt/format.h>

#include <array>

#include "memory/atom_rows.hpp"
#include "memory/frame.hpp"
#include "memory/fusion.hpp"
#include "memory/read_limits.hpp"
#include "memory/writes.hpp"
#include "sql/exec/ann_row_sink.hpp"

namespace viduvurar::memory {

namespace {

// Everything of the two statements but the payload filter and the order.
CandidateStatement candidate_statement(std::string_view table, Metric metric, std::int64_t region_id,
                                       const RecallQuery& query, std::span<const float> vector, std::int64_t now,
                                       bool with_filter, std::string_view order_tail, std::uint64_t limit) {
  CandidateStatement out;
  out.params.reserve(4 + query.kinds.size());
  out.params.push_back(sql::Value::vector(vector));
  out.params.push_back(sql::Value::integer(region_id));
  std::string conditions = "region_id = $2";
  if (!query.kinds.empty()) {
    std::string list;
    for (const std::string& kind : query.kinds) {
      out.params.push_back(sql::Value::text(kind));
      if (!list.empty()) list += ", ";
      list += fmt::format("${}", out.params.size());
    }
    conditions += fmt::format(" AND kind IN ({})", list);
  }
  if (with_filter && query.payload_filter) {
    out.params.push_back(sql::Value::text(render_payload(*query.payload_filter)));
    conditions += fmt::format(" AND payload @> CAST(${} AS JSONB)", out.params.size());
  }
  out.params.push_back(sql::Value::timestamp(now));
  const std::size_t p = out.params.size();
  conditions += fmt::format(" AND (expires_at IS NULL OR expires_at > ${})", p);
  if (!query.include_superseded) {
    conditions += fmt::format(
        " AND id NOT IN (SELECT e.dst_id FROM memory_edges e JOIN {0} src ON src.id = e.src_id JOIN {0} dst ON "
        "dst.id = e.dst_id WHERE e.kind = 'supersedes' AND src.region_id = $2 AND dst.region_id = $2 AND "
        "(src.expires_at IS NULL OR src.expires_at > ${1}) AND (dst.expires_at IS NULL OR dst.expires_at > ${1}))",
        table, p);
  }
  const std::string_view op = distance_operator(metric);
  out.sql = fmt::format(
      "SELECT id, kind, CAST(payload AS TEXT), text_content, score, confidence, created_at, expires_at, embedding {0} "
      "$1, 0.0, immutable FROM {1} WHERE {2} ORDER BY embedding {0} $1{3} LIMIT {4}",
      op, table, conditions, order_tail, limit);
  return out;
}

}  // namespace

std::string_view distance_operator(Metric metric) noexcept {
  switch (metric) {
    case Metric::Cosine: return "<=>";
    case Metric::L2: return "<->";
    case Metric::Inner: return "<#>";
  }
  return "<=>";
}

CandidateStatement plain_candidate_statement(std::string_view table, Metric metric, std::int64_t region_id,
                                             const RecallQuery& query, std::span<const float> vector,
                                             std::uint64_t pool, std::int64_t now) {
  return candidate_statement(table, metric, region_id, query, vector, now, true, "", clamp_count(pool));
}

CandidateStatement plain_neighbour_statement(std::string_view table, Metric metric, std::int64_t region_id,
                                             const RecallQuery& query, std::span<const float> vector,
                                             std::int64_t now) {
  return candidate_statement(table, metric, region_id, query, vector, now, false, ", id", clamp_count(query.k));
}

Result<std::optional<float>, MemError> expect_optional_f32(const sql::Value& v) {
  if (v.is_null()) return std::optional<float>{};
  return std::optional<float>(VIDU_TRY(expect_f32(v)));
}

namespace {

// The eleven values of a candidate row, in the statement's column order.
using RecallCells = std::array<sql::Value*, 11>;

Result<void, MemError> decode_recall_cells(const RecallCells& row, RecallCandidate& c, CandidateContents contents) {
  c.id = VIDU_TRY(expect_integer(*row[0]));
  c.kind = VIDU_TRY(expect_text(*row[1]));
  c.importance = VIDU_TRY(expect_f32(*row[4]));
  c.confidence = VIDU_TRY(expect_f32(*row[5]));
  c.created_at = VIDU_TRY(expect_timestamp(*row[6]));
  c.expires_at = VIDU_TRY(expect_nullable_timestamp(*row[7]));
  c.distance = VIDU_TRY(expect_optional_f32(*row[8]));
  c.keyword = VIDU_TRY(expect_f32(*row[9]));
  c.immutable = VIDU_TRY(expect_flag(*row[10]));
  // Kept as stored only where nothing is charged for the row: a read budget
  // is charged the decoded payload's size, so under one the row is decoded.
  if (contents == CandidateContents::Stored && !current_read_budget(BudgetStack::RowDecoding)) {
    if (!row[3]->is(sql::ValueTag::Text) && !row[3]->is_null()) {
      // The text's error, unless the payload, converted first, fails too.
      VIDU_TRY(decode_stored_payload(*row[2]));
      VIDU_TRY(expect_optional_text(*row[3]));
    }
    row[2]->to_owned();
    c.stored = RecallCandidate::StoredCells{std::move(*row[3]), std::move(*row[2])};
    return {};
  }
  c.payload = VIDU_TRY(decode_stored_payload(*row[2]));
  // The text goes straight into the candidate's zeroing buffer, without a
  // plain copy in between.
  if (row[3]->is(sql::ValueTag::Text)) {
    c.text.assign(row[3]->as_text());
  } else {
    VIDU_TRY(expect_optional_text(*row[3]));  // NULL: no text; another type: its error
  }
  VIDU_TRY(charge_atom(BudgetStack::RowDecoding, c.kind.size(), c.text.size(), c.payload));
  return {};
}

// The candidate statement's rows as the ANN top-k kept them, before their
// projection: each row is the shape table's columns, then the distance. The
// select list's values are read where they lie; the keyword column is the
// statement's constant 0.0, and the stored payload (JSONB) decodes to the
// document its CAST to TEXT renders.
class StoredCandidateRows final : public exec::AnnRowSink {
 public:
  void take(const sql::TableSchema& table, std::vector<std::vector<sql::Value>> rows) override {
    constexpr std::string_view kNames[] = {"id",         "kind",       "payload",    "text_content",
                                           "score",      "confidence", "created_at", "expires_at"};
    for (std::size_t i = 0; i < 8; ++i) at_[i] = position_of(table, kNames[i]);
    at_[8] = table.columns.size();  // the distance, past the table's columns
    at_[10] = position_of(table, "immutable");
    rows_ = std::move(rows);
    taken_ = true;
  }

  bool taken() const noexcept { return taken_; }

  Result<RecallCandidates, MemError> decode(const CancelTokenRef& token, CandidateContents contents) {
    for (std::size_t i = 0; i < at_.size(); ++i) {
      if (i != 9 && at_[i] == kMissing) return Err{MemError::message("unexpected recall row shape")};
    }
    sql::Value keyword = sql::Value::real(0.0);
    RecallCandidates candidates;
    candidates.reserve(rows_.size());
    for (std::vector<sql::Value>& row : rows_) {
      VIDU_TRY(check_cancel(token));
      if (row.size() <= at_[8]) return Err{MemError::message("unexpected recall row shape")};
      RecallCells cells;
      for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = i == 9 ? &keyword : &row[at_[i]];
      VIDU_TRY(decode_recall_cells(cells, candidates.emplace_back(), contents));
      std::vector<sql::Value>().swap(row);
    }
    return candidates;
  }

 private:
  static constexpr std::size_t kMissing = static_cast<std::size_t>(-1);

  static std::size_t position_of(const sql::TableSchema& table, std::string_view name) {
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      if (table.columns[i].name == name) return i;
    }
    return kMissing;
  }

  std::array<std::size_t, 11> at_{};
  std::vector<std::vector<sql::Value>> rows_;
  bool taken_ = false;
};

}  // namespace

Result<void, MemError> decode_recall_row_into(std::span<sql::Value> row, RecallCandidate& c,
                                              CandidateContents contents) {
  if (row.size() < 11) return Err{MemError::message("unexpected recall row shape")};
  RecallCells cells;
  for (std::size_t i = 0; i < cells.size(); ++i) cells[i] = &row[i];
  return decode_recall_cells(cells, c, contents);
}

Result<void, MemError> settle_candidate(RecallCandidate& c) {
  if (!c.stored) return {};
  RecallCandidate::StoredCells& cells = *c.stored;
  c.payload = VIDU_TRY(decode_stored_payload(cells.payload));
  if (cells.text.is(sql::ValueTag::Text)) c.text.assign(cells.text.as_text());
  cells.text.zero_unshared_bytes();
  cells.payload.zero_unshared_bytes();
  c.stored.reset();
  return {};
}

Result<std::vector<AtomHit>, MemError> fuse_stored_candidates(RecallCandidates candidates,
                                                              const FusionWeights& weights, std::int64_t anchor,
                                                              std::uint64_t k) {
  const std::vector<FusedPick> picks = fused_selection(candidates, weights, anchor, k);
  std::vector<AtomHit> hits;
  hits.reserve(picks.size());
  for (const FusedPick& pick : picks) {
    RecallCandidate& kept = candidates[pick.index];
    VIDU_TRY(settle_candidate(kept));
    hits.push_back(candidate_to_hit(std::move(kept), pick.score));
  }
  return hits;
}

Result<RecallCandidates, MemError> run_candidate_statement(Connection& c, const CandidateStatement& statement,
                                                           const CancelTokenRef& token, CandidateContents contents) {
  StoredCandidateRows stored;
  exec::PlanOptions options = statement.plan_options;
  options.ann_rows = &stored;
  QueryResult rows = VIDU_TRY(query(c, statement.sql, statement.params, options));
  if (stored.taken()) {
    Result<RecallCandidates, MemError> decoded = stored.decode(token, contents);
    if (decoded.ok()) return decoded;
    // A kept row the direct decoding refuses (a damaged stored value, a
    // cell of another type): the statement runs again through its select
    // list, so the error is the one that route gives (a CAST's SQL error
    // for a payload that is not JSON, say), not this decoding's.
    rows = VIDU_TRY(query(c, statement.sql, statement.params, statement.plan_options));
  }
  RecallCandidates candidates;
  candidates.reserve(rows.rows.size());
  for (std::vector<sql::Value>& row : rows.rows) {
    VIDU_TRY(check_cancel(token));
    // Decoded where it stays: no moved-from candidate to wipe per row. A
    // row that fails leaves its partial candidate to the list, which
    // zeroes it as it goes.
    VIDU_TRY(decode_recall_row_into(row, candidates.emplace_back(), contents));
    // Freed while its values are still in cache, not in a pass of its own.
    std::vector<sql::Value>().swap(row);
  }
  return candidates;
}

}  // namespace viduvurar::memory
