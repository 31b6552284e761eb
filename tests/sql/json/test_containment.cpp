// Containment over parsed documents and over JSONB bytes, and the deep and
// malformed inputs both walks must survive.
#include <gtest/gtest.h>

#include "json_test_util.hpp"
#include "sql/json/containment.hpp"
#include "sql/json/functions.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/parse.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::sql {
namespace {

using testing::bytes_of_hex;
using testing::nested_document;
using testing::with_and_without_token;

std::string jsonb_of(std::string_view text) {
  std::string out;
  EXPECT_TRUE(json_to_jsonb(*parse_json(text), out).ok()) << text;
  return out;
}

TEST(Containment, BothRoutesAgree) {
  struct Case {
    const char* container;
    const char* contained;
    bool want;
  };
  const Case cases[] = {
      {"[1,2,3]", "[3,1]", true},
      {"[1,2,3]", "[1,1]", true},
      {"[1,2,3]", "1", true},
      {"[1,2,3]", "[[1]]", false},
      {"[[1,2]]", "[[1]]", true},
      {"[]", "[]", true},
      {"[1]", "[]", true},
      {"[]", "[1]", false},
      {"[{\"a\":1}]", "{\"a\":1}", false},
      {"[{\"a\":1}]", "[{\"a\":1}]", true},
      {"[{\"a\":1}]", "[{}]", true},
      {"{\"a\":{\"b\":1,\"c\":2}}", "{\"a\":{\"b\":1}}", true},
      {"{\"a\":1}", "{}", true},
      {"{}", "{\"a\":1}", false},
      {"{\"a\":1}", "1", false},
      {"{\"a\":[1,2]}", "{\"a\":1}", false},
      {"{\"a\":[1,{\"b\":[true,null]}]}", "{\"a\":[{\"b\":[null]}]}", true},
      {"\"x\"", "\"x\"", true},
      {"1", "\"1\"", false},
      {"[true]", "[false]", false},
      {"[null,\"s\"]", "[\"s\",null]", true},
      {"{\"a\":\"x\",\"b\":2}", "{\"b\":2,\"a\":\"y\"}", false},
  };
  for (const Case& c : cases) {
    with_and_without_token([&](InterruptContext* ctx) {
      const JsonValue a = *parse_json(c.container);
      const JsonValue b = *parse_json(c.contained);
      auto parsed = json_value_contains(a, b, ctx);
      ASSERT_TRUE(parsed.ok());
      EXPECT_EQ(*parsed, c.want) << c.container << " @> " << c.contained;
      auto bytes = jsonb_bytes_contains(jsonb_of(c.container), jsonb_of(c.contained), ctx);
      ASSERT_TRUE(bytes.ok()) << bytes.error().message();
      EXPECT_EQ(*bytes, c.want) << c.container << " @> " << c.contained << " (JSONB)";
    });
  }
}

TEST(Containment, NumbersDifferBetweenRoutes) {
  // Parsed numbers compare by text; JSONB integer and float items never match.
  EXPECT_FALSE(json_value_contains(*parse_json("[1]"), *parse_json("[1.0]")));
  EXPECT_TRUE(json_value_contains(*parse_json("[1.0]"), *parse_json("[1.0]")));
  EXPECT_FALSE(*jsonb_bytes_contains(jsonb_of("[1]"), jsonb_of("[1.0]")));
  EXPECT_TRUE(*jsonb_bytes_contains(jsonb_of("[1.50]"), jsonb_of("[1.5]")));
}

TEST(Containment, MalformedBytesAreErrorsNotFalse) {
  const std::string good = jsonb_of("{\"a\":[1,2]}");
  const std::pair<std::string, const char*> bad[] = {
      {"", "invalid value: empty JSONB"},
      {bytes_of_hex("80"), "invalid value: invalid JSONB type tag"},
      {bytes_of_hex("5F"), "invalid value: truncated JSONB header"},
      {bytes_of_hex("5FFFFFFFFFFFFFFFFF"), "invalid value: JSONB payload truncated"},
      {bytes_of_hex("6230"), "invalid value: JSONB payload truncated"},  // element cut inside the array
      {bytes_of_hex("7651613001000000"), "invalid value: JSONB payload truncated"},
      {bytes_of_hex("7A30010000000000000000"), "invalid value: JSONB object key not string"},
      {bytes_of_hex("725161"), "invalid value: empty JSONB"},  // a key without its value
  };
  for (const auto& [bytes, want] : bad) {
    auto r = jsonb_bytes_contains(bytes, good);
    auto s = jsonb_bytes_contains(good, bytes);
    EXPECT_TRUE(!r.ok() && r.error().message() == want) << testing::hex_of(bytes);
    EXPECT_TRUE(!s.ok() && s.error().message() == want) << testing::hex_of(bytes);
  }
}

TEST(Containment, TrippedTokenStopsBothWalks) {
  CancelToken token;
  token.cancel();
  InterruptContext ctx{&token};
  std::string big = "[";
  for (int i = 0; i < 1000; ++i) big += std::to_string(i) + ",";
  big += "\"end\"]";
  auto parsed = json_value_contains(*parse_json(big), *parse_json("[\"end\"]"), &ctx);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(), "storage error: the operation was cancelled");
  InterruptContext ctx2{&token};
  auto bytes = jsonb_bytes_contains(jsonb_of(big), jsonb_of("[\"end\"]"), &ctx2);
  ASSERT_FALSE(bytes.ok());
}

// A document far deeper than the parser allows (built by functions) is
// contained, stripped and modified without exhausting the native stack.
TEST(Containment, MillionLevelDocument) {
  const int depth = 1'000'000;
  JsonValue doc = nested_document(depth, JsonValue::null());
  EXPECT_TRUE(json_value_contains(doc, doc));
  std::string bytes;
  ASSERT_TRUE(json_to_jsonb(doc, bytes).ok());
  auto self = jsonb_bytes_contains(bytes, bytes);
  ASSERT_TRUE(self.ok());
  EXPECT_TRUE(*self);
  ASSERT_TRUE(strip_json_nulls(doc).ok());
  // The innermost member held null: its object is now empty.
  const JsonValue* cur = &doc;
  for (int i = 0; i < depth - 1; ++i) cur = cur->kind() == JsonKind::Array ? &cur->items()[0] : &cur->members()[0].value;
  EXPECT_EQ(cur->kind(), JsonKind::Object);
  EXPECT_EQ(cur->size(), 0u);
}

}  // namespace
}  // namespace viduvurar::sql
