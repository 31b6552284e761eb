/*
 * Turns SQL values into JsonValue trees and trees back into SQL values, and takes single lookup
 * steps inside a tree. value_to_json dispatches on the value's tag: scalars become nodes directly,
 * JSON and JSONB go through value_as_json to the parser or decoder, and arrays recurse. On the way
 * back, json_operator_result settles the target type and json_to_sql_value either renders with
 * polling or hands over to json_into_value. The interrupt context may be null throughout, and a
 * failed poll leaves through VIDU_TRY like any other error.
 */
#include "sql/json/value_json.hpp"

#include <fmt/format.h>

#include <cmath>

#include "sql/json/jsonb.hpp"
#include "sql/json/parse.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::sql {
namespace {

const CancelToken* token_of(const InterruptContext* ctx) { return ctx ? ctx->token : nullptr; }

Result<void, SqlError> poll(InterruptContext* ctx) {
  if (ctx) return ctx->poll();
  return {};
}

Result<JsonValue, SqlError> blob_to_json(std::string_view bytes, InterruptContext* ctx) {
  VIDU_TRY(poll(ctx));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The unsigned cast matters: a plain char of 0x80 or above may be negative, and its shift
    // would index before kHex. Byte 0xAF gives 10 and 15, written as "af".
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  VIDU_TRY(poll(ctx));
  return JsonValue::string(std::move(out));
}

Result<JsonValue, SqlError> vector_to_json(std::span<const float> elements, InterruptContext* ctx) {
  JsonValue arr = JsonValue::array();
  arr.items().reserve(elements.size());
  for (float f : elements) {
    if (ctx) VIDU_TRY(ctx->poll_counted());
    const double d = f;
    // A vector element that is inf or NaN becomes null, while a lone REAL of that kind is refused
    // in value_to_json.
    arr.push(std::isfinite(d) ? JsonValue::number(json_float_text(d)) : JsonValue::null());
  }
  return arr;
}

SqlError cannot_serialize(DataType type) {
  return SqlError::invalid_value(fmt::format("cannot serialize JSON to {}", fmt_data_type(type)));
}

}  // namespace

Result<JsonValue, SqlError> value_as_json(const Value& v, InterruptContext* ctx) {
  switch (v.tag()) {
    case ValueTag::Json: return parse_json(v.as_text(), ctx);
    case ValueTag::Jsonb: return decode_jsonb(v.as_bytes(), ctx);
    default: return Err{SqlError::type_mismatch("JSON or JSONB", fmt_data_type(type_of(v)))};
  }
}

Result<JsonValue, SqlError> value_to_json(const Value& v, InterruptContext* ctx, ValueDisplayFn display) {
  if (ctx) VIDU_TRY(ctx->poll_counted());
  switch (v.tag()) {
    case ValueTag::Null: return JsonValue::null();
    case ValueTag::Integer: return JsonValue::number(std::to_string(v.as_int()));
    case ValueTag::Real:
      if (!std::isfinite(v.as_real())) return Err{SqlError::invalid_value("non-finite number")};
      return JsonValue::number(json_float_text(v.as_real()));
    case ValueTag::Text: return JsonValue::string(VIDU_TRY(json_read_string(v.as_text(), token_of(ctx))));
    case ValueTag::Blob: return blob_to_json(v.as_bytes(), ctx);
    case ValueTag::Boolean: return JsonValue::boolean(v.as_bool());
    case ValueTag::Json:
    case ValueTag::Jsonb: return value_as_json(v, ctx);
    case ValueTag::Array: {
      JsonValue arr = JsonValue::array();
      arr.items().reserve(v.as_array().size());
      // Each element takes its own counted poll on entry, and the first one that fails ends the
      // whole array with its error.
      for (const Value& e : v.as_array()) arr.push(VIDU_TRY(value_to_json(e, ctx, display)));
      return arr;
    }
    case ValueTag::Vector: return vector_to_json(v.as_vector(), ctx);
    default:
      if (!display) return Err{SqlError::unsupported(fmt::format("JSON of {}", fmt_data_type(type_of(v))))};
      return JsonValue::string(display(v));
  }
}

Result<Value, SqlError> json_into_value(JsonValue doc, DataType type) {
  if (type.tag == ValueTag::Json) {
    std::string text;
    write_json_value(doc, text);
    return Value::json(text);
  }
  if (type.tag == ValueTag::Jsonb) {
    std::string bytes;
    VIDU_TRY(json_to_jsonb(doc, bytes));
    return Value::jsonb(bytes);
  }
  return Err{cannot_serialize(type)};
}

Result<Value, SqlError> json_to_sql_value(JsonValue doc, DataType type, InterruptContext* ctx) {
  // A context without a token counts as no context here, so the document is written by the
  // unpolled path.
  if (!ctx || !ctx->token) return json_into_value(std::move(doc), type);
  if (type.tag == ValueTag::Json) return Value::json(VIDU_TRY(render_json(doc, false, ctx)));
  if (type.tag == ValueTag::Jsonb) {
    std::string bytes;
    VIDU_TRY(json_to_jsonb(doc, bytes, ctx));
    return Value::jsonb(bytes);
  }
  return Err{cannot_serialize(type)};
}

Result<Value, SqlError> json_operator_result(JsonValue doc, DataType type, InterruptContext* ctx) {
  // Narrowing the target to JSON or JSONB first means the unsupported-type error cannot arise
  // here; a TEXT target, say, yields JSONB.
  return json_to_sql_value(std::move(doc),
                           type.tag == ValueTag::Json ? DataType::of(ValueTag::Json) : DataType::of(ValueTag::Jsonb),
                           ctx);
}

Result<const JsonValue*, SqlError> json_step_by_value(const JsonValue& doc, const Value& key,
                                                      InterruptContext* ctx) {
  if (ctx) VIDU_TRY(ctx->poll_counted());
  if (doc.kind() == JsonKind::Object && key.tag() == ValueTag::Text) return doc.find(key.as_text());
  if (doc.kind() == JsonKind::Array && key.tag() == ValueTag::Integer) {
    // The size is made signed so that a negative index can be added to it. With 3 elements, -1
    // becomes 2, while -4 becomes -1 and fails the range check below.
    const std::int64_t n = static_cast<std::int64_t>(doc.items().size());
    std::int64_t k = key.as_int();
    if (k < 0) k += n;  // k > INT64_MIN + n never overflows: n is a size
    if (k >= 0 && k < n) return &doc.items()[static_cast<std::size_t>(k)];
  }
  // A null pointer is a successful result meaning no match, not an error.
  return static_cast<const JsonValue*>(nullptr);
}

}  // namespace viduvurar::sql
