// Small helpers for building request bodies and reading replies as
// JsonValues: typed member lookups that answer "absent" for a member of
// another kind, and unsigned integer reading from a number's text.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sql/json/document.hpp"

namespace viduvurar::llm {

using sql::JsonKind;
using sql::JsonValue;

inline JsonValue json_text(std::string_view s) { return JsonValue::string(std::string(s)); }

inline JsonValue json_u64(std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return JsonValue::number(std::string(buf, r.ptr));
}

// {"content": content, "role": role}: a message of either wire format.
inline JsonValue role_message(std::string_view role, JsonValue content) {
  JsonValue m = JsonValue::object();
  m.set("content", std::move(content));
  m.set("role", json_text(role));
  return m;
}

// The member when `v` is an object holding it.
inline const JsonValue* member(const JsonValue& v, std::string_view key) {
  return v.kind() == JsonKind::Object ? v.find(key) : nullptr;
}

// The member's text when it is a string.
inline const std::string* string_member(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  return m && m->kind() == JsonKind::String ? &m->text() : nullptr;
}

// A number written as plain decimal digits (no sign, fraction or exponent)
// that fits 64 bits; anything else is none.
inline std::optional<std::uint64_t> unsigned_integer(const JsonValue* v) {
  if (!v || v->kind() != JsonKind::Number) return std::nullopt;
  const std::string& t = v->text();
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t out = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return out;
}

inline std::optional<std::uint32_t> unsigned_integer32(const JsonValue* v) {
  const auto u = unsigned_integer(v);
  if (!u || *u > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(*u);
}

}  // namespace viduvurar::llm
