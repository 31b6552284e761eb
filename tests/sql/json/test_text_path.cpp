// Text paths: the textual and argument forms, and walking documents with them.
#include <gtest/gtest.h>

#include "json_test_util.hpp"
#include "sql/json/parse.hpp"
#include "sql/json/text_path.hpp"

namespace viduvurar::sql {
namespace {

using testing::with_and_without_token;

// "k:a i:0 *" for [Key a, Index 0, Wildcard]; "ERROR: message" on failure.
std::string describe(const Result<TextPath, SqlError>& r) {
  // Success and failure share one string form, so a table row can expect either a segment list or
  // an exact error message. An empty path gives an empty string.
  if (!r.ok()) return "ERROR: " + r.error().message();
  std::string out;
  for (const PathSegment& s : *r) {
    if (!out.empty()) out += ' ';
    // The prefix is what tells a key made of digits from a position: key "1" prints as "k:1",
    // index 1 as "i:1". Keys are printed raw, so their spaces show up in the expectation.
    if (s.kind == PathSegment::Kind::Key) out += "k:" + s.key;
    else if (s.kind == PathSegment::Kind::Index) out += "i:" + std::to_string(s.index);
    else out += '*';
  }
  return out;
}

TEST(TextPath, TextualSyntax) {
  // Bracket text that is no 64-bit integer falls back to a key: 9223372036854775808 is one past
  // the maximum, and " 1 " keeps its spaces, though " * " is still a wildcard. Text before the
  // first dot or bracket is dropped, so "a.b" leaves only b and "abc" leaves nothing. Empty dot
  // segments vanish, but "$[]" yields an empty key.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"   ", ""},
      {"$", ""},
      {"\u3000$.a\u2003", "k:a"},  // Unicode White_Space trimmed
      {"$.a.b", "k:a k:b"},
      {"$.a[0]", "k:a i:0"},
      {"$.a.[0]", "k:a i:0"},
      {"$[-1]", "i:-1"},
      {"$[+3]", "i:3"},
      {"$[007]", "i:7"},
      {"$[-9223372036854775808]", "i:-9223372036854775808"},
      {"$[9223372036854775808]", "k:9223372036854775808"},
      {"$[1.5]", "k:1.5"},
      {"$[ 1 ]", "k: 1 "},
      {"$[ * ]", "*"},
      {"$[\"a b\"]", "k:a b"},
      {"$['a b']", "k:a b"},
      {"$[]", "k:"},
      {"$[+]", "k:+"},
      {"$[1e2]", "k:1e2"},
      {"$.a[0", "ERROR: invalid value: unterminated index"},
      {"$.a[", "ERROR: invalid value: unterminated index"},
      {"$.a[x]y", "k:a k:x"},
      {"a.b", "k:b"},
      {"abc", ""},
      {"$.a]b", "k:a]b"},
      {"$. a", "k: a"},
      {"$..a", "k:a"},
      {"$.a.", "k:a"},
  };
  for (const auto& [text, want] : cases) {
    with_and_without_token([&](InterruptContext* ctx) { EXPECT_EQ(describe(parse_json_text_path(text, ctx)), want) << text; });
  }
}

TEST(TextPath, ArgumentForms) {
  // Text in braces is a list whose items are trimmed, and integer items become positions even in
  // double quotes. Single quotes stay part of the key. Other text is a "$" path only if "$" is its
  // very first character; " $.a" and "a,b" are each one whole key.
  const std::pair<Value, const char*> cases[] = {
      {Value::integer(5), "i:5"},
      {Value::text("{a, 1 ,b}"), "k:a i:1 k:b"},
      {Value::text("{\"2\",x}"), "i:2 k:x"},
      {Value::text("{a,,b}"), "k:a k: k:b"},
      {Value::text("{ }"), "k:"},
      {Value::text("{}"), ""},
      {Value::text("{'a'}"), "k:'a'"},
      {Value::text("a,b"), "k:a,b"},
      {Value::text(" $.a"), "k: $.a"},
      {Value::text(""), "k:"},
      {Value::text("$.a[1]"), "k:a i:1"},
      {Value::json("[\"a\", 0, -1]"), "k:a i:0 i:-1"},
      {Value::json("[1.0]"), "ERROR: invalid value: path index out of range"},
      {Value::json("[9223372036854775808]"), "ERROR: invalid value: path index out of range"},
      {Value::json("[true]"), "ERROR: invalid value: path segments must be strings or integers"},
      {Value::json("{\"a\":1}"), "ERROR: invalid value: path must be a JSON array"},
      {Value::real(1.0), "ERROR: type mismatch: expected TEXT or path array, got REAL"},
      {Value::null(), "ERROR: type mismatch: expected TEXT or path array, got NULL"},
  };
  for (const auto& [v, want] : cases) {
    with_and_without_token([&](InterruptContext* ctx) { EXPECT_EQ(describe(read_path_argument(v, ctx)), want) << want; });
  }
}

TEST(TextPath, KeyListsAndPathTexts) {
  // Brackets around each key keep an empty list ("") distinct from a list holding one empty key
  // ("[]").
  auto keys = [](const Value& v) -> std::string {
    auto r = read_key_list(v);
    if (!r.ok()) return "ERROR: " + r.error().message();
    std::string out;
    for (const auto& k : *r) out += "[" + k + "]";
    return out;
  };
  // Braces mean nothing to read_key_list: the text is one key, where read_path_argument would
  // split it into two.
  EXPECT_EQ(keys(Value::text("{a,b}")), "[{a,b}]");
  EXPECT_EQ(keys(Value::json("[\"a\",\"a\",\"b\"]")), "[a][a][b]");
  EXPECT_EQ(keys(Value::json("[]")), "");
  EXPECT_EQ(keys(Value::json("[1]")), "ERROR: invalid value: array elements must be strings");
  EXPECT_EQ(keys(Value::json("\"a\"")), "ERROR: invalid value: expected JSON text array");
  EXPECT_EQ(keys(Value::integer(1)), "ERROR: type mismatch: expected TEXT array or JSON array, got INTEGER");
  // JSON is returned as its document text, so the quotes of the JSON string remain.
  EXPECT_EQ(*path_argument_text(Value::json("\"$.a\"")), "\"$.a\"");
  EXPECT_EQ(path_argument_text(Value::jsonb("\x51\x61")).error().message(),
            "type mismatch: expected TEXT path, got JSONB");
}

TEST(TextPath, WalkingAndPositions) {
  const JsonValue doc = *parse_json(R"({"a":["x","y"],"o":{"1":true}})");
  // Both segments are keys, so the "1" carries no index of its own; its meaning depends on the
  // container it meets.
  const TextPath key_one{PathSegment::make_key("a"), PathSegment::make_key("1")};
  // Only extraction reads a key holding an integer as an array position.
  EXPECT_EQ(walk_path(doc, key_one), nullptr);
  ASSERT_TRUE(extract_path_clone(doc, key_one));
  EXPECT_EQ(extract_path_clone(doc, key_one)->text(), "y");
  // In an object the same "1" is a member name, so it finds true instead of a position.
  EXPECT_TRUE(extract_path_clone(doc, {PathSegment::make_key("o"), PathSegment::make_key("1")})->as_bool());
  EXPECT_FALSE(extract_path_clone(doc, {PathSegment::make_key("a"), PathSegment::wildcard()}));
  // -n addresses the first element, -n-1 nothing; extreme positions never overflow.
  const std::pair<std::int64_t, std::optional<std::size_t>> positions[] = {
      {-2, 0}, {-3, std::nullopt}, {1, 1}, {2, std::nullopt}, {INT64_MIN, std::nullopt}, {INT64_MAX, std::nullopt}};
  // With length 2, -2 becomes 0, while -3 becomes -1 and is out of range.
  for (const auto& [p, want] : positions) EXPECT_EQ(resolve_position(p, 2), want) << p;
  EXPECT_EQ(parse_i64_literal("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(parse_i64_literal("9223372036854775807"), INT64_MAX);
  // The whole text must be one optional sign followed by digits. The last two rows lie one step
  // beyond each end of the 64-bit range.
  for (const char* bad : {"", "+", "-", "+-1", "1 ", " 1", "1.0", "9223372036854775808", "-9223372036854775809"})
    EXPECT_FALSE(parse_i64_literal(bad)) << bad;
}

}  // namespace
}  // namespace viduvurar::sql
