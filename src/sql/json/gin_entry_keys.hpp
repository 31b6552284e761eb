// The terms a GIN index keeps for one JSON or JSONB value: the key strings of
// the operator class's walk (gin_keys.hpp), sorted by unsigned bytes and
// without repeats, so that a row's entries are written in index order and a
// repeated key costs one entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

// `ops`: 0 jsonb_ops, 1 jsonb_path_ops. NULL gives no keys; JSON text is
// parsed and JSONB decoded (their errors pass through); any other type is
// the type mismatch of reading a JSON argument. With a token: tested on
// entry, by the walk, and once more before returning.
Result<std::vector<std::string>, SqlError> gin_entry_keys(const Value& value, std::uint8_t ops,
                                                          const CancelToken* cancel);
// The same into `keys` (cleared first; its capacity is kept, so a caller
// reusing it allocates no list per value).
Result<void, SqlError> gin_entry_keys_into(const Value& value, std::uint8_t ops, const CancelToken* cancel,
                                           std::vector<std::string>& keys);

}  // namespace viduvurar::sql
