/*
 * Brings back a saved ANN index from its segment table, or builds one from a scan when no usable
 * record exists. The header is checked against the declaration and the table before the body
 * chunks are read, joined, digested, decoded and assembled. Each step ends in one of two ways when
 * it fails: a refusal, which leads to a rebuild, or an error, which ends the statement. A loaded
 * or rebuilt entry then goes through the same install step, which decides whether other
 * connections get to share it.
 */
#include <fmt/format.h>

#include <cstdio>
#include <cstring>

#include "sql/exec/ann/ann_record.hpp"
#include "vector/segment_validate.hpp"

namespace viduvurar::exec {
namespace {

using sql::SqlError;

// What reading the record gave: a loaded entry, a refusal, or an error.
struct Loaded {
  // Exactly one of the two fields is set in each value returned; errors travel in the surrounding
  // Result instead.
  std::shared_ptr<const AnnCacheEntry> entry;
  std::optional<AnnRefusal> refusal;
};

// The flag decides only whether the loader prints a warning. It is false for records that are
// merely out of date or made for another format, configuration or declaration.
AnnRefusal refuse(std::string text, bool corrupt = true) { return AnnRefusal{std::move(text), corrupt}; }

Result<Loaded, SqlError> read_record(storage::ReadTxn& snap, const sql::TableSchema& t, const AnnIndexDecl& decl,
                                     const std::vector<std::uint8_t>& header_bytes, catalog::CommitCounter g) {
  const CancelTokenRef& token = snap.cancel();
  auto parsed = parse_ann_segment_header(header_bytes);
  if (!parsed.ok()) return Loaded{nullptr, std::move(parsed).error()};
  const AnnSegmentHeader h = std::move(parsed).value();
  if (is_cancelled(token)) return Err{SqlError::interrupted()};
  if (h.version != kAnnSegmentVersion)
    return Loaded{nullptr, refuse(fmt::format("format v{} (this binary reads v{})", h.version, kAnnSegmentVersion), false)};
  if (h.config_fingerprint != vector::ann_config_fingerprint(vector::AnnIndex::fixed_build_params(decl.metric)))
    return Loaded{nullptr, refuse("ZOZIZ config drift (segment built by another geometry)", false)};
  // The sizes are compared first and the loop stops as soon as same is false, so h.filter_columns
  // is not indexed past its end. Order counts: a record with filter columns 1, 3 does not serve a
  // declaration with 3, 1.
  bool same = h.metric == static_cast<std::uint8_t>(decl.metric) && h.dimension == decl.dimension &&
              h.vector_column == decl.vector_column && h.filter_columns.size() == decl.filter_columns.size();
  for (std::size_t i = 0; same && i < decl.filter_columns.size(); ++i) same = h.filter_columns[i] == decl.filter_columns[i];
  if (!same) return Loaded{nullptr, refuse("index identity mismatch (column/metric/filter set)", false)};
  auto root = snap.table_root(t.name);
  if (!root.ok()) return Err{SqlError(std::move(root).error())};
  if (is_cancelled(token)) return Err{SqlError::interrupted()};
  // The header keeps the page and transaction of the table's root at persist time. A missing root
  // or a difference in either means the rows may have changed, so the record is refused without
  // comparing any rows.
  if (!*root || static_cast<std::uint64_t>((*root)->first) != h.root_page || (*root)->second != h.root_txn)
    return Loaded{nullptr, refuse("stale: table root stamp changed since the segment was persisted", false)};

  if (h.chunk_count == 0) return Loaded{nullptr, refuse("segment has no body chunks")};
  zoziz::WipedVec<std::uint8_t> body;
  // The count is widened before multiplying. Reserving up front turns a lack of memory into an
  // error of the statement, and the amount is an upper bound because the last chunk may be short.
  if (!zoziz::try_reserve(body, static_cast<std::size_t>(h.chunk_count) * kAnnChunkBytes).ok())
    return Err{SqlError::invalid_value("ANN segment allocation failed in segment body")};
  const std::string tree = ann_segment_table(t.name);
  // Chunks start at 1 because key 0 holds the header.
  for (std::uint32_t i = 1; i <= h.chunk_count; ++i) {
    if (i % 256 == 0 && is_cancelled(token)) return Err{SqlError::interrupted()};
    const auto key = ann_record_key(i);
    auto chunk = snap.get(tree, ByteView(key.data(), key.size()));
    // Only an interrupted read ends the statement. Other storage failures count as a missing
    // chunk, so the query can still go on with a rebuilt index.
    if (!chunk.ok()) {
      if (chunk.error().is(storage::StorageError::Kind::Interrupted)) return Err{SqlError(std::move(chunk).error())};
      return Loaded{nullptr, refuse(fmt::format("missing chunk {}", i))};
    }
    if (!*chunk) return Loaded{nullptr, refuse(fmt::format("missing chunk {}", i))};
    const std::vector<std::uint8_t>& c = **chunk;
    // Only the last chunk may be short, and none may be empty. If kAnnChunkBytes were 100, sizes
    // 100, 100, 40 would pass, while 100, 40, 100 would be refused at chunk 2.
    if (c.empty() || c.size() > kAnnChunkBytes || (i < h.chunk_count && c.size() != kAnnChunkBytes))
      return Loaded{nullptr, refuse(fmt::format("invalid chunk {} length", i))};
    body.insert(body.end(), c.begin(), c.end());
  }
  vector::CancelContext ctx{token.get(), 0};
  auto digest = vector::blake3_digest_cancellable(body, ctx);
  if (!digest.ok()) return Err{SqlError::interrupted()};
  // The digest is compared before decoding, so a body with altered bytes is refused before the
  // decoder reads it.
  if (*digest != h.segment_b3) return Loaded{nullptr, refuse("segment body BLAKE3 mismatch (corrupt)")};
  auto decoded = vector::decode_segment(body, token.get());
  if (!decoded.ok()) {
    // Cancellation and a failed reservation say nothing about the record itself, so they are
    // errors and do not lead to a rebuild.
    const auto k = decoded.error().kind();
    if (k == vector::SegmentError::Kind::Cancelled || k == vector::SegmentError::Kind::ReserveFailed)
      return Err{ann_segment_error_to_sql(decoded.error())};
    return Loaded{nullptr, refuse("segment decode: " + vector::fmt_segment_error(decoded.error()))};
  }
  if (is_cancelled(token)) return Err{SqlError::interrupted()};
  if (decoded->point_count != h.n || decoded->dimension != h.dimension ||
      static_cast<std::uint8_t>(decoded->metric) != h.metric || decoded->max_row_id != h.max_row_id)
    return Loaded{nullptr, refuse("segment body disagrees with header identity")};
  std::vector<std::uint64_t> sizes;
  for (const auto& d : h.dictionaries) sizes.push_back(d.size());
  // Two different failures are possible: the check may not finish, which is an error, or it may
  // finish with false, which refuses the record.
  auto codes = vector::check_attribute_codes(decoded->attributes, sizes, token.get());
  if (!codes.ok()) return Err{ann_segment_error_to_sql(codes.error())};
  if (!*codes) return Loaded{nullptr, refuse("segment attribute codes disagree with header dictionaries")};
  // Taken out in a statement of its own because C++ does not fix the order in which arguments are
  // initialised: with both moves in one call, the vectors could be taken from an already emptied
  // object.
  zoziz::WipedVec<float> vectors = std::move(decoded->vectors);
  auto index = vector::validate_decoded_index(std::move(decoded).value(), std::move(vectors));
  if (!index.ok())
    return Loaded{nullptr, refuse("index assembly: " + vector::fmt_segment_error(vector::SegmentError::zoziz(index.error())))};
  auto entry = std::make_shared<AnnCacheEntry>();
  entry->dictionaries.resize(h.dictionaries.size());
  std::uint64_t steps = 0;
  for (std::size_t d = 0; d < h.dictionaries.size(); ++d)
    for (const auto& [key, code] : h.dictionaries[d]) {
      // The counter runs on across all dictionaries, so the token is read at entries 0, 256, 512
      // and so on, however small each dictionary is.
      if (token && steps++ % 256 == 0 && token->is_cancelled()) return Err{SqlError::interrupted()};
      entry->dictionaries[d].emplace(key, code);
    }
  entry->index = std::make_shared<const vector::AnnIndex>(std::move(index).value());
  entry->config = ann_build_config(decl, t);
  entry->origin.loaded = true;
  entry->origin.segment_b3 = h.segment_b3;
  entry->build_generation = g;
  entry->max_covered_key = ann_covered_key(*entry->index);
  return Loaded{std::move(entry), std::nullopt};
}

}  // namespace

std::string ann_segment_table(std::string_view table) { return "__annseg_" + std::string(table); }

// The most significant byte comes first, so comparing keys byte by byte follows the numbers: 1 is
// 00 00 00 01 and 256 is 00 00 01 00.
std::array<std::uint8_t, 4> ann_record_key(std::uint32_t i) {
  return {static_cast<std::uint8_t>(i >> 24), static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
          static_cast<std::uint8_t>(i)};
}

Result<std::shared_ptr<const AnnCacheEntry>, SqlError> load_ann_segment(storage::ReadTxn& snap,
                                                                       catalog::StateRegistry& registry,
                                                                       std::string_view key,
                                                                       const sql::TableSchema& t,
                                                                       const AnnIndexDecl& decl) {
  // With the overlay marker as its generation, the entry serves this caller and install_ann_state
  // returns it without storing it.
  const catalog::CommitCounter g = snap.has_overlay() ? kOverlayGeneration : catalog::CommitCounter{snap.generation()};
  if (is_cancelled(snap.cancel())) return Err{SqlError::interrupted()};
  std::optional<std::string> refusal;
  std::shared_ptr<const AnnCacheEntry> entry;
  const auto header_key = ann_record_key(0);
  auto header = snap.get(ann_segment_table(t.name), ByteView(header_key.data(), header_key.size()));
  // A missing segment table just means that nothing was persisted; any other storage error ends
  // the statement.
  if (!header.ok() && !header.error().is(storage::StorageError::Kind::TableNotFound))
    return Err{SqlError(std::move(header).error())};
  if (header.ok() && *header) {
    Loaded loaded = VIDU_TRY(read_record(snap, t, decl, **header, g));
    if (loaded.refusal) {
      if (loaded.refusal->corrupt)
        std::fprintf(stderr,
                     "reduvez-sql: ANN segment for `%s` REFUSED as corrupt (%s); rebuilding from scan - investigate "
                     "before re-persisting\n",
                     t.name.c_str(), loaded.refusal->text.c_str());
      // The reason is kept for corrupt and outdated records alike and goes into the rebuilt
      // entry's origin, where ann_cache_status can report it.
      refusal = std::move(loaded.refusal->text);
    } else {
      entry = std::move(loaded.entry);
    }
  }
  if (!entry) {
    entry = VIDU_TRY(build_ann_index(snap, t, decl, std::move(refusal), g));
    // Null means the table has no vectors to index. It must return here, because install_ann_state
    // dereferences its entry.
    if (!entry) return entry;
  }
  return install_ann_state(registry, std::move(entry), key, t.name);
}

}  // namespace viduvurar::exec
