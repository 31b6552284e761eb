/*
 * Turns scanned rows into a saved ANN index and then into a cache entry. The three functions run
 * in order: build, write inside a transaction, and install after that transaction commits. One
 * build object carries the index, the encoded bytes and the root stamp between them; writing only
 * reads it, while installing empties it. The loader's checks mirror what is written here, so the
 * header fields, chunk sizes and keys must change on both sides together.
 */
#include "sql/exec/ann/ann_persist.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "common/panic.hpp"
#include "sql/exec/ann/ann_record.hpp"
#include "sql/exec/write/ddl_common.hpp"
#include "sql/interruptible_sort.hpp"

namespace viduvurar::exec {
namespace {

using sql::SqlError;

// A dictionary's (key, code) entries in code order. Codes are dense from 0,
// so each entry goes straight to its place; the token is read every 256.
Result<std::vector<std::pair<std::string, std::uint32_t>>, SqlError> entries_by_code(const AnnDictionary& dict,
                                                                                       const CancelToken* token) {
  std::vector<std::pair<std::string, std::uint32_t>> out(dict.size());
  std::uint64_t steps = 0;
  for (const auto& [key, code] : dict) {
    if (steps++ % 256 == 0) VIDU_TRY(sql::poll_token(token));
    // Guards the write below against a code past the end. A dictionary with b as 0 and a as 1
    // gives (b, 0), (a, 1), whatever order the map yields.
    VIDU_ASSERT(code < out.size(), "dictionary codes are dense from 0");
    out[code] = {key, code};
  }
  return out;
}

}  // namespace

Result<AnnPersistBuild, SqlError> build_ann_persist(AnnScanOutput scan, const AnnIndexDecl& decl, AnnRootStamp root,
                                                    const CancelToken* token) {
  VIDU_TRY(sql::poll_token(token));
  if (scan.rows.empty())
    return Err{SqlError::invalid_value("nothing to persist: the table has no indexable (non-NULL) vectors")};
  // Counted now because the rows are moved into the build next.
  const std::uint64_t n = scan.rows.size();
  auto built =
      vector::AnnIndex::build(std::move(scan.rows), decl.filter_columns.size(), decl.metric, decl.dimension, token);
  if (!built.ok() && built.error().cancelled()) return Err{SqlError::interrupted()};
  if (!built.ok()) return Err{SqlError::invalid_value(fmt::format("ANN build failed: {}", built.error().display()))};
  VIDU_TRY(sql::poll_token(token));
  AnnPersistBuild out;
  out.index = std::make_shared<const vector::AnnIndex>(std::move(built).value());
  auto body = vector::encode_segment(*out.index, token);
  if (!body.ok()) return Err{ann_segment_error_to_sql(body.error())};
  out.body = std::move(body).value();
  vector::CancelContext ctx{token, 0};
  auto digest = vector::blake3_digest_cancellable(out.body, ctx);
  if (!digest.ok()) return Err{ann_segment_error_to_sql(digest.error())};

  AnnSegmentHeader h;
  h.config_fingerprint = vector::ann_config_fingerprint(vector::AnnIndex::fixed_build_params(decl.metric));
  h.dimension = decl.dimension;
  h.metric = static_cast<std::uint8_t>(decl.metric);
  // The count, dimension, metric and largest row id are also found in the encoded body; the loader
  // refuses a record in which the two disagree.
  h.n = n;
  h.max_row_id = out.index->max_row_id();
  // The loader compares this stamp with the table's current root, so a later change to the table
  // puts the record out of use.
  h.root_page = root.page;
  h.root_txn = root.txn;
  h.vector_column = decl.vector_column;
  for (std::uint16_t c : decl.filter_columns) h.filter_columns.push_back(c);
  for (const AnnDictionary& dict : scan.dictionaries) h.dictionaries.push_back(VIDU_TRY(entries_by_code(dict, token)));
  h.content_fingerprint = scan.content_fingerprint;
  h.segment_b3 = *digest;
  h.chunk_count = ann_chunk_count(out.body.size());
  VIDU_TRY(sql::poll_token(token));
  // The header is encoded last, since it contains the digest and chunk count of the finished body.
  out.header = write_ann_segment_header(h);
  out.dictionaries = std::move(scan.dictionaries);
  out.root = root;
  out.manifest = AnnSegmentManifest{h.segment_b3, h.content_fingerprint, n, h.dimension, h.metric, h.chunk_count};
  return out;
}

Result<void, SqlError> write_ann_segment(storage::WriteTxn& txn, const sql::TableSchema& table,
                                         const AnnPersistBuild& build) {
  const CancelToken* token = txn.cancel().get();
  auto root = txn.table_root(table.name);
  if (!root.ok()) return Err{SqlError(std::move(root).error())};
  if (!*root) return Err{SqlError::invalid_value("table vanished during ANN persist")};
  // A match shows that the table is still as it was when its rows were scanned. On a mismatch a
  // new scan and build are needed, as writing the same build again would fail in the same way.
  if (AnnRootStamp{(*root)->first, (*root)->second} != build.root)
    return Err{SqlError::invalid_value("table changed while the ANN index was being built; retry persistence")};
  VIDU_TRY(sql::poll_token(token));
  const std::string tree = ann_segment_table(table.name);
  // Dropped before writing because keys are reused: if a body of three chunks were written over
  // one of five, chunks 4 and 5 of the old one would remain.
  VIDU_TRY(drop_persisted_ann_segment(txn, table.name));
  auto created = txn.create_table(tree);
  if (!created.ok()) return Err{SqlError(std::move(created).error())};
  auto put = [&](std::uint32_t i, ByteView bytes) -> Result<void, SqlError> {
    const auto key = ann_record_key(i);
    auto done = txn.insert(tree, ByteView(key.data(), key.size()), bytes);
    if (!done.ok()) return Err{SqlError(std::move(done).error())};
    return {};
  };
  VIDU_TRY(put(0, ByteView(build.header.data(), build.header.size())));
  const std::uint32_t chunks = build.manifest.chunk_count;
  for (std::uint32_t i = 1; i <= chunks; ++i) {
    if (i % 256 == 0) VIDU_TRY(sql::poll_token(token));
    // With chunks of 100 bytes and a body of 240, chunk 3 starts at 200 and takes the remaining
    // 40. The chunk count must belong to this body, because the subtraction below would wrap if at
    // passed its end.
    const std::size_t at = static_cast<std::size_t>(i - 1) * kAnnChunkBytes;
    const std::size_t len = std::min(kAnnChunkBytes, build.body.size() - at);
    VIDU_TRY(put(i, ByteView(build.body.data() + at, len)));
  }
  return {};
}

void install_persisted_ann_state(catalog::StateRegistry& registry, const sql::TableSchema& table,
                                 const AnnIndexDecl& decl, AnnPersistBuild&& build, catalog::CommitCounter generation) {
  auto entry = std::make_shared<AnnCacheEntry>();
  entry->index = std::move(build.index);
  entry->dictionaries = std::move(build.dictionaries);
  entry->config = ann_build_config(decl, table);
  entry->build_generation = generation;
  // Read through the entry, because build.index has been moved from by now.
  entry->max_covered_key = ann_covered_key(*entry->index);
  // A value of another type under the key is left alone: the statement that
  // meets it reports it.
  (void)install_ann_state(registry, std::move(entry), ann_cache_key(table.name, decl.vector_column, decl.metric),
                          table.name);
}

}  // namespace viduvurar::exec
