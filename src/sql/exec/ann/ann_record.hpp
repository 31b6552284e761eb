// The persisted ANN record "ANNSEG" (version 4) in the internal table
// "__annseg_" + table name: key 0 holds the header below, keys 1..chunk_count
// (4-byte big-endian) the segment body in chunks of exactly 2^20 bytes, the
// last one 1 to 2^20 bytes.
//
// Header, integers little-endian:
//
//   offset  size   field
//   0       7      magic "ANNSEG\0"
//   7       2      version (4)
//   9       32     config_fingerprint: of the fixed build parameters and the metric
//   41      2      dimension
//   43      1      metric
//   44      8      n: indexed rows
//   52      8      max_row_id
//   60      8      root_page of the table's tree (u32 widened)
//   68      8      root_txn: the transaction id in that root page
//   76      4      vector_column
//   80      4      F: filter columns, then F u32 positions
//   84+4F   4      D (= F): dictionaries, each a u64 entry count E and E
//                  entries of (u64 key length, key bytes, u32 code), codes
//                  0, 1, 2, ... in order
//           32     content_fingerprint
//           32     segment_b3: BLAKE3 of the whole body
//           4      chunk_count
//           4      W, then W bytes of writer tag (UTF-8)
//   end-32  32     BLAKE3 of every byte before it
//
// Without filter columns and with the writer tag "reduvez-sql 2.7.0" the
// header is 209 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "vector/segment.hpp"

namespace viduvurar::exec {

inline constexpr std::uint16_t kAnnSegmentVersion = 4;
inline constexpr std::size_t kAnnChunkBytes = std::size_t{1} << 20;
inline constexpr std::string_view kAnnWriterTag = "reduvez-sql 2.7.0";

struct AnnSegmentHeader {
  std::uint16_t version = kAnnSegmentVersion;
  vector::Digest config_fingerprint{};
  std::uint16_t dimension = 0;
  std::uint8_t metric = 0;
  std::uint64_t n = 0;
  std::uint64_t max_row_id = 0;
  std::uint64_t root_page = 0;
  std::uint64_t root_txn = 0;
  std::uint32_t vector_column = 0;
  std::vector<std::uint32_t> filter_columns;
  std::vector<std::vector<std::pair<std::string, std::uint32_t>>> dictionaries;
  vector::Digest content_fingerprint{};
  vector::Digest segment_b3{};
  std::uint32_t chunk_count = 0;
  std::string writer_tag{kAnnWriterTag};
};

// The record bytes, self-hash included.
std::vector<std::uint8_t> write_ann_segment_header(const AnnSegmentHeader& header);

// A record that cannot be used: its text and whether it counts as
// corruption (which is announced before the rebuild).
struct AnnRefusal {
  std::string text;
  bool corrupt = true;
};

// The header parsed and checked structurally (self-hash, magic, counts,
// canonical dictionaries), or the refusal "header: invalid value: ANN
// segment header: {reason}".
Result<AnnSegmentHeader, AnnRefusal> parse_ann_segment_header(std::span<const std::uint8_t> bytes);

// A segment error as the SQL side reports it: cancellation as interrupted,
// a failed reservation as "ANN segment allocation failed in {}", any other
// as "ANN segment operation failed: {}".
sql::SqlError ann_segment_error_to_sql(const vector::SegmentError& e);

// ceil(body / 2^20).
inline std::uint32_t ann_chunk_count(std::size_t body) {
  return static_cast<std::uint32_t>((body + kAnnChunkBytes - 1) / kAnnChunkBytes);
}

}  // namespace viduvurar::exec

#include <memory>

#include "sql/catalog/state_registry.hpp"
#include "sql/exec/ann/ann_cache.hpp"
#include "storage/txn/read_txn.hpp"

namespace viduvurar::exec {

// "__annseg_" + the table's name.
std::string ann_segment_table(std::string_view table);
// The 4-byte big-endian key of record entry i (0: the header).
std::array<std::uint8_t, 4> ann_record_key(std::uint32_t i);

// The state of a table's column for a query reading `snapshot`: loaded from
// the persisted record when it passes every check, else built from a scan
// (remembering why the record was refused; a refusal for corruption is
// announced on standard error), then installed in the cache when it may be.
// Nothing when no row has a vector.
Result<std::shared_ptr<const AnnCacheEntry>, sql::SqlError> load_ann_segment(storage::ReadTxn& snapshot,
                                                                            catalog::StateRegistry& registry,
                                                                            std::string_view key,
                                                                            const sql::TableSchema& table,
                                                                            const AnnIndexDecl& decl);

}  // namespace viduvurar::exec
