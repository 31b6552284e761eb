// The join key index: the right rows of a join indexed by their key values,
// answering for one left row which right rows may match it.
//
// The index only proposes candidates; the caller confirms each with the
// evaluator's "=" under the key's collation. It never misses a right row
// whose keys equal the left row's under that equality, and may propose
// extra rows. Equality across types is wider than equality of stored forms:
// INTEGER 1 equals REAL 1.0 and TEXT compares under a collation (both served
// by the plain bucket hash), and INTEGER or TEXT values may equal DATE, TIME,
// TIMESTAMP or INTERVAL values after conversion (served by two lazily built
// secondary indexes).
//
// Members of a JoinHashTable:
//   - `buckets`: key tuple hash -> right positions, ascending. A right row
//     with a NULL key is never indexed.
//   - `type_presence`: per key, the types among the indexed right values:
//     DATE 1, TIME 2, TIMESTAMP 4, INTERVAL 8, TEXT 16, INTEGER 32.
//   - the typed index, set at most once at the first slow probe: when every
//     indexed row has one key signature, a per-key conversion plan for the
//     left signature of that probe and a map over the converted key tuples;
//     otherwise marked not applicable.
//   - the coercion index, set at most once at the first probe the typed
//     index cannot serve: per distinct (right column, collation), nine
//     one-value maps: `plain`, and for DATE, TIME, TIMESTAMP and INTERVAL a
//     `native` map (right values of that type) and a `coerced` map (right
//     INTEGER or TEXT values converted to it).
// The lazy members are write-once cells: built under the table's mutex, then
// only read, so a table cached by a compiled plan may be probed by several
// statements at once. A cancelled build stores nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/exec/join/join_helpers.hpp"
#include "sql/exec/join/join_layout.hpp"
#include "sql/exec/join/key_hash.hpp"

namespace viduvurar::exec {

// The type tag of each key value, and the dimension of VECTOR values.
struct KeySignatureEntry {
  sql::ValueTag tag = sql::ValueTag::Null;
  std::uint16_t dim = 0;
  friend bool operator==(const KeySignatureEntry&, const KeySignatureEntry&) = default;
};
using KeySignature = std::vector<KeySignatureEntry>;

struct TypedKeyIndex {
  KeySignature left_signature;
  std::vector<KeyTargets> plan;
  JoinBucketMap map;
};

struct KeyCoercionIndex {
  // DATE, TIME, TIMESTAMP, INTERVAL in this order.
  static constexpr std::array<sql::ValueTag, 4> kTypes = {sql::ValueTag::Date, sql::ValueTag::Time,
                                                          sql::ValueTag::Timestamp, sql::ValueTag::Interval};
  JoinBucketMap plain;
  std::array<JoinBucketMap, 4> native;
  std::array<JoinBucketMap, 4> coerced;
};

struct CoercionIndexes {
  std::vector<std::uint32_t> index_of_key;  // per key: its entry in `columns`
  std::vector<KeyCoercionIndex> columns;
};

// Candidate right positions: borrowed from the table, or owned.
class CandidateList {
 public:
  CandidateList() = default;
  static CandidateList borrowed(std::span<const std::uint32_t> s) {
    CandidateList c;
    c.view_ = s;
    return c;
  }
  static CandidateList owned(std::vector<std::uint32_t> v) {
    CandidateList c;
    c.owned_ = std::move(v);
    c.is_owned_ = true;
    return c;
  }
  std::span<const std::uint32_t> positions() const noexcept {
    return is_owned_ ? std::span<const std::uint32_t>(owned_) : view_;
  }

 private:
  std::span<const std::uint32_t> view_;
  std::vector<std::uint32_t> owned_;
  bool is_owned_ = false;
};

class JoinHashTable {
 public:
  JoinHashTable() : lazy_(std::make_unique<Lazy>()) {}

  std::size_t key_count = 0;
  std::vector<std::uint8_t> type_presence;
  JoinBucketMap buckets;

  // The lazily built members (null while not built; the typed index may be
  // built and marked not applicable).
  const TypedKeyIndex* typed_index() const noexcept;
  bool typed_index_not_applicable() const noexcept;
  const CoercionIndexes* coercion_index() const noexcept;

 private:
  friend Result<CandidateList, sql::SqlError> probe_join_keys(const JoinHashTable&, std::span<const sql::Value>,
                                                             const JoinKeys&, std::span<const Row>,
                                                             const std::vector<std::uint32_t>*, JoinCountdown&);
  enum : int { kUnbuilt = 0, kNotApplicable = 1, kBuilt = 2 };
  struct Lazy {
    std::mutex mu;
    std::atomic<int> typed_state{kUnbuilt};
    std::unique_ptr<TypedKeyIndex> typed;
    std::atomic<const CoercionIndexes*> coercion_ready{nullptr};
    std::unique_ptr<CoercionIndexes> coercion;
  };
  std::unique_ptr<Lazy> lazy_;
};

// Indexes the right rows (the selection's positions in order, else every
// row) by their key tuple hash, one countdown step per row.
Result<JoinHashTable, sql::SqlError> prepare_join_keys(std::span<const Row> rows,
                                                       const std::vector<std::uint32_t>* selection,
                                                       const JoinKeys& keys, JoinCountdown& countdown);

// The fast probe: candidates from the typed index (when built for this left
// signature) or the buckets, or the answer that the left values need
// conversion against the right key types. Never fails, never builds.
struct HashProbe {
  bool needs_conversion = false;
  std::span<const std::uint32_t> candidates;
};
HashProbe probe_join_hash(const JoinHashTable& table, std::span<const sql::Value> left, const JoinKeys& keys);

// The slow probe: builds the lazy members when missing (under the table's
// mutex, so a shared table may be probed from several threads); candidates
// ascending.
Result<CandidateList, sql::SqlError> probe_join_keys(const JoinHashTable& table, std::span<const sql::Value> left,
                                                    const JoinKeys& keys, std::span<const Row> rows,
                                                    const std::vector<std::uint32_t>* selection,
                                                    JoinCountdown& countdown);

}  // namespace viduvurar::exec
