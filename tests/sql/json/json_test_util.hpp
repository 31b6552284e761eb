// Shared helpers of the JSON tests: running an operation with and without an
// (untripped) cancellation token, byte strings written in hex, and the plain
// byte-by-byte form of a JSON string.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <string_view>

#include "sql/hex.hpp"
#include "sql/interrupt.hpp"
#include "sql/json/document.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/parse.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::sql::testing {

// A string's quoted JSON form built the plain way, a byte at a time: the
// form the writers must give byte for byte.
inline std::string escaped_byte_by_byte(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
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

// A random JSON text of scalars and keys from the lists: at each level a
// scalar (half the time) or an array or object of fewer than `width` items,
// scalars only below four levels.
inline std::string random_json_text(std::mt19937& rnd, std::span<const char* const> scalars,
                                    std::span<const char* const> keys, int width, int depth = 0) {
  auto pick = [&](std::size_t n) { return static_cast<int>(rnd() % static_cast<unsigned>(n)); };
  const int kind = depth > 3 ? 0 : pick(4);
  if (kind <= 1) return scalars[static_cast<std::size_t>(pick(scalars.size()))];
  std::string out(1, kind == 2 ? '[' : '{');
  for (int i = 0, n = pick(static_cast<std::size_t>(width)); i < n; ++i) {
    if (i) out += ',';
    if (kind == 3) out += std::string("\"") + keys[static_cast<std::size_t>(pick(keys.size()))] + "\":";
    out += random_json_text(rnd, scalars, keys, width, depth + 1);
  }
  out += kind == 2 ? ']' : '}';
  return out;
}

}  // namespace viduvurar::sql::testing
