// Shared helpers of the JSON tests: running an operation with and without an
// (untripped) cancellation token, and byte strings written in hex.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "sql/hex.hpp"
#include "sql/interrupt.hpp"
#include "sql/json/document.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/parse.hpp"

namespace viduvurar::sql::testing {

inline std::string bytes_of_hex(std::string_view h) {
  const auto v = unhex(h);
  return std::string(v.begin(), v.end());
}

inline std::string hex_of(std::string_view b) {
  return hex(std::vector<std::uint8_t>(b.begin(), b.end()));
}

// The same JSONB document with its root header written in the longest length
// form: it decodes alike but is not canonical, so readers take the decoding
// route.
inline std::string widened_root(std::string_view bytes) {
  const auto h = jsonb_read_header(bytes);
  if (!h || h->type < JsonbType::String) return std::string(bytes);
  std::string out(1, static_cast<char>((static_cast<unsigned>(h->type) << 4) | 15));
  for (int k = 0; k < 8; ++k) out.push_back(static_cast<char>((h->length >> (8 * k)) & 0xFF));
  out.append(bytes.substr(h->header_size));
  return out;
}

// The JSONB bytes of a JSON text (which must parse).
inline std::string jsonb_of(std::string_view text) {
  std::string out;
  const auto doc = parse_json(text);
  EXPECT_TRUE(doc.ok() && json_to_jsonb(*doc, out).ok()) << text;
  return out;
}

// Calls f(ctx) once with no context and once with a context holding a live token.
template <class F>
void with_and_without_token(F f) {
  f(static_cast<InterruptContext*>(nullptr));
  CancelToken token;
  InterruptContext ctx{&token};
  f(&ctx);
}

// `depth` containers around the leaf, alternating one-member objects {"k":..}
// (innermost) and one-element arrays.
inline JsonValue nested_document(int depth, JsonValue leaf) {
  JsonValue doc = std::move(leaf);
  for (int i = 0; i < depth; ++i) {
    JsonValue wrap = (i % 2) ? JsonValue::array() : JsonValue::object();
    if (i % 2)
      wrap.push(std::move(doc));
    else
      wrap.set("k", std::move(doc));
    doc = std::move(wrap);
  }
  return doc;
}

}  // namespace viduvurar::sql::testing
