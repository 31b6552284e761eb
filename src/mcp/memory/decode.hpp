// The strict argument decoder of the memory tools: one table per argument
// record (field name, type, required or defaulted, what null means), one
// walk over the arguments object in ascending byte order of the member
// names (the order JsonValue keeps), and the exact texts a client sees.
//
// Texts:
//   unknown field `{name}`, expected {list}      list: "`a`", "`a` or `b`",
//                                                "one of `a`, `b`, `c`"
//   unknown field `{name}`                       (Unlisted records)
//   unknown field `{name}`, there are no fields  (NoFields records)
//   missing field `{name}`                       first absent required field
//                                                in declaration order
//   invalid type: {received}, expected {expectation}
//   expected an integer / expected an integer or null / integer is out of
//   u32 range
//
// A received value is named "boolean `true`", "number" (Plain) or "integer
// `5`" / "floating point `1.5`" (Detailed: an integer literal that fits 64
// bits, else the shortest double form), "string \"...\"" (escaped), "null",
// "sequence", "map".
//
// Field types and null:
//   String      a string ("a string"); null is a type error
//   OptString   a string; null is absent
//   Bool        a boolean ("a boolean"); null is a type error
//   Integer     a whole number within +-(2^53 - 1) in any number form ("a
//               JSON number"; "expected an integer"); null is a type error
//   U32         Integer, then 0..4294967295 ("integer is out of u32 range")
//   OptInteger  null absent; "expected an integer or null" for other numbers
//   F32         a number read as the nearest 32-bit float ("f32")
//   OptF32      the same; null is absent
//   Json        any value; null is absent
//   AnyValue    any value, null included
//   Object      an object ("a map"); null is a type error
//   OptObject   an object; null is absent
//   IdList      an array ("a sequence"), every element a number ("a JSON
//               number"), then every number whole within +-(2^53 - 1)
//               ("expected an integer"): two passes, so a type error wins
//   StringList  an array ("a sequence") of strings ("a string")
//   Struct      a nested record (object; or, when the record allows, an
//               array of its fields in declaration order); `nullable`
//               makes null absent
//
// Unknown members: Listed fails at the member's turn; Unlisted fails after
// every type error and the missing fields (a record whose members were set
// aside from an enclosing one); NoFields fails at its turn; Collect keeps
// them, in order, for the caller.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "sql/json/document.hpp"

namespace viduvurar::mcp {

using sql::JsonMember;
using sql::JsonValue;

enum class Naming : std::uint8_t { Plain, Detailed };

enum class FieldType : std::uint8_t {
  String,
  OptString,
  Bool,
  Integer,
  U32,
  OptInteger,
  F32,
  OptF32,
  Json,
  AnyValue,
  Object,
  OptObject,
  IdList,
  StringList,
  Struct,
};

enum class UnknownFields : std::uint8_t { Listed, Unlisted, NoFields, Collect };

struct RecordSpec;

struct FieldSpec {
  std::string_view name;
  FieldType type;
  bool required = false;
  Naming naming = Naming::Plain;
  const RecordSpec* record = nullptr;  // Struct
  bool nullable = false;               // Struct: null is absent
  // Further checks of a present value at the member's turn (a record
  // decoded by its tool, such as a list of nested records).
  Result<void, std::string> (*validate)(const JsonValue&) = nullptr;
};

struct RecordSpec {
  std::span<const FieldSpec> fields;
  UnknownFields unknown = UnknownFields::Listed;
  std::string_view struct_name = {};  // "struct <name>" expectations; the array form when set
};

// One decoded field. Strings and JSON values point into the arguments,
// which outlive the decoded record.
struct FieldValue {
  bool present = false;
  bool flag = false;
  std::int64_t integer = 0;
  float f32 = 0.0f;
  std::string_view text;
  const JsonValue* json = nullptr;
  std::vector<std::int64_t> ids;
  std::vector<std::string_view> strings;
  std::vector<FieldValue> nested;  // Struct: its fields in declaration order
};

struct Decoded {
  std::vector<FieldValue> fields;         // in declaration order
  std::vector<const JsonMember*> rest;    // Collect: the members of no field
  const FieldValue& operator[](std::size_t i) const { return fields[i]; }
};

// Decodes an arguments object (the caller has checked it is one).
Result<Decoded, std::string> decode_record(const JsonValue& object, const RecordSpec& spec);
// Decodes members set aside by an enclosing record, in their order.
Result<Decoded, std::string> decode_members(std::span<const JsonMember* const> members, const RecordSpec& spec);
// Decodes one value as the field would.
Result<FieldValue, std::string> decode_field(const JsonValue& value, const FieldSpec& field);

// "invalid type: {received}, expected {expectation}".
std::string invalid_type(const JsonValue& received, std::string_view expectation, Naming naming = Naming::Plain);
// The naming of a received value.
std::string describe_value(const JsonValue& received, Naming naming);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_list(std::span<const std::string_view> names);
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string missing_field(std::string_view name);

}  // namespace viduvurar::mcp
