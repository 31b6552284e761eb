// The SQL ANN cache: a built or loaded AnnIndex of one (table, vector
// column, metric), kept in the database's StateRegistry for every
// connection, under "ann:" + lower-cased table + ":" + column position + ":"
// + metric name ("l2", "inner", "cosine").
//
// An entry is immutable and shared by reference; it is stored under the
// type identity catalog::AnnCachedState (the commit bookkeeping reads its
// generation and covered key through it). Its generation is the commit
// counter of the snapshot it was built or loaded from (ReadTxn::generation),
// or of the persisting commit; a state read through a snapshot with an
// overlay has the all-ones generation and is never stored. Its covered key
// bound (max_covered_key) is the largest signed INTEGER key it indexes: row
// ids order as unsigned numbers, so for keys -1, 1, 2 the largest unsigned
// id (-1) is not the bound; appends above the bound leave the entry current.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/catalog/state_registry.hpp"
#include "sql/error.hpp"
#include "sql/exec/ann/ann_rows.hpp"
#include "storage/txn/read_txn.hpp"
#include "vector/ann_index.hpp"
#include "vector/segment.hpp"

namespace viduvurar::exec {

inline constexpr catalog::CommitCounter kOverlayGeneration{~std::uint64_t{0}};

struct AnnStateConfig {
  std::vector<std::uint16_t> filter_columns;
  std::vector<sql::Collation> filter_collations;
  vector::Digest config_fingerprint{};
  std::uint16_t dimension = 0;
  vector::DistanceMetric metric = vector::DistanceMetric::L2;
  friend bool operator==(const AnnStateConfig&, const AnnStateConfig&) = default;
};

// Built (with the text of a refused persisted record, if any) or loaded
// (with the BLAKE3 of the segment body it came from).
struct AnnStateOrigin {
  bool loaded = false;
  std::optional<std::string> refusal;
  vector::Digest segment_b3{};
};

struct AnnCacheEntry : catalog::AnnCachedState {
  std::shared_ptr<const vector::AnnIndex> index;
  std::vector<AnnDictionary> dictionaries;
  AnnStateConfig config;
  AnnStateOrigin origin;
};

std::string ann_cache_key(std::string_view table, std::uint64_t vector_column, vector::DistanceMetric metric);
AnnStateConfig ann_build_config(const AnnIndexDecl& decl, const sql::TableSchema& table);
// The largest key of the index as a signed number (nothing indexed: -1).
std::int64_t ann_covered_key(const vector::AnnIndex& index);

// A fresh entry from a scan of the snapshot: nothing when no row has a
// vector; "ANN build failed: {}" when the index refuses the rows.
Result<std::shared_ptr<const AnnCacheEntry>, sql::SqlError> build_ann_index(storage::ReadTxn& snapshot,
                                                                            const sql::TableSchema& table,
                                                                            const AnnIndexDecl& decl,
                                                                            std::optional<std::string> refusal,
                                                                            catalog::CommitCounter generation);

// The entry a query may use (taking a reference), by the usability rule:
// none while a commit of the table is in flight or failed; a value of
// another type fails; an entry newer than the snapshot is left alone; one
// whose configuration differs or that is no longer current is removed.
Result<std::shared_ptr<const AnnCacheEntry>, sql::SqlError> ann_cache_take(catalog::StateRegistry& registry,
                                                                           std::string_view key,
                                                                           std::string_view table,
                                                                           const AnnStateConfig& config,
                                                                           catalog::CommitCounter snapshot);
// Installs a fresh entry when it may; the entry the caller shall use.
Result<std::shared_ptr<const AnnCacheEntry>, sql::SqlError> install_ann_state(
    catalog::StateRegistry& registry, std::shared_ptr<const AnnCacheEntry> entry, std::string_view key,
    std::string_view table);

// What ann_cache_status reports: the first entry under the keys of metrics
// 0, 1, 2 for the table and column.
struct AnnCacheStatus {
  AnnStateOrigin origin;
  std::uint64_t generation = 0;
};
std::optional<AnnCacheStatus> ann_cache_status(catalog::StateRegistry& registry, std::string_view table,
                                               std::uint64_t vector_column);

}  // namespace viduvurar::exec
