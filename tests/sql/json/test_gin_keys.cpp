/*
 * Checks the index keys drawn from JSON documents under two schemes: readable keys with a leading
 * tag byte (walk b) and four-byte hashes (walk a). Helpers parse a text, run one walk and sort the
 * keys, so the order of visiting does not matter. The hashed scheme can also read JSONB bytes
 * directly, and that road is held against decoding first and walking the result. It answers false
 * for bytes it leaves to the decoder, and gin_entry_keys must then give the decoder's keys or
 * error. Very deep documents and a cancelled token are tried as well.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "json_test_util.hpp"
#include "sql/json/gin_entry_keys.hpp"
#include "sql/json/gin_keys.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/parse.hpp"

namespace viduvurar::sql {
namespace {

using testing::hex_of;
using testing::jsonb_of;
using testing::widened_root;
using testing::with_and_without_token;

// Sorts but keeps repeats, so a test also sees how many times a key was produced. The text must
// parse, since the result is dereferenced unchecked.
std::vector<std::string> keys_b(const std::string& text, InterruptContext* ctx = nullptr) {
  std::vector<std::string> keys;
  auto r = gin_keys_walk_b(*parse_json(text), keys, ctx);
  EXPECT_TRUE(r.ok()) << text;
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Like keys_b for the hashed scheme, but returns the keys as spaced hex so that they compare
// directly with the pinned texts.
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
  // In the keys below the tag is a literal of its own, because in "\x01a" the a would be read as
  // another hex digit. Keys with a zero byte inside need an explicit length, such as 4 for the
  // tag, a, the zero and 1, or they would end at the zero.
  struct Case {
    std::string text;
    K keys;
  };
  // Tag 1 precedes a member's key, tag 2 a key, a zero byte and its scalar value, and tag 3 a
  // scalar array element. So {"o":{"i":1.50}} gives o and i under tag 1 and i with 1.50 under tag
  // 2, the number keeping its written digits. A scalar at the root gives no key.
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
    // The expected lists are not sorted here, so an entry with several keys must be written in
    // sorted hex order.
    for (const Case& c : cases) EXPECT_EQ(keys_a(c.text, ctx), c.keys) << c.text;
  });
  // Different paths give different keys; array positions do not count.
  EXPECT_NE(keys_a(R"({"a":1})"), keys_a(R"({"b":1})"));
  EXPECT_EQ(keys_a(R"({"a":[[1]]})"), keys_a(R"({"a":1})"));
  EXPECT_NE(keys_a("1.5"), keys_a("1"));
  // This is 2^64 - 1, beyond a signed 64-bit integer, and it must still give a key.
  EXPECT_EQ(keys_a("18446744073709551615").size(), 1u);
}

TEST(GinKeys, ScalarTextAndCancellation) {
  EXPECT_EQ(*json_scalar_text(*parse_json(R"("a\"b")")), std::optional<std::string>("a\"b"));
  EXPECT_EQ(*json_scalar_text(*parse_json("1e5")), std::optional<std::string>("1e+5"));
  // The outer result succeeds and the optional inside is empty: a container has no scalar text,
  // which is not an error.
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
  // Only the leaf makes a hashed key, however many containers surround it.
  EXPECT_EQ(a.size(), 1u);
  EXPECT_EQ(b.size(), 500'001u);  // 500,000 member keys and the innermost key/value pair
}

// What gin_entry_keys answers for JSONB bytes when it decodes them first:
// the sorted, distinct jsonb_path_ops keys, or the decoder's error.
Result<std::vector<std::string>, SqlError> decoded_path_keys(std::string_view bytes) {
  const JsonValue doc = VIDU_TRY(decode_jsonb(bytes));
  std::vector<std::string> keys;
  VIDU_TRY(gin_keys_walk_a(doc, 0, keys));
  std::sort(keys.begin(), keys.end());
  // std::unique drops only neighbouring repeats, so the sort has to come first. For [1,1] the walk
  // gives two equal keys and one remains.
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// jsonb_path_ops keys read straight from stored JSONB are the keys of the
// decoded document, for every kind of leaf and nesting.
TEST(GinKeys, PathOpsKeysFromJsonbBytesAreThoseOfTheDecodedDocument) {
  const char* const texts[] = {
      "1", "1.0", "1e+0", "-0.0", "0", "-9223372036854775808", "9223372036854775807", "18446744073709551615",
      "1e300", "1.5", "-2.25e-7", "null", "true", "false", R"("")", R"("a\"b\u00e9\ud83d\ude00")", "[]", "{}",
      R"([1,1,"1",null,[true,[false]]])", R"({"a":1,"b":{"c":[1,{"d":"x"}],"e":{}},"ab":null})",
      R"({"":{"":""}})", R"([{"k":1},{"k":2},{"k":1}])",
      R"({"long key that needs a two byte header, longer than eleven":"and a string value past twelve bytes"})",
  };
  with_and_without_token([&](InterruptContext* ctx) {
    for (const char* text : texts) {
      // Each text is read in its usual encoding and with a widened root header. Numbers and
      // literals come back from widened_root unchanged, so they run twice on the same bytes.
      for (const std::string& bytes : {jsonb_of(text), widened_root(jsonb_of(text))}) {
        std::vector<std::string> direct;
        auto read = gin_keys_walk_a_jsonb(bytes, direct, ctx);
        ASSERT_TRUE(read.ok()) << text;
        // True means the direct road read the bytes itself; without this check a fallback to the
        // decoder could pass unnoticed.
        EXPECT_TRUE(*read) << text;
        std::vector<std::string> walked;
        ASSERT_TRUE(gin_keys_walk_a(*decode_jsonb(bytes), 0, walked).ok());
        std::sort(direct.begin(), direct.end());
        std::sort(walked.begin(), walked.end());
        // Compared with repeats still in place, so the two walks must agree on how often each key
        // occurs; gin_entry_keys is then compared in its distinct form.
        EXPECT_EQ(direct, walked) << text;
        EXPECT_EQ(*gin_entry_keys(Value::jsonb(bytes), 1, ctx ? ctx->token : nullptr), *decoded_path_keys(bytes)) << text;
      }
    }
  });
  // The pinned keys, from bytes.
  std::vector<std::string> keys;
  ASSERT_TRUE(*gin_keys_walk_a_jsonb(jsonb_of(R"({"a":1})"), keys));
  ASSERT_EQ(keys.size(), 1u);
  // Agreement alone would still hold if both roads changed together, so one key is checked against
  // its fixed bytes.
  EXPECT_EQ(hex_of(keys[0]), "22 45 BC F1");
  // Deep documents are walked without recursion.
  std::string deep;
  ASSERT_TRUE(json_to_jsonb(testing::nested_document(100'000, JsonValue::number("7")), deep).ok());
  keys.clear();
  ASSERT_TRUE(*gin_keys_walk_a_jsonb(deep, keys));
  EXPECT_EQ(keys.size(), 1u);
}

// Bytes the encoder never writes are left to the decoder: gin_entry_keys
// then answers exactly as decoding does (its keys, or its error).
TEST(GinKeys, PathOpsKeysOfUnusualJsonbComeFromTheDecoder) {
  // Integer items 1 and 2: a tag byte, then eight bytes with the lowest first.
  const std::string one = std::string("\x30\x01", 2) + std::string(7, '\0');
  const std::string two = std::string("\x30\x02", 2) + std::string(7, '\0');
  // Positive infinity as an eight-byte double, lowest byte first. With its tag it takes 9 bytes,
  // the length put into the array header below.
  const std::string inf = std::string("\x40", 1) + std::string("\x00\x00\x00\x00\x00\x00\xF0\x7F", 8);
  auto object = [](const std::string& payload) {
    // The length goes into a single byte after the tag, so a payload may not pass 255 bytes; the
    // longest here has 22.
    return std::string(1, '\x7C') + std::string(1, static_cast<char>(payload.size())) + payload;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"keys out of order", object("\x51" "b" + one + "\x51" "a" + two)},
      {"a repeated key", object("\x51" "a" + one + "\x51" "a" + two)},
      {"a key that is not a string", object(one + one)},
      {"a string that is not UTF-8", std::string("\x52\xC3\x28", 3)},
      {"a key that is not UTF-8", object(std::string("\x51\xFF", 2) + one)},
      {"a non-finite real", inf},
      {"a non-finite real in an array", std::string(1, static_cast<char>(0x60 | 9)) + inf},
      {"trailing bytes", one + one},
      {"a truncated string", "\x55" "ab"},
      {"an invalid type tag", "\x80"},
      {"empty", ""},
  };
  with_and_without_token([&](InterruptContext* ctx) {
    for (const Case& c : cases) {
      std::vector<std::string> keys;
      auto read = gin_keys_walk_a_jsonb(c.bytes, keys, ctx);
      // Even broken bytes are no error on the direct road: it succeeds with false, and the error
      // text is left to the decoder.
      ASSERT_TRUE(read.ok()) << c.what;
      EXPECT_FALSE(*read) << c.what;
      auto want = decoded_path_keys(c.bytes);
      auto got = gin_entry_keys(Value::jsonb(c.bytes), 1, ctx ? ctx->token : nullptr);
      // Some of these inputs decode and some do not, so success has to match before keys or
      // messages are compared.
      ASSERT_EQ(got.ok(), want.ok()) << c.what;
      if (want.ok()) {
        EXPECT_EQ(*got, *want) << c.what;
      } else {
        EXPECT_EQ(got.error().message(), want.error().message()) << c.what;
      }
    }
  });
  // A repeated key keeps the last value, as decoding does: one key, of 2.
  EXPECT_EQ(*gin_entry_keys(Value::jsonb(cases[1].bytes), 1, nullptr), *decoded_path_keys(jsonb_of(R"({"a":2})")));
  // Cancellation is seen on the direct road too.
  std::string many = "[";
  for (int i = 0; i < 1000; ++i) many += "{\"k\":1},";
  many += "0]";
  CancelToken token;
  token.cancel();
  InterruptContext ctx{&token};
  std::vector<std::string> keys;
  // Unlike unusual bytes, a cancellation is returned as an error and not as false, so it cannot be
  // mistaken for a request to decode.
  EXPECT_TRUE(gin_keys_walk_a_jsonb(jsonb_of(many), keys, &ctx).error().is_interrupted());
}

}  // namespace
}  // namespace viduvurar::sql
