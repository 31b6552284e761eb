#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json_test_util.hpp"
#include "sql/json/gin_keys.hpp"
#include "sql/json/parse.hpp"

namespace viduvurar::sql {
namespace {

using testing::hex_of;
using testing::with_and_without_token;

std::vector<std::string> keys_b(const std::string& text, InterruptContext* ctx = nullptr) {
  std::vector<std::string> keys;
  auto r = gin_keys_walk_b(*parse_json(text), keys, ctx);
  EXPECT_TRUE(r.ok()) << text;
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> keys_a(const std::string& text, InterruptContext* ctx = nullptr) {
  std::vector<std::string> keys;
  auto r = gin_keys_walk_a(*parse_json(text), 0, keys, ctx);
  EXPECT_TRUE(r.ok()) << text;
  std::vector<std::string> hexed;
  for (const std::string& k : keys) hexed.push_back(hex_of(k));
  std::sort(hexed.begin(), hexed.end());
  return hexed;
}

TEST(GinKeys, JsonbOpsKeys) {
  using K = std::vector<std::string>;
  struct Case {
    std::string text;
    K keys;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[true,"x"]})",
       K{"\x01" "a", "\x01" "b", std::string("\x02" "a\0" "1", 4), "\x03" "true", "\x03" "x"}},
      {"5", K{}},
      {"[]", K{}},
      {"{}", K{}},
      // The string "1" and the number 1 (and "null" and null) share keys.
      {R"(["1",1,"null",null])", K{"\x03" "1", "\x03" "1", "\x03" "null", "\x03" "null"}},
      {R"([[{"k":{}}]])", K{"\x01" "k"}},
      {R"({"o":{"i":1.50}})", K{"\x01" "i", "\x01" "o", std::string("\x02" "i\0" "1.50", 7)}},
  };
  with_and_without_token([&](InterruptContext* ctx) {
    for (const Case& c : cases) {
      K want = c.keys;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(keys_b(c.text, ctx), want) << c.text;
    }
  });
}

TEST(GinKeys, JsonbPathOpsKeysArePinned) {
  using K = std::vector<std::string>;
  struct Case {
    std::string text;
    K keys;
  };
  // XXH64 seed 0, low 32 bits: these bytes are stored in indexes and must never change.
  const Case cases[] = {
      {"1", K{"95 99 A4 A2"}},
      {"1.0", K{"95 99 A4 A2"}},
      {"1e+0", K{"95 99 A4 A2"}},
      {"[1]", K{"95 99 A4 A2"}},
      {"[1,1]", K{"95 99 A4 A2", "95 99 A4 A2"}},
      {R"({"a":1})", K{"22 45 BC F1"}},
      {"null", K{"01 00 00 00"}},
      {"true", K{"02 00 00 00"}},
      {"false", K{"04 00 00 00"}},
      {"[]", K{}},
      {"{}", K{}},
  };
  with_and_without_token([&](InterruptContext* ctx) {
    for (const Case& c : cases) EXPECT_EQ(keys_a(c.text, ctx), c.keys) << c.text;
  });
  // Different paths give different keys; array positions do not count.
  EXPECT_NE(keys_a(R"({"a":1})"), keys_a(R"({"b":1})"));
  EXPECT_EQ(keys_a(R"({"a":[[1]]})"), keys_a(R"({"a":1})"));
  EXPECT_NE(keys_a("1.5"), keys_a("1"));
  EXPECT_EQ(keys_a("18446744073709551615").size(), 1u);
}

TEST(GinKeys, ScalarTextAndCancellation) {
  EXPECT_EQ(*json_scalar_text(*parse_json(R"("a\"b")")), std::optional<std::string>("a\"b"));
  EXPECT_EQ(*json_scalar_text(*parse_json("1e5")), std::optional<std::string>("1e+5"));
  EXPECT_FALSE(json_scalar_text(*parse_json("[1]"))->has_value());
  std::string many = "[";
  for (int i = 0; i < 1000; ++i) many += "{\"k\":1},";
  many += "0]";
  const JsonValue doc = *parse_json(many);
  CancelToken token;
  token.cancel();
  InterruptContext ctx{&token};
  std::vector<std::string> keys;
  EXPECT_TRUE(gin_keys_walk_b(doc, keys, &ctx).error().is_interrupted());
  EXPECT_TRUE(gin_keys_walk_a(doc, 0, keys, &ctx).error().is_interrupted());
}

TEST(GinKeys, MillionLevelDocumentWalksWithoutRecursion) {
  const JsonValue doc = testing::nested_document(1'000'000, JsonValue::number("7"));
  std::vector<std::string> b, a;
  ASSERT_TRUE(gin_keys_walk_b(doc, b).ok());
  ASSERT_TRUE(gin_keys_walk_a(doc, 0, a).ok());
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(b.size(), 500'001u);  // 500,000 member keys and the innermost key/value pair
}

}  // namespace
}  // namespace viduvurar::sql
