/*
 * Builds JSON values and the JSON-Schema fragments that tool descriptors are made of. Small
 * helpers wrap literals, obj and arr gather them into containers, and the schema functions combine
 * those into larger pieces. make_descriptor then joins the finished input and output schemas with
 * a name, a description and hints. The functions share no state, and each returns a new value.
 */
#include "mcp/memory/schema.hpp"

#include "memory/atoms.hpp"

namespace viduvurar::mcp {

JsonValue obj(std::initializer_list<Member> members) {
  // Elements of an initializer list are const, so each member is copied into the object, even one
  // the caller moved into the list.
  JsonValue out = JsonValue::object();
  for (const Member& m : members) out.set(std::string(m.first), m.second);
  return out;
}

JsonValue arr(std::initializer_list<JsonValue> items) {
  JsonValue out = JsonValue::array();
  for (const JsonValue& v : items) out.push(v);
  return out;
}

JsonValue str(std::string_view s) { return JsonValue::string(std::string(s)); }
JsonValue num(std::string_view text) { return JsonValue::number(std::string(text)); }
JsonValue boolean(bool b) { return JsonValue::boolean(b); }

JsonValue strings(std::initializer_list<std::string_view> items) {
  JsonValue out = JsonValue::array();
  for (std::string_view s : items) out.push(str(s));
  return out;
}

JsonValue atom_id_schema() {
  // The maximum is 2^53 - 1, up to which a double holds every integer exactly, so JSON readers
  // that use doubles keep ids intact.
  return obj({{"type", str("integer")}, {"minimum", num("1")}, {"maximum", num("9007199254740991")}});
}

JsonValue nullable(JsonValue schema) { return obj({{"anyOf", arr({std::move(schema), obj({{"type", str("null")}})})}}); }

JsonValue finite_float_schema() {
  return obj({{"type", str("number")}, {"minimum", num("-3.4028235e+38")}, {"maximum", num("3.4028235e+38")}});
}

JsonValue edge_kind_list() {
  JsonValue out = JsonValue::array();
  // Counts from 0 to SimilarTo, so the enum must stay contiguous with SimilarTo last; a kind added
  // after it would be missing from the schema.
  for (int i = 0; i <= static_cast<int>(memory::EdgeKind::SimilarTo); ++i)
    out.push(str(memory::edge_kind_name(static_cast<memory::EdgeKind>(i))));
  return out;
}

JsonValue nullable_integer_schema() { return obj({{"type", strings({"integer", "null"})}}); }

JsonValue object_schema(JsonValue properties, std::initializer_list<std::string_view> required) {
  JsonValue out = obj({{"type", str("object")}, {"additionalProperties", boolean(false)}});
  // Set separately so the properties can be moved in, which obj's initializer list would not
  // allow.
  out.set("properties", std::move(properties));
  if (required.size() > 0) out.set("required", strings(required));
  return out;
}

ToolDescriptor make_descriptor(std::string_view name, std::string_view description, JsonValue input_schema,
                               JsonValue output_schema, Hints hints) {
  ToolDescriptor d;
  d.input_schema = std::move(input_schema);
  d.output_schema = std::move(output_schema);
  d.name = std::string(name);
  d.description = std::string(description);
  d.read_only_hint = hints.read_only;
  d.destructive_hint = hints.destructive;
  d.idempotent_hint = hints.idempotent;
  d.open_world_hint = hints.open_world;
  return d;
}

}  // namespace viduvurar::mcp
