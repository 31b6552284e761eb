/*
 * Builds a hash index over a row list from chosen key columns and probes it with a key tuple. Both
 * probes share one template, which gathers hash candidates, confirms each by comparing the key
 * columns, and hands the position to a callback that can stop the search. Positions refer to the
 * list the index was built from, so a probe must receive those same rows in the same order.
 */
#include "sql/exec/select/correlated_keys.hpp"

#include "sql/eval/collation.hpp"

namespace viduvurar::exec {

namespace {

// Calls `match` for every confirmed candidate until it answers false.
template <class Match>
Result<void, sql::SqlError> for_each_match(const KeyIndex& index, std::span<const Row> rows,
                                           std::span<const sql::Value> key, const CancelToken* cancel,
                                           Match&& match) {
  // A NULL in the key can equal nothing, so the probe ends with no match before hashing.
  for (const sql::Value& v : key)
    if (v.is_null()) return {};
  JoinCountdown countdown(cancel);
  VIDU_TRY(countdown.test());
  // Lives outside the branch because `candidates` may view its positions throughout the loop
  // below.
  CandidateList slow;
  std::span<const std::uint32_t> candidates;
  const HashProbe fast = probe_join_hash(index.table, key, index.keys);
  if (fast.needs_conversion) {
    slow = VIDU_TRY(probe_join_keys(index.table, key, index.keys, rows, nullptr, countdown));
    candidates = slow.positions();
  } else {
    candidates = fast.candidates;
  }
  for (std::uint32_t c : candidates) {
    VIDU_TRY(countdown.step());
    const Row& r = rows[c];
    bool all = true;
    for (std::size_t k = 0; k < index.keys.pairs.size() && all; ++k) {
      const JoinKeyPair& p = index.keys.pairs[k];
      const sql::Value eq = VIDU_TRY(eval::compare_with_collation(
          key[p.left], sql::BinOp::Eq, r[p.right], eval::effective_collation(index.keys.collations[k]), cancel));
      // A comparison result that is not a Boolean counts as unequal, and the first unequal column
      // ends the row's check.
      all = eq.is(sql::ValueTag::Boolean) && eq.as_bool();
    }
    if (all && !match(c)) return {};
  }
  return {};
}

}  // namespace

Result<KeyIndex, sql::SqlError> build_key_index(std::span<const Row> rows, std::span<const KeyColumn> columns,
                                                const std::vector<std::uint32_t>* subset, const CancelToken* cancel) {
  KeyIndex index;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // Key columns at row positions 4 and 1 give pairs (0, 4) and (1, 1), so a probe key must list
    // its values in the order of `columns`.
    index.keys.pairs.push_back(JoinKeyPair{static_cast<std::uint32_t>(i), columns[i].position, true});
    index.keys.collations.push_back(columns[i].collation);
  }
  JoinCountdown countdown(cancel);
  VIDU_TRY(countdown.test());
  index.table = VIDU_TRY(prepare_join_keys(rows, subset, index.keys, countdown));
  return index;
}

Row extract_key_values(std::span<const sql::Value> row, std::span<const std::uint32_t> positions) {
  Row key;
  key.reserve(positions.size());
  for (std::uint32_t p : positions) key.push_back(row[p]);
  return key;
}

Result<bool, sql::SqlError> key_index_contains(const KeyIndex& index, std::span<const Row> rows,
                                               std::span<const sql::Value> key, const CancelToken* cancel) {
  bool found = false;
  // Answering false ends the search at the first confirmed row.
  VIDU_TRY(for_each_match(index, rows, key, cancel, [&](std::uint32_t) {
    found = true;
    return false;
  }));
  return found;
}

Result<std::vector<std::uint32_t>, sql::SqlError> find_matching_rows(const KeyIndex& index,
                                                                     std::span<const Row> rows,
                                                                     std::span<const sql::Value> key,
                                                                     const CancelToken* cancel) {
  std::vector<std::uint32_t> out;
  VIDU_TRY(for_each_match(index, rows, key, cancel, [&](std::uint32_t c) {
    out.push_back(c);
    return true;
  }));
  return out;
}

}  // namespace viduvurar::exec
