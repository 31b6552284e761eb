// Plaintext recall: the one SQL statement that gathers a plaintext region's
// semantic candidates, and the decoding of its rows.
//
// Candidate statement (the recall pool, and the similarity web's neighbour
// query which differs as noted):
//
//   SELECT id, kind, CAST(payload AS TEXT), text_content, score, confidence,
//          created_at, expires_at, embedding {op} $1, 0.0, immutable
//   FROM {table} WHERE {conditions}
//   ORDER BY embedding {op} $1 [, id] LIMIT {n}
//
// {op} is the metric's distance operator ("<=>" cosine, "<->" l2, "<#>"
// inner). Parameters: $1 the query vector, $2 the region id, one TEXT per
// kind, the payload filter's compact JSON (recall only), the wall clock as a
// TIMESTAMP. Conditions in order, joined by " AND ": "region_id = $2";
// "kind IN (...)" with kinds; "payload @> CAST($n AS JSONB)" with a filter;
// the expiry test; unless superseded atoms are included, the exclusion of
// every atom that a live atom of the region supersedes. The neighbour query
// orders by distance then id and has no payload filter.
//
// Row (11 values): id, kind, payload text, text, score, confidence,
// created_at, expires_at, distance, keyword (the query's 0.0), immutable.
//
// Where the vector index answers the pool statement, its top-k hands the
// rows it keeps to the decoding before any projection (exec::AnnRowSink):
// the stored values are read where they lie (the payload's JSONB decoded
// to the document its CAST renders, the keyword the constant 0.0), in the
// answer's order, with the same conversions and errors as the projected
// row. Any other route's rows are the projected ones.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "memory/error.hpp"
#include "memory/frame.hpp"
#include "memory/metric.hpp"
#include "memory/recall_candidate.hpp"
#include "memory/recall_query.hpp"
#include "sql/exec/plan_options.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::memory {

// The SQL distance operator of a metric.
std::string_view distance_operator(Metric metric) noexcept;

struct CandidateStatement {
  std::string sql;
  std::vector<sql::Value> params;
  exec::PlanOptions plan_options;  // the defaults unless the caller asks for more
};

// The recall pool statement of `query` over `table`.
CandidateStatement plain_candidate_statement(std::string_view table, Metric metric, std::int64_t region_id,
                                             const RecallQuery& query, std::span<const float> vector,
                                             std::uint64_t pool, std::int64_t now);
// The similarity web's neighbour statement: kinds, k and the superseded
// switch of `query`; ordered by distance then id.
CandidateStatement plain_neighbour_statement(std::string_view table, Metric metric, std::int64_t region_id,
                                             const RecallQuery& query, std::span<const float> vector,
                                             std::int64_t now);

// How a candidate row's text and payload are taken: decoded into the
// candidate, or kept as the row's cells for `settle_candidate` (see
// recall_candidate.hpp, "Stored cells"). Cells are kept only while no
// row-decoding read budget is in force: the budget's charge is the decoded
// payload's size, so under one the row is decoded as with `Decoded`.
enum class CandidateContents : bool { Decoded, Stored };

// Runs the statement on the connection and decodes its rows in order,
// testing the token before each.
Result<RecallCandidates, MemError> run_candidate_statement(Connection& c, const CandidateStatement& statement,
                                                           const CancelTokenRef& token,
                                                           CandidateContents contents = CandidateContents::Decoded);

// NULL absent, else as expect_f32.
Result<std::optional<float>, MemError> expect_optional_f32(const sql::Value& v);

// One candidate row decoded into `c`, a fresh candidate, and charged to the
// row-decoding budget ("unexpected recall row shape" below eleven values;
// conversions in the order id, kind, score, confidence, created_at,
// expires_at, distance, keyword, immutable, payload, text). On failure `c`
// holds what was decoded before the failing column. With `Stored`, the text
// and payload cells are moved out of the row instead (their conversions
// wait for `settle_candidate`; a text cell of another type fails at once,
// after the payload's conversion).
Result<void, MemError> decode_recall_row_into(std::span<sql::Value> row, RecallCandidate& c,
                                              CandidateContents contents = CandidateContents::Decoded);

// Decodes a candidate's stored cells into its text and payload (the
// payload's conversion, then the text's), zeroing the cells; a candidate
// without stored cells is left as it is. On failure the cells stay.
Result<void, MemError> settle_candidate(RecallCandidate& c);

// `fuse_candidates` over candidates that may hold stored cells: only the k
// kept are settled, in hit order; the first that fails fails the call.
Result<std::vector<AtomHit>, MemError> fuse_stored_candidates(RecallCandidates candidates,
                                                              const FusionWeights& weights, std::int64_t anchor,
                                                              std::uint64_t k);

}  // namespace viduvurar::memory
