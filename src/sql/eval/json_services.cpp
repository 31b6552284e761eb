#include "sql/eval/json_services.hpp"

#include <fmt/format.h>

namespace viduvurar::eval {

namespace {

JsonResult not_built(std::string_view what) {
  return Err{sql::SqlError::unsupported(fmt::format("scalar function: {}", what))};
}

std::string_view kind_prefix(JsonResultKind kind) {
  return kind == JsonResultKind::Jsonb ? "JSONB_" : "JSON_";
}

}  // namespace

JsonResult eval_to_json(const Value&, JsonResultKind kind, const CancelToken*) {
  return not_built(kind == JsonResultKind::Jsonb ? "TO_JSONB" : "TO_JSON");
}
JsonResult eval_json_valid(const Value&, const CancelToken*) { return not_built("JSON_VALID"); }
JsonResult eval_json_typeof(const Value&, const CancelToken*) { return not_built("JSON_TYPEOF"); }
JsonResult eval_json_pretty(const Value&, const CancelToken*) { return not_built("JSON_PRETTY"); }
JsonResult eval_jsonb_array_length(const Value&, const CancelToken*) {
  return not_built("JSONB_ARRAY_LENGTH");
}
JsonResult eval_jsonb_object_length(const Value&, const CancelToken*) {
  return not_built("JSONB_OBJECT_LENGTH");
}
JsonResult eval_json_strip_nulls(const Value&, JsonResultKind kind, const CancelToken*) {
  return not_built(fmt::format("{}STRIP_NULLS", kind_prefix(kind)));
}
JsonResult eval_json_value(const Value&, const Value&, const CancelToken*) { return not_built("JSON_VALUE"); }
JsonResult eval_json_query(const Value&, const Value&, const CancelToken*) { return not_built("JSON_QUERY"); }
JsonResult eval_json_exists(const Value&, const Value&, const CancelToken*) {
  return not_built("JSON_EXISTS");
}
JsonResult eval_json_extract(const Value&, const Value&, const CancelToken*) {
  return not_built("JSON_EXTRACT");
}
JsonResult eval_json_get(const Value&, const Value&, const CancelToken*) { return not_built("JSON_HAS_KEY"); }
JsonResult eval_json_has_any_key(const Value&, const Value&, const CancelToken*) {
  return not_built("JSON_HAS_ANY_KEY");
}
JsonResult eval_json_has_all_keys(const Value&, const Value&, const CancelToken*) {
  return not_built("JSON_HAS_ALL_KEYS");
}
JsonResult eval_json_extract_path(std::span<const Value>, JsonResultKind kind, bool text_mode,
                                  const CancelToken*) {
  return not_built(fmt::format("{}EXTRACT_PATH{}", kind_prefix(kind), text_mode ? "_TEXT" : ""));
}
JsonResult eval_json_set(const Value&, const Value&, const Value&, bool, JsonResultKind kind,
                         const CancelToken*) {
  return not_built(fmt::format("{}SET", kind_prefix(kind)));
}
JsonResult eval_json_insert(const Value&, const Value&, const Value&, bool, JsonResultKind kind,
                            const CancelToken*) {
  return not_built(fmt::format("{}INSERT", kind_prefix(kind)));
}
JsonResult eval_json_object(std::span<const Value>, const CancelToken*) { return not_built("JSON_OBJECT"); }
JsonResult eval_jsonb_build_array(std::span<const Value>, JsonResultKind kind, const CancelToken*) {
  return not_built(fmt::format("{}BUILD_ARRAY", kind_prefix(kind)));
}
JsonResult eval_jsonb_build_object(std::span<const Value>, JsonResultKind kind, const CancelToken*) {
  return not_built(fmt::format("{}BUILD_OBJECT", kind_prefix(kind)));
}

JsonResult eval_jsonb_path_function(JsonPathFunction f, std::span<const Value>, const CancelToken*) {
  static constexpr std::string_view kNames[] = {"JSONB_PATH_EXISTS",         "JSONB_PATH_MATCH",
                                                "JSONB_PATH_QUERY_ARRAY",    "JSONB_PATH_QUERY_FIRST",
                                                "JSONB_PATH_EXISTS_TZ",      "JSONB_PATH_MATCH_TZ",
                                                "JSONB_PATH_QUERY_ARRAY_TZ", "JSONB_PATH_QUERY_FIRST_TZ"};
  return not_built(kNames[static_cast<int>(f)]);
}

JsonResult eval_json_binary_op(const Value&, sql::BinOp op, const Value&, const CancelToken*) {
  return Err{sql::SqlError::unsupported(fmt::format("JSON operator {}", sql::binop_sql(op)))};
}
JsonResult eval_json_operator(const Value&, const Value&, const CancelToken*) {
  return Err{sql::SqlError::unsupported("JSON operator ||")};
}
JsonResult json_minus(const Value&, const Value&, const CancelToken*) {
  return Err{sql::SqlError::unsupported("JSON operator -")};
}

}  // namespace viduvurar::eval
