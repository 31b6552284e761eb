// Shared helper of the SQL/JSON path tests: a path's result as text.
#pragma once

#include <string>
#include <vector>

#include "sql/json/jsonb.hpp"
#include "sql/json/path_eval.hpp"
#include "sql/json/path_jsonb.hpp"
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

// The path over a document's JSONB form read in place, next to the same path
// over that form decoded (numbers as JSONB holds them), as "items / has
// items" texts. `ok` is false when the document has no JSONB form or its
// bytes are not readable in place (nothing to compare then).
struct InPlaceComparison {
  bool ok = false;
  std::string decoded, in_place;
};

inline std::string has_items_text(Result<bool, JsonPathError> r) {
  if (!r) return "ERR " + r.error().message;
  return r.value() ? "some" : "none";
}

inline InPlaceComparison compare_in_place(const JsonValue& doc, const ParsedPath& path, const PathRunOptions& opts) {
  InPlaceComparison out;
  std::string bytes;
  if (!json_to_jsonb(doc, bytes) || !jsonb_readable_in_place(bytes) || !path_readable_in_place(path)) return out;
  auto decoded = decode_jsonb(bytes);
  if (!decoded) return out;
  out.ok = true;
  out.decoded = path_items_text(run_json_path(path, decoded.value(), opts)) + " / " +
                has_items_text(json_path_has_items(path, decoded.value(), opts));
  out.in_place = path_items_text(run_json_path_in_place(path, bytes, opts)) + " / " +
                 has_items_text(json_path_has_items_in_place(path, bytes, opts));
  return out;
}

}  // namespace viduvurar::sql::testing
