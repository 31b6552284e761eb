// Persisting a table column's ANN index as its "ANNSEG" record (the layout is
// in ann_record.hpp): the rows are read in a read snapshot, the index is
// built and encoded with no transaction open, and only the writing runs in
// the write transaction, which first checks that the table's tree still has
// the root stamp the snapshot saw (a writer that committed in between makes
// the caller retry). The record is written whole: the old segment table is
// dropped and a new one created, header under key 0, body chunks under 1..n.
//
// After the commit the built index becomes an ordinary cache entry (origin
// built, no refusal, generation the persisting commit's counter), installed
// when the currency test allows and no newer entry is cached.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/catalog/state_registry.hpp"
#include "sql/error.hpp"
#include "sql/exec/ann/ann_cache.hpp"
#include "sql/exec/ann/ann_rows.hpp"
#include "sql/schema/table_schema.hpp"
#include "storage/txn/write_txn.hpp"
#include "vector/ann/alloc.hpp"

namespace viduvurar::exec {

// What persisting returns.
struct AnnSegmentManifest {
  vector::Digest segment_b3{};
  vector::Digest content_fingerprint{};
  std::uint64_t n = 0;
  std::uint16_t dimension = 0;
  std::uint8_t metric = 0;
  std::uint32_t chunk_count = 0;
};

// The table's tree root in the snapshot the rows were read from.
struct AnnRootStamp {
  std::uint64_t page = 0;
  std::uint64_t txn = 0;
  friend bool operator==(const AnnRootStamp&, const AnnRootStamp&) = default;
};

// A built and encoded index ready to be written.
struct AnnPersistBuild {
  std::shared_ptr<const vector::AnnIndex> index;
  std::vector<AnnDictionary> dictionaries;
  std::vector<std::uint8_t> header;  // the record under key 0
  zoziz::WipedVec<std::uint8_t> body;
  AnnRootStamp root;
  AnnSegmentManifest manifest;
};

// Builds from the rows of a scan (consumed): "nothing to persist: ..." when
// there are none, "ANN build failed: {}" when the index refuses them;
// encodes, digests and fills the header. Polls `token`.
Result<AnnPersistBuild, sql::SqlError> build_ann_persist(AnnScanOutput scan, const AnnIndexDecl& decl,
                                                         AnnRootStamp root, const CancelToken* token);

// Inside the write transaction: the root-stamp check, then the segment table
// dropped, created and filled. Polls the transaction's token.
Result<void, sql::SqlError> write_ann_segment(storage::WriteTxn& txn, const sql::TableSchema& table,
                                              const AnnPersistBuild& build);

// After the commit: the built index as a cache entry of `generation`.
void install_persisted_ann_state(catalog::StateRegistry& registry, const sql::TableSchema& table,
                                 const AnnIndexDecl& decl, AnnPersistBuild&& build,
                                 catalog::CommitCounter generation);

}  // namespace viduvurar::exec
