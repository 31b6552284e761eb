/*
 * Decodes JSON values into typed fields as a RecordSpec describes them, and words the errors a
 * client sees. Control runs from decode_record through decode_members to decode_field, and back
 * into decode_record when a field is itself a struct, so nested records follow the same rules. The
 * first error ends decoding and travels up unchanged. Decoded results hold pointers into the JSON
 * they came from, so that JSON must outlive them.
 */
#include "mcp/memory/decode.hpp"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "mcp/memory/numbers.hpp"

namespace viduvurar::mcp {
namespace {

using sql::JsonKind;

// A string as a client sees it in a message: quoted, with quotes,
// backslashes and control characters escaped.
std::string client_quoted(std::string_view s) {
  // Bytes of 0x80 and above pass through unchanged, which keeps multi-byte UTF-8 characters whole.
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

// Plain naming hides the value. Otherwise an integer literal keeps the text it was sent with,
// while other numbers are shown as the double they convert to.
std::string describe_number(std::string_view text, Naming naming) {
  if (naming == Naming::Plain) return "number";
  if (integer_literal(text)) return fmt::format("integer `{}`", text);
  const double d = f64_from_text(text);
  // A number that does not convert to a finite double is named by its sign alone.
  if (!std::isfinite(d)) return fmt::format("floating point `{}`", d < 0 ? "-inf" : "inf");
  return fmt::format("floating point `{}`", f64_text(d));
}

Result<std::int64_t, std::string> integer_of(const JsonValue& v, Naming naming) {
  if (v.kind() != JsonKind::Number) return Err{invalid_type(v, "a JSON number", naming)};
  const auto whole = whole_number(v.text());
  if (!whole) return Err{std::string("expected an integer")};
  return *whole;
}

// Accepts a struct either as an object, matched by name, or as an array, matched by position in
// the record's field order. The array form is open only to records that have a struct_name.
Result<FieldValue, std::string> decode_struct(const JsonValue& v, const FieldSpec& field) {
  const RecordSpec& record = *field.record;
  FieldValue out;
  out.present = true;
  if (v.kind() == JsonKind::Object) {
    auto decoded = decode_record(v, record);
    if (!decoded) return Err{std::move(decoded).error()};
    out.nested = std::move(decoded.value().fields);
    return out;
  }
  if (v.kind() == JsonKind::Array && !record.struct_name.empty()) {
    const std::size_t n = record.fields.size();
    const auto& items = v.items();
    for (std::size_t i = 0; i < n; ++i) {
      // Optional fields cannot be left out of the array form: two items for a three-field struct
      // fail with "invalid length 2".
      if (i >= items.size())
        return Err{fmt::format("invalid length {}, expected struct {} with {} elements", items.size(),
                               record.struct_name, n)};
      auto element = decode_field(items[i], record.fields[i]);
      if (!element) return Err{std::move(element).error()};
      out.nested.push_back(std::move(element).value());
    }
    // Surplus items are reported only after the expected ones decoded, so a bad element wins over
    // a wrong length.
    if (items.size() > n) return Err{fmt::format("invalid length {}, expected fewer elements in array", items.size())};
    return out;
  }
  return Err{invalid_type(v, fmt::format("struct {}", record.struct_name), field.naming)};
}

}  // namespace

std::string describe_value(const JsonValue& v, Naming naming) {
  switch (v.kind()) {
    case JsonKind::Null: return "null";
    case JsonKind::Boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonKind::Number: return describe_number(v.text(), naming);
    case JsonKind::String: return "string " + client_quoted(v.text());
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
  }
  return "null";
}

std::string invalid_type(const JsonValue& received, std::string_view expectation, Naming naming) {
  return fmt::format("invalid type: {}, expected {}", describe_value(received, naming), expectation);
}

// Gives "`a`", "`a` or `b`", or "one of `a`, `b`, `c`" by the number of names. An empty list would
// yield a bare "one of ", so callers need at least one name.
std::string expected_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  return fmt::format("unknown field `{}`, expected {}", name, expected_list(expected));
}

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

// Decodes one value by its field type. A null taken as absent returns early with present still
// false, and so skips the field's validate hook; other accepted values reach the end, where
// present is set.
Result<FieldValue, std::string> decode_field(const JsonValue& v, const FieldSpec& field) {
  FieldValue out;
  const Naming naming = field.naming;
  const bool is_null = v.kind() == JsonKind::Null;
  switch (field.type) {
    // The optional types differ from their plain forms only in accepting null, hence the
    // fallthrough here and in the cases below.
    case FieldType::OptString:
      if (is_null) return out;
      [[fallthrough]];
    case FieldType::String:
      if (v.kind() != JsonKind::String) return Err{invalid_type(v, "a string", naming)};
      out.text = v.text();
      break;
    case FieldType::Bool:
      if (v.kind() != JsonKind::Boolean) return Err{invalid_type(v, "a boolean", naming)};
      out.flag = v.as_bool();
      break;
    case FieldType::Integer:
    case FieldType::U32: {
      auto i = integer_of(v, naming);
      if (!i) return Err{std::move(i).error()};
      // Integer and U32 share the conversion, and only U32 is then held to 0..4294967295.
      if (field.type == FieldType::U32 && (*i < 0 || *i > 4294967295LL))
        return Err{std::string("integer is out of u32 range")};
      out.integer = *i;
      break;
    }
    case FieldType::OptInteger: {
      if (is_null) return out;
      if (v.kind() != JsonKind::Number) return Err{invalid_type(v, "a JSON number", naming)};
      const auto whole = whole_number(v.text());
      if (!whole) return Err{std::string("expected an integer or null")};
      out.integer = *whole;
      break;
    }
    case FieldType::OptF32:
      if (is_null) return out;
      [[fallthrough]];
    case FieldType::F32:
      if (v.kind() != JsonKind::Number) return Err{invalid_type(v, "f32", naming)};
      out.f32 = f32_from_text(v.text());
      break;
    case FieldType::Json:
      if (is_null) return out;
      // Stores the address, not a copy, so v has to stay alive and in place while the field is
      // used.
      out.json = &v;
      break;
    // Unlike Json, this type keeps a null as a present value, so the reader can tell it from an
    // absent member.
    case FieldType::AnyValue: out.json = &v; break;
    case FieldType::OptObject:
      if (is_null) return out;
      [[fallthrough]];
    case FieldType::Object:
      if (v.kind() != JsonKind::Object) return Err{invalid_type(v, "a map", naming)};
      out.json = &v;
      break;
    case FieldType::IdList: {
      if (v.kind() != JsonKind::Array) return Err{invalid_type(v, "a sequence", naming)};
      // A separate pass over the kinds comes first, so a non-number anywhere in the list is
      // reported before a number that is not whole: for [1.5, "x"] the error names the string.
      for (const JsonValue& e : v.items())
        if (e.kind() != JsonKind::Number) return Err{invalid_type(e, "a JSON number", naming)};
      out.ids.reserve(v.items().size());
      for (const JsonValue& e : v.items()) {
        const auto whole = whole_number(e.text());
        if (!whole) return Err{std::string("expected an integer")};
        out.ids.push_back(*whole);
      }
      break;
    }
    case FieldType::StringList:
      if (v.kind() != JsonKind::Array) return Err{invalid_type(v, "a sequence", naming)};
      for (const JsonValue& e : v.items()) {
        if (e.kind() != JsonKind::String) return Err{invalid_type(e, "a string", naming)};
        out.strings.push_back(e.text());
      }
      break;
    case FieldType::Struct:
      // Without the nullable flag a null goes on to decode_struct, which refuses it as an invalid
      // type.
      if (is_null && field.nullable) return out;
      return decode_struct(v, field);
  }
  out.present = true;
  // The hook sees the original JSON value, and only after its type was accepted, so it need not
  // repeat the type check.
  if (field.validate) {
    auto checked = field.validate(v);
    if (!checked) return Err{std::move(checked).error()};
  }
  return out;
}

// Walks the members in the order given and places each value at its field's index in the spec,
// which lets callers read fields by position. Type errors come up during the walk, missing fields
// after it.
Result<Decoded, std::string> decode_members(std::span<const JsonMember* const> members, const RecordSpec& spec) {
  Decoded out;
  out.fields.resize(spec.fields.size());
  // Kept apart from present, because a member sent as null was still given: it satisfies required
  // even where it decodes as absent.
  std::vector<bool> seen(spec.fields.size(), false);
  const JsonMember* first_unknown = nullptr;
  for (const JsonMember* m : members) {
    std::size_t index = spec.fields.size();
    for (std::size_t i = 0; i < spec.fields.size(); ++i)
      if (spec.fields[i].name == m->key) {
        index = i;
        break;
      }
    if (index == spec.fields.size()) {
      // Listed and NoFields stop at once, so an unknown member can hide a type error further on.
      // Unlisted remembers the first one for later, and Collect hands them all to the caller in
      // rest.
      switch (spec.unknown) {
        case UnknownFields::Listed: {
          std::vector<std::string_view> names;
          for (const FieldSpec& f : spec.fields) names.push_back(f.name);
          return Err{unknown_field(m->key, names)};
        }
        case UnknownFields::NoFields:
          return Err{fmt::format("unknown field `{}`, there are no fields", m->key)};
        case UnknownFields::Unlisted:
          if (!first_unknown) first_unknown = m;
          break;
        case UnknownFields::Collect: out.rest.push_back(m); break;
      }
      continue;
    }
    auto value = decode_field(m->value, spec.fields[index]);
    if (!value) return Err{std::move(value).error()};
    // A repeated key overwrites the earlier value, so the last occurrence counts, though each one
    // must decode.
    out.fields[index] = std::move(value).value();
    seen[index] = true;
  }
  // Goes by spec order, so with several required fields missing the first one declared is named.
  for (std::size_t i = 0; i < spec.fields.size(); ++i)
    if (spec.fields[i].required && !seen[i]) return Err{missing_field(spec.fields[i].name)};
  if (first_unknown) return Err{fmt::format("unknown field `{}`", first_unknown->key)};
  return out;
}

// Expects an object. It passes on pointers to the members rather than copies, and any that end up
// in rest still point into the object.
Result<Decoded, std::string> decode_record(const JsonValue& object, const RecordSpec& spec) {
  std::vector<const JsonMember*> members;
  members.reserve(object.members().size());
  for (const JsonMember& m : object.members()) members.push_back(&m);
  return decode_members(members, spec);
}

}  // namespace viduvurar::mcp
