// Building the JSON of descriptors and results: a literal-style object
// builder (members given in any order; JsonValue keeps them sorted), and the
// JSON-Schema fragments several memory tools share:
//
//   atom_id_schema           {"maximum":9007199254740991,"minimum":1,"type":"integer"}
//   nullable(s)              {"anyOf":[s,{"type":"null"}]}
//   finite_float_schema      {"maximum":3.4028235e+38,"minimum":-3.4028235e+38,"type":"number"}
//   edge_kind_list           ["causes","contradicts","refines","precedes","supersedes",
//                             "derived_from","depends_on","similar_to"]
//   nullable_integer_schema  {"type":["integer","null"]}
//
// Schema numbers are written from their literal texts.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "mcp/tool/tool.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::mcp {

using sql::JsonValue;

using Member = std::pair<std::string_view, JsonValue>;

JsonValue obj(std::initializer_list<Member> members);
JsonValue arr(std::initializer_list<JsonValue> items);
JsonValue str(std::string_view s);
// A number from its literal text ("1", "-3.4028235e+38").
JsonValue num(std::string_view text);
JsonValue boolean(bool b);
JsonValue strings(std::initializer_list<std::string_view> items);

JsonValue atom_id_schema();
JsonValue nullable(JsonValue schema);
JsonValue finite_float_schema();
JsonValue edge_kind_list();
JsonValue nullable_integer_schema();
// {"type":"object","additionalProperties":false,"properties":...,"required":[...]}
// ("required" left out when empty).
JsonValue object_schema(JsonValue properties, std::initializer_list<std::string_view> required);

// A descriptor; the four hints as given (absent ones stay unset).
struct Hints {
  std::optional<bool> read_only;
  std::optional<bool> destructive;
  std::optional<bool> idempotent;
  std::optional<bool> open_world;
};
ToolDescriptor make_descriptor(std::string_view name, std::string_view description, JsonValue input_schema,
                               JsonValue output_schema, Hints hints);

}  // namespace viduvurar::mcp
