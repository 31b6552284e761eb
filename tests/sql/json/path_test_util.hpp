// Shared helper of the SQL/JSON path tests: a path's result as text.
#pragma once

#include <string>
#include <vector>

#include "sql/json/path_eval.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::sql::testing {

// The items as one compact JSON array, or "ERR <message>".
inline std::string path_items_text(Result<std::vector<JsonValue>, JsonPathError> r) {
  if (!r) return "ERR " + r.error().message;
  JsonValue arr = JsonValue::array();
  for (JsonValue& x : r.value()) arr.push(std::move(x));
  std::string out;
  write_json_value(arr, out);
  return out;
}

}  // namespace viduvurar::sql::testing
