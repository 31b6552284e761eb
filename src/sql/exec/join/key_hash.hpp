// The join key hash: one 64-bit hash of a row's join key, computed alike on
// the build (right) and probe (left) side, and the bucket map from such
// hashes to build-row positions.
//
// The hash is only a filter: callers confirm every candidate with "=" under
// the key's collation. It must therefore give equal hashes to key values the
// join treats as equal without conversion, and may collide otherwise. The
// hash form of one key value, in this order of tests:
//   1. an ARRAY holding an INTERVAL at any depth: its grouping key form
//      (normalize_key_value, BINARY), then the plain value hash;
//   2. an INTERVAL: its total length in microseconds (a month counts 30
//      days, a day 24 hours) as a 128-bit integer, whatever the collation,
//      so 1 month and 30 days hash alike;
//   3. any other value under NOCASE or RTRIM: the collated key form, then the
//      plain value hash;
//   4. anything else: the plain value hash (hash_value: XXH3 over the bytes;
//      INTEGER hashed as its REAL, so 1 and 1.0 hash alike, and -0.0 as 0.0).
// A key tuple's hash starts from the number of key pairs, feeds each value's
// form in pair order and is finished by a rotation. Hashes never leave the
// statement, so the mixing may change freely as long as both sides share it.
//
// JoinBucketMap: open addressing over 64-bit keys (hashes, or raw INTEGER
// keys of the integer join); each entry holds its first position inline and
// moves to a list at its second. Positions are appended in build order, so a
// lookup yields them ascending when the build visits rows in order. A lookup
// answers a span borrowed from the map, valid until the next insert.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sql/exec/join/join_layout.hpp"
#include "sql/types/value.hpp"
#include "sql/types/value_set.hpp"

namespace viduvurar::exec {

// A per-key conversion of the typed path: a target type for the probe-side
// (left) value and one for the build-side (right) value; none keeps it.
struct KeyTargets {
  std::optional<sql::DataType> probe;
  std::optional<sql::DataType> build;
};

enum class KeySide : std::uint8_t { Build, Probe };

class KeyHashState {
 public:
  explicit KeyHashState(std::uint64_t key_count) noexcept
      : h_(sql::mix_hash64(0x9E3779B97F4A7C15ull ^ key_count)) {}
  void feed(std::uint64_t x) noexcept { h_ = sql::mix_hash64(h_ ^ x) + 0x632BE59BD9B4E019ull; }
  std::uint64_t finish() const noexcept { return (h_ << 29) | (h_ >> 35); }

 private:
  std::uint64_t h_;
};

// Feeds one key value's hash form into the state.
void hash_join_key_value(const sql::Value& v, sql::Collation collation, KeyHashState& state);
// The hash of one value alone (a one-key tuple).
std::uint64_t hash_single_key_value(const sql::Value& v, sql::Collation collation);

// The join key hash of a row for one side (Probe reads the pairs' `left`
// positions, Build their `right`), or none when a key value is NULL or a
// conversion fails. `targets` is empty or has one entry per pair; converted
// values are fed under BINARY.
std::optional<std::uint64_t> hash_join_key(std::span<const KeyTargets> targets, std::span<const sql::Value> row,
                                           const JoinKeys& keys, KeySide side);

class JoinBucketMap {
 public:
  JoinBucketMap() = default;
  void reserve(std::size_t entries);
  // Appends a position to the key's entry, creating it when the key is new.
  void insert(std::uint64_t key, std::uint32_t position);
  // The positions of a key, in insertion order; empty when absent.
  std::span<const std::uint32_t> find(std::uint64_t key) const noexcept;
  // Asks the processor to load the key's home slot ahead of a find.
  void prefetch(std::uint64_t key) const noexcept;
  std::size_t size() const noexcept { return used_; }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  static constexpr std::uint32_t kSingle = 0xFFFFFFFEu;
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t first = 0;
    std::uint32_t list = kEmpty;  // kEmpty: free slot; kSingle: only `first`; else index into lists_
  };
  void grow(std::size_t capacity);
  std::size_t find_slot(std::uint64_t key) const noexcept;

  std::vector<Slot> slots_;
  std::vector<std::vector<std::uint32_t>> lists_;
  std::size_t used_ = 0;
};

}  // namespace viduvurar::exec
