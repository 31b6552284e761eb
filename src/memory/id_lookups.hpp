// Reads and writes keyed by atom id. A read of named atoms is one statement
// per chunk of ids, the ids bound as the parameters of an IN list on the
// primary key: the planner probes the key once per id (EXPLAIN "SEARCH TABLE
// t USING PRIMARY KEY (id IN (...))"), so a request never reads, decodes or
// compares rows it does not name, and its statement text depends only on the
// number of ids, so a connection parses it once. Deletes by id bind their
// lists the same way and probe the same keys.
//
// Id lists arrive as the decimal text join_ids writes; parse_id_list reads
// it back.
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
#include "sql/types/value.hpp"

namespace viduvurar::memory {

// The most ids one statement binds.
inline constexpr std::size_t kIdsPerStatement = 4096;

// `statement` with its "{}" replaced by the parameter list "$f, $f+1, ...",
// `count` parameters from $f = `first`.
std::string with_id_parameters(std::string_view statement, std::size_t first, std::size_t count);

// The rows of `statement` for the ids: `statement` takes `params` as $1..$k
// and holds "{}" where the IN list of ids goes (bound from $k+1). The ids are
// sorted and their repeats dropped, then bound at most kIdsPerStatement per
// statement; the rows come chunk by chunk (the chunks in ascending id
// order, the rows of one in the order the statement gives them). One chunk
// is one statement on its own snapshot; more than one read one snapshot
// together: inside "BEGIN READ ONLY" ... "COMMIT" when the connection has no
// transaction open, else inside the caller's transaction.
Result<std::vector<std::vector<sql::Value>>, MemError> query_ids(Connection& c, std::string_view statement,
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

// The ids among `ids` that are rows of the region in `table`, ascending and
// without repeats (one snapshot, as query_ids).
Result<std::vector<std::int64_t>, MemError> region_atoms_among(Connection& c, std::string_view table,
                                                               std::int64_t region_id,
                                                               std::span<const std::int64_t> ids);

}  // namespace viduvurar::memory
