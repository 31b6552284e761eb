/*
 * Checks the JSON parser and the document values it yields. Accepted texts are judged by the
 * compact rendering of the parsed document, rejected ones by the exact message with its line and
 * column. These tables run under with_and_without_token, so one set of expectations holds for
 * whatever context it passes. Other tests trip a CancelToken before a call, where the interruption
 * has to win over a syntax error, or exercise equality, string reading and values nested a million
 * deep.
 */
#include <gtest/gtest.h>

#include <string>

#include "json_test_util.hpp"
#include "sql/json/parse.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::sql {
namespace {

using testing::with_and_without_token;

// Comparing through compact_json shows both what the parser kept and how members are ordered. An
// exponent gets a lower-case e and an explicit sign, but its digits stay: -1e007 gives -1e+007.
TEST(ParseJson, AcceptedTextsAndTheirDocuments) {
  struct Case {
    std::string text;
    std::string doc;  // the compact rendering of the parsed document
  };
  // The long integers sit on both sides of the 64-bit limits, 18446744073709551615 unsigned and
  // -9223372036854775808 signed. One step further out the digits still come back unchanged, where
  // a double would lose the last digit of -9223372036854775809.
  const Case cases[] = {
      {" \t\r\n null \n", "null"},
      {"true", "true"},
      {"[false]", "[false]"},
      // Number texts: integers canonical when they fit; others as scanned with "e±".
      {"-0", "0"},
      {"1E5", "1e+5"},
      {"1.50", "1.50"},
      {"2.50e-03", "2.50e-03"},
      {"-1e007", "-1e+007"},
      {"0.0", "0.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      // Strings: escapes, surrogate pairs, U+0000 by escape, "/" and DEL as is.
      {R"("a\"b\\c\/d\b\f\n\r\t")", R"("a\"b\\c/d\b\f\n\r\t")"},
      {R"("\u00e9\u20AC\ud83d\ude00")", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {R"("\u0000\u001F")", R"("\u0000\u001f")"},
      {"\"\x7f/\xC3\xA9\"", "\"\x7f/\xC3\xA9\""},
      // Objects: sorted by key bytes, last duplicate wins, nested ones too.
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {"{\"\xC3\xA9\":1,\"z\":2,\"aa\":3,\"a\":4,\"B\":5}", "{\"B\":5,\"a\":4,\"aa\":3,\"z\":2,\"\xC3\xA9\":1}"},
      {R"({"x":{"d":[],"c":{}},"x":{"k":null}})", R"({"x":{"k":null}})"},
      {R"([ 1 , [ ] , { } , "" ])", R"([1,[],{},""])"},
  };
  with_and_without_token([&](InterruptContext* ctx) {
    for (const Case& c : cases) {
      auto r = parse_json(c.text, ctx);
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
      EXPECT_EQ(compact_json(*r), c.doc) << c.text;
    }
  });
}

TEST(ParseJson, FailureTextsWithPositions) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\f1", "expected value at line 1 column 1"},
      {"1\f", "trailing characters at line 1 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {R"("ab)", "EOF while parsing a string at line 1 column 3"},
      {R"("a\)", "EOF while parsing a string at line 1 column 3"},
      {"nul", "expected ident at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"NaN", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2:3})", "key must be a string at line 1 column 8"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12g4")", "invalid escape at line 1 column 6"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[\n\"a\nb\"]", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 3"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\n")", "unexpected end of hex escape at line 1 column 9"},
      {"[1,\n 2,\n x]", "expected value at line 3 column 2"},
  };
  with_and_without_token([&](InterruptContext* ctx) {
    for (const Case& c : cases) {
      auto r = parse_json(c.text, ctx);
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_TRUE(r.error().is(SqlError::Kind::InvalidValue));
      EXPECT_EQ(r.error().message(), "invalid value: invalid JSON: " + c.message) << c.text;
    }
  });
}

TEST(ParseJson, NestingStopsAt127Levels) {
  for (const char* pair : {"[]", "{}"}) {
    // Builds n nested containers with the innermost one empty: n = 2 gives [[]] or {"k":{}}. A key
    // is written only where another level follows, since a key without a value would be a syntax
    // error.
    const auto nest = [&](int n) {
      std::string t;
      for (int i = 0; i < n; ++i) {
        t += pair[0];
        if (pair[0] == '{' && i + 1 < n) t += "\"k\":";
      }
      return t + std::string(static_cast<std::size_t>(n), pair[1]);
    };
    with_and_without_token([&](InterruptContext* ctx) {
      auto ok = parse_json(nest(127), ctx);
      ASSERT_TRUE(ok.ok()) << pair << ": " << ok.error().message();
      auto deep = parse_json(nest(128), ctx);
      ASSERT_FALSE(deep.ok());
      // Only the start of the message is compared, because the column depends on the bracket kind:
      // each outer object takes five characters, which puts the 128th brace at column 636.
      EXPECT_NE(deep.error().message().find("invalid JSON: recursion limit exceeded at line 1 column"),
                std::string::npos);
    });
  }
  // The position is that of the 128th bracket.
  EXPECT_EQ(parse_json(std::string(128, '[') + std::string(128, ']')).error().message(),
            "invalid value: invalid JSON: recursion limit exceeded at line 1 column 128");
}

// The token is cancelled before parsing starts, and the flag is looked at before the text is
// judged, so "not json" reports the interruption and not its syntax error.
TEST(ParseJson, TrippedTokenInterruptsWhateverTheText) {
  CancelToken token;
  token.cancel();
  InterruptContext ctx{&token};
  for (std::string text : {std::string("[1,2]"), std::string("not json"), std::string("1")}) {
    auto r = parse_json(text, &ctx);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_TRUE(r.error().is_interrupted()) << text;
    EXPECT_EQ(r.error().message(), "storage error: the operation was cancelled");
  }
  // No chunk is read from an empty text, so the flag is never looked at.
  EXPECT_EQ(parse_json("", &ctx).error().message(),
            "invalid value: invalid JSON: EOF while parsing a value at line 1 column 0");
}

// A token tripped while a long text is being read stops the parse at the next
// 8,192-byte chunk, even when the text is invalid further on.
TEST(ParseJson, CancellationIsNoticedAtTheNextChunk) {
  // Nine bytes are added at a time until the text holds exactly 100,000, which spans thirteen
  // chunks.
  std::string big = "[";
  while (big.size() < 100'000) big += "12345678,";
  big += "0]";
  CancelToken token;
  InterruptContext ctx{&token};
  // Parsing with the untripped token first proves the text valid, so the later failure comes from
  // the cancellation alone.
  ASSERT_TRUE(parse_json(big, &ctx).ok());
  token.cancel();
  EXPECT_TRUE(parse_json(big, &ctx).error().is_interrupted());
  // An invalid text far past the first chunk still reports the interruption.
  EXPECT_TRUE(parse_json(big + "x", &ctx).error().is_interrupted());
}

// Numbers are equal only when their kept texts match, so 1 and 1.0 differ despite having the same
// value. Array order counts, while member order in the source text does not.
TEST(JsonValueEq, ComparesTextsExactlyAndMembersByKey) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"1", "1.0", false},        {"100", "1e2", false},          {"1.50", "1.50", true},
      {"\"1\"", "1", false},      {"null", "null", true},         {"true", "false", false},
      {"[1,2]", "[2,1]", false},  {"[1,[2]]", "[1,[2]]", true},   {"[1]", "[1,1]", false},
      {R"({"a":1,"b":[2]})", R"({"b":[2],"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":1})", false},
      {R"({"a":1})", R"({"b":1})", false},
      {"{}", "[]", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_value_eq(*parse_json(c.a), *parse_json(c.b)), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(JsonReadString, CopiesAndValidatesWithOrWithoutToken) {
  CancelToken token;
  const std::string long_text(20'000, 'x');
  for (const CancelToken* t : {static_cast<const CancelToken*>(nullptr), static_cast<const CancelToken*>(&token)}) {
    EXPECT_EQ(*json_read_string(long_text, t), long_text);
    // The length 3 is passed because a literal alone would end at the embedded NUL and give just
    // "a".
    EXPECT_EQ(*json_read_string(std::string("a\0b", 3), t), std::string("a\0b", 3));
    // The byte \xC3 opens a two-byte UTF-8 sequence, which "(" cannot continue.
    auto bad = json_read_string("ok\xC3(", t);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message().rfind("invalid value: JSON string was not UTF-8: ", 0), 0u)
        << bad.error().message();
  }
  token.cancel();
  EXPECT_TRUE(json_read_string(long_text, &token).error().is_interrupted());
}

TEST(JsonValue, DeepDocumentsCopyCompareAndFreeWithoutRecursion) {
  // One stack frame per level would exhaust a usual stack at this depth, so copying, comparing and
  // destroying have to work without recursion.
  constexpr int kDepth = 1'000'000;
  JsonValue doc = testing::nested_document(kDepth, JsonValue::number("0"));
  JsonValue copy = doc;
  EXPECT_TRUE(json_value_eq(doc, copy));
  // Change the innermost value of the copy: the two differ.
  JsonValue* v = &copy;
  while (!v->is_scalar()) v = v->kind() == JsonKind::Array ? &v->items()[0] : &v->members()[0].value;
  *v = JsonValue::number("1");
  // The changed number is the innermost one, so the comparison has to reach the bottom level, and
  // doc must still hold its own 0.
  EXPECT_FALSE(json_value_eq(doc, copy));
  // Assigning a child to its own ancestor keeps the child.
  ASSERT_EQ(doc.kind(), JsonKind::Array);
  JsonValue inner = doc.items()[0];
  // The source lives inside the tree being overwritten, so the assignment has to take the child
  // out before the old root is freed.
  doc = std::move(doc.items()[0]);
  EXPECT_TRUE(json_value_eq(doc, inner));
}

}  // namespace
}  // namespace viduvurar::sql
