// The set-returning JSON functions (JSON_EACH, JSONB_EACH, the _TEXT forms,
// JSON[B]_OBJECT_KEYS, JSON[B]_ARRAY_ELEMENTS and their _TEXT forms) and the
// row-item selection of JSON_TABLE.
//
// `json_set_returning_function` is every row of the call's cursor
// (set_returning_cursor.hpp: the checks, the rows, the two routes) built in
// memory as values; a cancelled call returns no rows. Consumers that can
// take rows one at a time read the cursor itself.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/error.hpp"
#include "sql/interrupt.hpp"
#include "sql/json/document.hpp"
#include "sql/json/text_path.hpp"
#include "sql/types/value.hpp"

namespace viduvurar::sql {

using JsonRow = std::vector<Value>;

struct JsonRowSet {
  std::vector<std::string> columns;
  std::vector<JsonRow> rows;
};

Result<JsonRowSet, SqlError> json_set_returning_function(std::string_view name, std::span<const Value> args,
                                                         InterruptContext* ctx = nullptr);

// Whether the upper-cased name is one of the set-returning functions above.
bool is_json_set_returning_function(std::string_view upper_name) noexcept;

// The items a text path selects from `item`, borrowed: an array takes an
// index (negative from the end) or a wildcard (every element), an object a
// key; anything else selects nothing. A final wildcard also replaces every
// array in the result by its elements. The flag is read every 256 items.
Result<std::vector<const JsonValue*>, SqlError> select_path_items(const JsonValue& item, const TextPath& path,
                                                                 InterruptContext* ctx = nullptr);

// The same selection over one item of canonical JSONB bytes (see
// jsonb_is_canonical): views into `item`.
Result<std::vector<std::string_view>, SqlError> jsonb_select_path_items(std::string_view item, const TextPath& path,
                                                                        InterruptContext* ctx = nullptr);

}  // namespace viduvurar::sql
