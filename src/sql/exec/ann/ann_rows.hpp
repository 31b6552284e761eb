// From a table to ANN rows: one pass over a read snapshot gives every row
// with a non-NULL vector as (INTEGER key as row id, vector, attribute codes),
// one dictionary per filter column (collated key bytes -> dense code, in the
// order values first appear among rows with a vector), and the content
// fingerprint: BLAKE3 over a fixed 20-byte label, the declaration (table
// name, vector column, filter columns, dimension, metric) and every stored
// row in key order (key, vector bytes, each filter value's plain key
// encoding, each with a u64 length), so that it names exactly the data an
// index was built from.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/schema/table_schema.hpp"
#include "storage/txn/read_txn.hpp"
#include "vector/ann_index.hpp"

namespace viduvurar::exec {

struct AnnIndexDecl {
  std::vector<std::uint16_t> filter_columns;  // table column positions, declaration order
  std::uint32_t vector_column = 0;
  std::uint16_t dimension = 0;
  vector::DistanceMetric metric = vector::DistanceMetric::L2;
};

// Collated key bytes -> code; codes are dense from 0.
using AnnDictionary = std::unordered_map<std::string, std::uint32_t>;

struct AnnScanOutput {
  std::vector<vector::AnnRow> rows;
  std::vector<AnnDictionary> dictionaries;
  std::array<std::uint8_t, 32> content_fingerprint{};
};

// Where a filter column's value is: the row's INTEGER key, or a record cell.
struct AnnFilterSource {
  bool key = false;
  std::uint16_t record_position = 0;
};
Result<AnnFilterSource, sql::SqlError> resolve_ann_filter_column(const sql::TableSchema& table, std::uint16_t column);

Result<AnnScanOutput, sql::SqlError> ann_segment_fingerprint(storage::ReadTxn& snapshot, const sql::TableSchema& table,
                                                             const AnnIndexDecl& decl);

}  // namespace viduvurar::exec
