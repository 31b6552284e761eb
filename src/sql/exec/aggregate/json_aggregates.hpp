// What the JSON aggregates need of the JSON layer: an array built from a list
// of values and an object built from (key, value) pairs, as JSON or JSONB.
//
// The JSON layer fills this interface; until one is installed, aggregating
// rows into JSON answers Unsupported (empty input still gives NULL and the
// argument and DISTINCT refusals still apply).
#pragma once

#include <span>
#include <utility>

#include "common/cancel_token.hpp"
#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::exec {

class JsonAggregateServices {
 public:
  virtual ~JsonAggregateServices() = default;
  // One element per value, NULL as a JSON null.
  virtual Result<sql::Value, sql::SqlError> json_array_from_values(std::span<const sql::Value> values, bool jsonb,
                                                                   const CancelToken* token) const = 0;
  // NULL keys dropped, later duplicates replacing earlier ones, members in
  // byte order of their names.
  virtual Result<sql::Value, sql::SqlError> json_object_from_pairs(
      std::span<const std::pair<sql::Value, sql::Value>> pairs, bool jsonb, const CancelToken* token) const = 0;
};

}  // namespace viduvurar::exec
