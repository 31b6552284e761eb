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

// Every writer of a string (the sized one, the compact walk, the pretty and
// token-polled renders, the bounded writer) gives the same bytes as escaping
// byte by byte, whatever the mix: long plain runs, runs of escapes longer
// than any internal buffer, a plain byte between escapes, runs of every
// length around the writers' piece sizes.
TEST(RenderJson, StringEscapesMatchByteByByteForm) {
  const auto escaped = [](std::string_view s) { return testing::escaped_byte_by_byte(s); };
  std::vector<std::string> texts = {
      "",
      std::string(3000, '\0'),
      std::string(1000, '"') + std::string(1000, 'x'),
      "\x7f\xC3\xA9/",
  };
  std::string alternating;
  for (int i = 0; i < 2000; ++i) alternating += i % 2 ? "\x01" : "a";
  texts.push_back(alternating);
  std::string runs;  // plain runs of every length 0..600 between escapes
  for (std::size_t len = 0; len <= 600; ++len) runs += std::string(len, 'p') + (len % 3 ? "\n" : "\x1f");
  texts.push_back(runs);
  std::mt19937 rng(11);
  std::string mixed;
  for (int i = 0; i < 20000; ++i) {
    const unsigned r = rng() % 8;
    mixed += r == 0 ? static_cast<char>(rng() % 0x20) : r == 1 ? '\\' : static_cast<char>('a' + rng() % 26);
  }
  texts.push_back(mixed);
  // Every control byte in blocks of sixteen and across block edges; a short
  // form, a quote or a plain byte at each place of an otherwise all-\u00xx
  // block; escape runs longer than the writers' buffer, cut at each offset.
  std::string controls;
  for (int round = 0; round < 3; ++round)
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  texts.push_back(controls);
  texts.push_back(controls.substr(5));
  for (const char odd : {'\n', '\t', '\r', '\b', '\f', '"', '\\', 'z', '\x7f'}) {
    std::string blocks;
    for (int at = 0; at < 17; ++at) {
      std::string block(17, '\x01');
      block[static_cast<std::size_t>(at)] = odd;
      blocks += block;
    }
    texts.push_back(blocks);
  }
  for (const std::size_t len : {15u, 16u, 17u, 682u, 683u, 4095u, 4096u, 4097u, 10000u}) {
    texts.push_back(std::string(len, '\0'));
    texts.push_back(std::string(1, 'p') + std::string(len, '\x1e') + std::string(1, 'q'));
    texts.push_back(std::string(len, '\n') + std::string(len, '\x02'));
  }

  for (const std::string& text : texts) {
    const std::string want = escaped(text);
    std::string sized = "head";
    write_json_string(text, sized);
    EXPECT_EQ(sized, "head" + want);
    std::string presized = "head";
    write_json_string(text, want.size(), presized);
    EXPECT_EQ(presized, "head" + want);
    EXPECT_EQ(json_string_size(text), want.size());
    const JsonValue doc = JsonValue::string(text);
    std::string compact;
    write_json_value(doc, compact);
    EXPECT_EQ(compact, want);
    with_and_without_token([&](InterruptContext* ctx) {
      EXPECT_EQ(*render_json(doc, true, ctx), want);
    });
    EXPECT_EQ(write_json_value_bounded(doc, want.size()), want);
    EXPECT_EQ(write_json_value_bounded(doc, want.size() - 1), std::nullopt);
  }
}

}  // namespace
}  // namespace viduvurar::sql
