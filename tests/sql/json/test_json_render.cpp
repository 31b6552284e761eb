#include <gtest/gtest.h>

#include <string>

#include "json_test_util.hpp"
#include "sql/json/parse.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::sql {
namespace {

using testing::with_and_without_token;

TEST(RenderJson, CompactAndPrettyLayouts) {
  struct Case {
    std::string text;
    std::string compact;
    std::string pretty;
  };
  const Case cases[] = {
      {"5", "5", "5"},
      {"1e5", "1e+5", "1e+5"},
      {"[1, [2, 3], {}]", "[1,[2,3],{}]", "[\n  1,\n  [\n    2,\n    3\n  ],\n  {}\n]"},
      {R"({"k": 1})", R"({"k":1})", "{\n  \"k\": 1\n}"},
      {R"({"z":[], "a":{"b":null}, "aa":true})", R"({"a":{"b":null},"aa":true,"z":[]})",
       "{\n  \"a\": {\n    \"b\": null\n  },\n  \"aa\": true,\n  \"z\": []\n}"},
      {"[]", "[]", "[]"},
      {"{}", "{}", "{}"},
      // Escapes: only quote, backslash and controls; "/" and DEL stay.
      {R"("\u0000\u001f\b\t\n\f\r\"\\/")", R"("\u0000\u001f\b\t\n\f\r\"\\/")", R"("\u0000\u001f\b\t\n\f\r\"\\/")"},
      {"\"\x7f\xC3\xA9\"", "\"\x7f\xC3\xA9\"", "\"\x7f\xC3\xA9\""},
      {R"({"a\n":"\u0001"})", R"({"a\n":"\u0001"})", "{\n  \"a\\n\": \"\\u0001\"\n}"},
  };
  with_and_without_token([&](InterruptContext* ctx) {
    for (const Case& c : cases) {
      const JsonValue doc = *parse_json(c.text);
      EXPECT_EQ(*render_json(doc, false, ctx), c.compact) << c.text;
      EXPECT_EQ(*render_json(doc, true, ctx), c.pretty) << c.text;
      std::string plain = "prefix:";
      write_json_value(doc, plain);
      EXPECT_EQ(plain, "prefix:" + c.compact);
    }
  });
}

TEST(RenderJson, TrippedTokenGivesInterruptedError) {
  CancelToken token;
  InterruptContext ctx{&token};
  const JsonValue doc = *parse_json(R"({"a":[1,2,"x"]})");
  const std::string long_string(50'000, 'y');
  const JsonValue big = JsonValue::string(long_string);
  ASSERT_EQ(render_json(big, false, &ctx)->size(), long_string.size() + 2);
  token.cancel();
  for (const JsonValue* d : {&doc, &big}) {
    for (bool pretty : {false, true}) {
      auto r = render_json(*d, pretty, &ctx);
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is_interrupted());
    }
  }
  // Without a token the flag is never read.
  EXPECT_TRUE(render_json(doc, false, nullptr).ok());
}

TEST(RenderJson, InvalidUtf8UnderATokenIsRefused) {
  CancelToken token;
  InterruptContext ctx{&token};
  const JsonValue doc = JsonValue::string("a\xFF");
  auto r = render_json(doc, false, &ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message().rfind("invalid value: JSON render produced invalid UTF-8: ", 0), 0u);
}

TEST(RenderJson, MillionLevelDocumentRendersWithoutRecursion) {
  constexpr int kDepth = 1'000'000;
  JsonValue doc = JsonValue::null();
  for (int i = 0; i < kDepth; ++i) {
    JsonValue wrap = JsonValue::array();
    wrap.push(std::move(doc));
    doc = std::move(wrap);
  }
  const std::string text = *render_json(doc, false);
  EXPECT_EQ(text.size(), 2u * kDepth + 4);
  EXPECT_EQ(text.substr(kDepth - 1, 6), "[null]");
}

TEST(RenderJson, DeepPrettyIndentsPerLevel) {
  // Pretty text grows with the square of the depth, so a moderate depth.
  constexpr int kDepth = 2'000;
  JsonValue doc = JsonValue::number("1");
  for (int i = 0; i < kDepth; ++i) {
    JsonValue wrap = JsonValue::object();
    wrap.set("k", std::move(doc));
    doc = std::move(wrap);
  }
  const std::string pretty = *render_json(doc, true);
  const std::string innermost = "\n" + std::string(2 * kDepth, ' ') + "\"k\": 1\n";
  EXPECT_NE(pretty.find(innermost), std::string::npos);
  EXPECT_EQ(pretty.back(), '}');
}

}  // namespace
}  // namespace viduvurar::sql
