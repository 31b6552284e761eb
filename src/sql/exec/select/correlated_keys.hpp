// Key indexes over the rows of a decorrelated subquery, and their probes.
//
// A subquery run once for all outer rows is held as a row list; a KeyIndex
// over it answers, for one outer key tuple, whether some row has that key
// and which rows do. The hashing is the join's (exec/join key_hash and
// key_index: a row whose key holds a NULL is never indexed, INTEGER 1 and
// REAL 1.0 hash alike, TEXT under the column's collation); every candidate
// the hash proposes is then confirmed column by column with the evaluator's
// "=" under the key column's collation, so a NULL on either side never
// matches and 'a' matches 'A' only under NOCASE.
//
// The index refers to rows by their position in the list it was built from;
// the owner keeps the list and passes it to every probe. Probes test the
// token every 256 candidates (the build every 256 rows).
#pragma once

#include <span>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/join/key_index.hpp"
#include "sql/interruptible_sort.hpp"
#include "sql/plan/decode_plans.hpp"

namespace viduvurar::exec {

using plan::Row;

// Keeps the rows for which `decide` (row -> Result<bool>) answers true, in
// order; the token is tested before every 256th row and after the last.
template <class Decide>
Result<void, sql::SqlError> keep_rows(std::vector<Row>& rows, const CancelToken* cancel, Decide&& decide) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % 256 == 0) VIDU_TRY(sql::poll_token(cancel));
    if (!VIDU_TRY(decide(rows[i]))) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.resize(kept);
  return sql::poll_token(cancel);
}

// One key column: its position in the indexed rows and its collation.
struct KeyColumn {
  std::uint32_t position = 0;
  sql::Collation collation = sql::Collation::Binary;
};

struct KeyIndex {
  JoinKeys keys;  // pair i: probe key element i (left) against row position (right)
  JoinHashTable table;
};

// Indexes `rows` (only `subset` when given) by the key columns.
Result<KeyIndex, sql::SqlError> build_key_index(std::span<const Row> rows, std::span<const KeyColumn> columns,
                                                const std::vector<std::uint32_t>* subset, const CancelToken* cancel);

// Copies of the row's values at `positions`, in order.
Row extract_key_values(std::span<const sql::Value> row, std::span<const std::uint32_t> positions);

// Whether some indexed row has the key.
Result<bool, sql::SqlError> key_index_contains(const KeyIndex& index, std::span<const Row> rows,
                                               std::span<const sql::Value> key, const CancelToken* cancel);

// The positions of the indexed rows with the key, ascending.
Result<std::vector<std::uint32_t>, sql::SqlError> find_matching_rows(const KeyIndex& index,
                                                                     std::span<const Row> rows,
                                                                     std::span<const sql::Value> key,
                                                                     const CancelToken* cancel);

}  // namespace viduvurar::exec
