// MarkedRegionRow: a region's row together with the re-embed mark of its
// metadata, read by one query where the row and the mark were two, and the
// shape tables such a row's atoms may sit in.
//
// What is read and refused does not change: the row's columns are parsed
// (and refused) exactly as `find_region_row` does, then the metadata exactly
// as `read_reembed_mark` does, in that order; only both now come from one
// snapshot instead of two. Defined with the region rows (region_row.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "memory/error.hpp"
#include "memory/frame.hpp"
#include "memory/region_row.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::memory {

struct MarkedRegionRow {
  RegionRow row;
  std::optional<ReembedMark> mark;
};

// The row of the region of this (lower-cased) name with its mark, or none.
Result<std::optional<MarkedRegionRow>, MemError> find_marked_region_row(Connection& c, std::string_view name);

// The value of "CAST(metadata AS TEXT)" as metadata text: the text, or none
// for anything else (NULL).
std::optional<std::string> metadata_text(const sql::Value& v);

// The re-embed mark of a region row read with its metadata as the eighth
// value (the seven of `parse_region_row`, then "CAST(metadata AS TEXT)").
Result<std::optional<ReembedMark>, MemError> parse_row_mark(std::span<const sql::Value> values,
                                                            std::int64_t region_id);

// The shape tables that may hold the region's atoms: its own, and the
// target of the unfinished re-embedding its mark names (when another).
Result<std::vector<std::string>, MemError> region_shape_tables(const RegionRow& row,
                                                               const std::optional<ReembedMark>& mark);

}  // namespace viduvurar::memory
