/*
 * Builds JSON arrays and objects from aggregated SQL values. Both builders first add up the size
 * of their input and check it against the limit, then convert value by value into a JsonValue
 * tree, and finally turn the tree into a JSON or JSONB value. The first error ends the build.
 */
#include "sql/exec/aggregate/json_aggregate_services.hpp"

#include "sql/convert/render.hpp"
#include "sql/json/value_json.hpp"
#include "sql/limits.hpp"

namespace viduvurar::exec {
namespace {

using sql::InterruptContext;
using sql::JsonValue;
using sql::SqlError;
using sql::Value;
using sql::ValueTag;

std::string display_value(const Value& v) { return sql::render_value(v); }

sql::DataType kind_type(bool jsonb) { return sql::DataType::of(jsonb ? ValueTag::Jsonb : ValueTag::Json); }

class JsonLayerAggregates final : public JsonAggregateServices {
 public:
  Result<Value, SqlError> json_array_from_values(std::span<const Value> values, bool jsonb,
                                                 const CancelToken* token) const override {
    std::uint64_t total = values.size();  // a null or a separator at least
    // The sum is taken and checked before any element is converted, so an oversized result is
    // refused before its tree takes up memory.
    for (const Value& v : values) total += sql::built_value_bytes(v);
    VIDU_TRY(sql::check_built_size(jsonb ? "jsonb_agg" : "json_agg", total));
    InterruptContext ctx{token, 0};
    // Without a token the conversion calls get a null context instead of one with nothing to poll.
    InterruptContext* c = token ? &ctx : nullptr;
    JsonValue arr = JsonValue::array();
    arr.items().reserve(values.size());
    for (const Value& v : values) arr.push(VIDU_TRY(sql::value_to_json(v, c, &display_value)));
    return sql::json_to_sql_value(std::move(arr), kind_type(jsonb), c);
  }

  Result<Value, SqlError> json_object_from_pairs(std::span<const std::pair<Value, Value>> pairs, bool jsonb,
                                                 const CancelToken* token) const override {
    std::uint64_t total = pairs.size();
    // Pairs with a NULL key are counted here too, although the loop below drops them.
    for (const auto& [key, value] : pairs) total += sql::built_value_bytes(key) + sql::built_value_bytes(value);
    VIDU_TRY(sql::check_built_size(jsonb ? "jsonb_object_agg" : "json_object_agg", total));
    InterruptContext ctx{token, 0};
    InterruptContext* c = token ? &ctx : nullptr;
    JsonValue obj = JsonValue::object();
    for (const auto& [key, value] : pairs) {
      if (key.is_null()) continue;
      // Names are plain text whatever the key's type, so an INTEGER key 1 and a TEXT key '1' meet
      // in the same member and the later pair wins.
      std::string name = key.is(ValueTag::Text) || key.is(ValueTag::Json)
                             ? VIDU_TRY(sql::chunked_copy(key.as_text(), c))
                             : sql::render_value(key);
      obj.set(std::move(name), VIDU_TRY(sql::value_to_json(value, c, &display_value)));
    }
    return sql::json_to_sql_value(std::move(obj), kind_type(jsonb), c);
  }
};

}  // namespace

const JsonAggregateServices& json_aggregate_services() noexcept {
  // Created on the first call and kept until the program ends, so the reference may be stored; C++
  // makes this initialisation thread-safe.
  static const JsonLayerAggregates instance;
  return instance;
}

}  // namespace viduvurar::exec
