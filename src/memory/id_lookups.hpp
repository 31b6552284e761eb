// Reads and writes keyed by atom id, one statement per id: each id reaches
// its row through the primary key, so a request never reads, decodes or
// compares rows it does not name (an IN list over a region would walk the
// region's index and test every row against the whole list).
//
// Id lists arrive as the decimal text join_ids writes; parse_id_list reads
// it back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "memory/error.hpp"
#include "memory/frame.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::memory {

// One query per id, `statement` taking the id as $1 and `params` from $2 on;
// the rows of all of them, in the order of `ids`. They read one snapshot:
// inside "BEGIN READ ONLY" ... "COMMIT" when the connection has no
// transaction open, else inside the caller's transaction.
Result<std::vector<std::vector<sql::Value>>, MemError> query_each_id(Connection& c, std::string_view statement,
                                                                     std::span<const std::int64_t> ids,
                                                                     std::span<const sql::Value> params);

// One statement per id ($1 the id, `params` from $2 on) inside the caller's
// transaction; the rows affected, summed.
Result<std::uint64_t, MemError> execute_each_id(Connection& c, std::string_view statement,
                                                std::span<const std::int64_t> ids,
                                                std::span<const sql::Value> params);

// The ids of an id-list text (decimal numbers separated by "," and blanks),
// ascending and without repeats; none when the text is empty or holds
// anything else (the caller then runs its IN-list statements as they stand).
std::optional<std::vector<std::int64_t>> parse_id_list(std::string_view text);

// The ids among `ids` that are rows of the region in `table`, in the order
// of `ids` (one snapshot, as query_each_id).
Result<std::vector<std::int64_t>, MemError> region_atoms_among(Connection& c, std::string_view table,
                                                               std::int64_t region_id,
                                                               std::span<const std::int64_t> ids);

}  // namespace viduvurar::memory
