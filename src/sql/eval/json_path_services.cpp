// Stand-ins for the SQL/JSON path language until it is built: every path
// function and path operator answers Unsupported naming itself. The path
// implementation replaces this file.
#include <fmt/format.h>

#include "sql/eval/json_services.hpp"

namespace viduvurar::eval {

namespace {

JsonResult not_built(std::string_view what) {
  return Err{sql::SqlError::unsupported(fmt::format("scalar function: {}", what))};
}

}  // namespace

JsonResult eval_json_value(const Value&, const Value&, const CancelToken*) { return not_built("JSON_VALUE"); }
JsonResult eval_json_query(const Value&, const Value&, const CancelToken*) { return not_built("JSON_QUERY"); }
JsonResult eval_json_exists(const Value&, const Value&, const CancelToken*) { return not_built("JSON_EXISTS"); }

JsonResult eval_jsonb_path_function(JsonPathFunction f, std::span<const Value>, const CancelToken*) {
  static constexpr std::string_view kNames[] = {"JSONB_PATH_EXISTS",         "JSONB_PATH_MATCH",
                                                "JSONB_PATH_QUERY_ARRAY",    "JSONB_PATH_QUERY_FIRST",
                                                "JSONB_PATH_EXISTS_TZ",      "JSONB_PATH_MATCH_TZ",
                                                "JSONB_PATH_QUERY_ARRAY_TZ", "JSONB_PATH_QUERY_FIRST_TZ"};
  return not_built(kNames[static_cast<int>(f)]);
}

Result<bool, sql::SqlError> eval_path_exists(const sql::JsonValue&, std::string_view, sql::InterruptContext*) {
  return Err{sql::SqlError::unsupported("JSON path operator @?")};
}

JsonResult eval_json_path_match(const Value&, const Value&, const CancelToken*) {
  return Err{sql::SqlError::unsupported("SQL/JSON path operator @@")};
}

}  // namespace viduvurar::eval
