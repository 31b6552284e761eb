// The tree-less readers against the tree route they replace: for every text
// and byte string of the tables the two give the same result or the same
// error, with and without a token.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "json_test_util.hpp"
#include "sql/convert/cast.hpp"
#include "sql/convert/render.hpp"
#include "sql/json/canonical_text.hpp"
#include "sql/json/json.hpp"
#include "sql/json/operators.hpp"
#include "sql/json/parse.hpp"
#include "sql/json/reader.hpp"
#include "sql/json/render.hpp"
#include "sql/json/scan.hpp"
#include "sql/json/set_returning.hpp"
#include "sql/json/skim.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/value_json.hpp"

namespace viduvurar::sql {
namespace {

using testing::bytes_of_hex;
using testing::hex_of;
using testing::widened_root;
using testing::with_and_without_token;

template <class T>
std::string outcome(const Result<T, SqlError>& r, std::string (*show)(const T&)) {
  if (!r) return "error: " + r.error().message();
  return show(*r);
}

std::string show_value(const Value& v) {
  if (v.is_null()) return "NULL";
  if (v.is(ValueTag::Jsonb)) return "jsonb " + hex_of(v.as_bytes());
  if (!v.is(ValueTag::Json) && !v.is(ValueTag::Text)) return fmt::format("{}", v);  // keys: numbers, booleans
  return std::string(v.is(ValueTag::Json) ? "json " : "text ") + std::string(v.as_text());
}
std::string show_text(const std::string& s) { return s; }

// Concatenation by append (GCC 12 warns falsely on "literal" + std::string).
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Texts the reader accepts and refuses: repeated keys, deep nesting, escapes,
// numbers at the edges of i64, u64 and double, bytes that are not UTF-8,
// lengths on both sides of every JSONB header size.
std::vector<std::string> documents() {
  std::vector<std::string> d = {
      "null", "true", "false", " 0 ", "-0", "-0.0", "1E5", "1.50", "2.50e-03", "-1e007", "1e400", "-1e400", "1e-400",
      "4.9e-324", "1.7976931348623157e308", "18446744073709551615", "18446744073709551616", "9223372036854775807",
      "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "[-0, 1E5, 1.50, 0.10, 1e-7]",
      R"({"b":1,"a":2,"b":3})", R"({"é":1,"z":2,"aa":3,"a":4,"B":5})", R"({"a":{"x":1,"x":[2,{"y":1,"y":2}]},"a":5})",
      R"({"a":{"x":1,"x":[2]},"b":0})", R"({"\u0061":1,"a":2})", R"({"a\"b":1,"a":2,"a\\":3,"":4})",
      R"({"a":1e400,"a":1})", R"({"a":"\u0000","a":1})", R"({"k":{"x":"\u0000"},"\u006b":2})", R"({"b":1e400,"a":-1e400})", R"([1e400,{"k":"\u0000"}])", R"({"k":"\u0000"})",
      R"({"\u0000":1})", R"(["\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\", "\u001f", "\u007f"])", "\"a\xff\xfe b\"",
      "{\"\xc3\x28\":1}", "[] ", "{}", "[[],{},[[]],{\"a\":{}}]", " { \"a\" : [ 1 , 2 ] , \"b\" : null } ",
      cat({"[", repeat("[", 126), repeat("]", 126), "]"}), cat({R"({"k":)", repeat("[", 126), "1", repeat("]", 126), "}"}),
      cat({"\"", std::string(11, 'x'), "\""}), cat({"\"", std::string(12, 'x'), "\""}), cat({"\"", std::string(300, 'y'), "\""}),
      cat({"\"", std::string(70000, 'z'), "\""}), cat({"[", repeat("1,", 40), "1]"}), cat({"[", repeat("\"abcdefgh\",", 8000), "0]"}),
      cat({"{", repeat(R"("k":1,)", 3000), R"("j":2})"}),
      // Refused texts.
      "", "   ", "[1,]", "1 2", "\f1", "1\f", cat({repeat("[", 128), repeat("]", 128)}), R"({"a" 1})", "[1 2]", "{1:2}",
      "nul", "tru", "01", "-", "-a", "1.", "1.e1", "1e", "1e+", "+1", ".5", R"("\x")", R"("\u12g4")", R"("\ud800")",
      R"("\udc00")", R"("\ud800\u0041")", R"("\ud800x")", "\"abc", "[\"a\tb\"]", R"({"a":1,})", R"({"a":1 "b":2})",
      "{\"a\"", "[1", "{", "\"\\", "\"\\u12", "[1,\n 2,\n ]", "{\"a\":\n\n x}", "NaN", "[Infinity]",
  };
  // Keys alike in their first eight bytes, out of order and repeated, in
  // objects small and large.
  d.push_back(R"({"abcdefgh1":1,"abcdefgh0":2,"abcdefgh":3,"abcdefg":4,"abcdefgh1":5,"abcdefgh\u0000":6})");
  d.push_back(R"({"abcdefgh1":1,"abcdefgh0":2,"abcdefgh":3,"abcdefg":4,"abcdefgh1":5,"abcdefghé":6})");
  std::string big_object = "{";
  for (int i = 0; i < 90; ++i) big_object += fmt::format(R"("abcdefgh{}":{},)", (i * 37) % 41, i);
  d.push_back(big_object + R"("abcdefgh":null})");
  // A quote, an escape or a control byte at every offset of an 8-byte word,
  // next to bytes at and above 0x80.
  for (int k = 0; k < 18; ++k) {
    const std::string pad(static_cast<std::size_t>(k), 'a');
    d.push_back(cat({"[\"", pad, "\\n\xc3\xa9", pad, "\"]"}));
    d.push_back(cat({"\"\x7f\xff", pad, "\"", pad}));
    d.push_back(cat({"\"", pad, "\x1f", pad, "\""}));
    d.push_back(cat({"{\"", pad, "\\\"\":\"", pad, "\x80\"}"}));
  }
  return d;
}

TEST(JsonScan, ValidationAgreesWithTheParser) {
  for (const std::string& text : documents()) {
    with_and_without_token([&](InterruptContext* ctx) {
      const auto tree = parse_json(text, ctx);
      const auto scan = scan_json_text(text, ctx);
      ASSERT_EQ(tree.ok(), scan.ok()) << text;
      if (!tree) {
        EXPECT_EQ(tree.error().message(), scan.error().message()) << text;
      }
    });
  }
}

TEST(JsonScan, DirectEncodingAgreesWithTheTreeRoute) {
  for (const std::string& text : documents()) {
    with_and_without_token([&](InterruptContext* ctx) {
      EXPECT_EQ(outcome(json_text_to_jsonb(text, ctx), show_value),
                outcome(json_text_to_jsonb_tree(text, ctx), show_value))
          << text.substr(0, 200);
    });
  }
}

// JSONB byte strings: every encoded document, and malformed or unusual forms.
std::vector<std::string> jsonb_inputs() {
  std::vector<std::string> out;
  for (const std::string& text : documents()) {
    const auto v = json_text_to_jsonb_tree(text);
    if (!v) continue;
    const std::string b(v->as_bytes());
    out.push_back(b);
    out.push_back(b + std::string(1, '\0'));   // trailing bytes
    out.push_back(b.substr(0, b.size() - 1));  // cut short
  }
  for (const char* h : {
           "7651620051611076",    // keys out of order: b, a
           "76516100516110",      // a key twice
           "765161005161",        // a key without its value
           "755161005162",        // a last key without its value
           "6B5161300100000000000000",  // an array of a string and an integer
           "7C0C516169300100000000000000",  // an object whose value is an array
           "720000",              // a key that is not a string
           "51ff",                // a string that is not UTF-8
           "7351ff00",            // a key that is not UTF-8
           "40000000000000f07f",  // +infinity
           "40000000000000f8ff",  // NaN
           "4000000000000000800",  // -0.0 and a stray byte
           "5fffffffffffffffff",  // a length of 2^64 - 1
           "5c03616263",          // a longer header than needed
           "0c00",                // null with an extended length
           "80", "", "30010203", "6b00", "62303030",
       })
    out.push_back(bytes_of_hex(h));
  return out;
}

TEST(JsonScan, DirectRenderingAgreesWithDecodeAndRender) {
  for (const std::string& bytes : jsonb_inputs()) {
    for (bool reject_trailing : {false, true}) {
      with_and_without_token([&](InterruptContext* ctx) {
        EXPECT_EQ(outcome(jsonb_to_json_text(bytes, ctx, reject_trailing), show_text),
                  outcome(jsonb_to_json_text_tree(bytes, ctx, reject_trailing), show_text))
            << hex_of(bytes.substr(0, 100)) << " reject_trailing=" << reject_trailing;
      });
    }
  }
}

// `->` and `->>` on JSON text through a parsed document, as before the text
// was walked in place.
Result<Value, SqlError> step_by_tree(const Value& doc, const Value& key, bool text_mode, InterruptContext* ctx) {
  const JsonValue d = VIDU_TRY(value_as_json(doc, ctx));
  const JsonValue* found = VIDU_TRY(json_step_by_value(d, key, ctx));
  if (!found) return Value::null();
  if (text_mode) return json_value_as_text(*found, ctx);
  return json_operator_result(*found, DataType::of(ValueTag::Json), ctx);
}

// Whether `text` may be what a JSON value holds: valid JSON text, or text
// nested deeper than the reader's limit (the functions build such values).
// Without a token `->` on JSON skims the text, trusting it to be one of
// those; other text is compared under a token only, where it is read whole.
bool json_value_text(std::string_view text) {
  const auto read = scan_json_text(text);
  return read.ok() || read.error().message().find("recursion limit exceeded") != std::string::npos;
}

// Long objects, read 64 bytes at a time: strings, brackets, colons and
// quotes falling across block edges, the key as a nested key and as a
// string value (also after ": "), repeats, and some escapes late in the
// text (stepped through instead).
std::vector<std::string> seeded_long_objects() {
  std::vector<std::string> out;
  std::mt19937 rnd(2930);
  auto pick = [&](int n) { return static_cast<int>(rnd() % static_cast<unsigned>(n)); };
  static const char* const kKeys[] = {"a", "b", "aa", "k", "x"};
  static const char* const kValues[] = {"1", "-0", "1.50", "null", "true", R"("a")", R"("k")", R"("[{:,}]")",
                                        R"({"a":[1,{"k":"]"}],"b":"}"})", R"([["a"],{"x":{}}])", R"("é€")", "[]"};
  static const char* const kSpace[] = {"", "", " ", "\n  "};
  for (int n = 0; n < 300; ++n) {
    std::string doc = "{";
    const int members = 1 + pick(24);
    for (int m = 0; m < members; ++m) {
      if (m) doc += cat({kSpace[pick(4)], ",", kSpace[pick(4)]});
      doc += cat({"\"", kKeys[pick(5)], "\"", kSpace[pick(4)], ":", kSpace[pick(4)]});
      if (pick(3) == 0) doc += cat({"\"", std::string(static_cast<std::size_t>(pick(70)), 'p'), "\""});
      else doc += kValues[pick(12)];
    }
    if (pick(6) == 0) doc += R"(,"e":"\"\\")";
    doc += cat({kSpace[pick(4)], "}"});
    out.push_back(doc);
  }
  return out;
}

TEST(JsonScan, ArrowOnJsonTextAgreesWithTheTreeRoute) {
  std::vector<std::string> texts = documents();
  for (const char* t : {R"({"a":"x","b":"y\"z","c":-0,"d":1E5,"e":[1, 2],"f":{"z":1,"a":2},"g":null,"h":true})",
                        R"({"a":"\u00e9","a":"plain","b":"\/","c":-12,"c":0.5,"d":"")",
                        R"([ "x" , -0 , 12 , 1.0 , null , false , {"k" : "v"} , [ ] , "\n" ])",
                        // brackets, quotes and separators inside skipped strings; a repeat after a container
                        R"( { "a" : 1 , "b" : { "x" : "}\"],{" , "y" : [ "]" , { } ] } , "a" : [ "{" ] , "k" : "\\" } )",
                        R"({"a\u0062":1,"ab":2,"a":{"a":3}})", R"(["a\"]",{"]":[1,{"x":"["}]},"\\",[],-1.5e+3,true])"})
    texts.push_back(t);
  // Nesting around the reader's limit of 127 levels, before and after the
  // member or element found: 126 and 127 levels read, 128 fail.
  for (int levels : {126, 127, 128}) {
    const int inner = levels - 1;
    texts.push_back(cat({R"({"a":1,"k":)", repeat("[", inner), repeat("]", inner), "}"}));
    texts.push_back(cat({R"({"k":)", repeat("{\"a\":", inner - 1), "{}", repeat("}", inner - 1), R"(,"a":2})"}));
    texts.push_back(cat({"[0,", repeat("[", inner), repeat("]", inner), ",2]"}));
  }
  const std::vector<std::string> long_objects = seeded_long_objects();
  texts.insert(texts.end(), long_objects.begin(), long_objects.end());
  std::vector<Value> keys = {Value::text("a"), Value::text("b"),  Value::text("c"),  Value::text("d"),
                             Value::text("e"), Value::text("f"),  Value::text("g"),  Value::text("h"),
                             Value::text("k"), Value::text("é"),  Value::text(""),   Value::text("a\"b"),
                             Value::text("aa"), Value::text("x"), Value::integer(0), Value::integer(1),
                             Value::integer(2), Value::integer(6), Value::integer(8), Value::integer(9),
                             Value::integer(-1), Value::integer(-9), Value::real(1.0), Value::boolean(true)};
  for (const std::string& text : texts) {
    const Value doc = Value::json(text);
    for (const Value& key : keys) {
      for (bool text_mode : {false, true}) {
        with_and_without_token([&](InterruptContext* ctx) {
          if (!ctx && !json_value_text(text)) return;
          EXPECT_EQ(outcome(json_get_step(doc, key, text_mode, ctx), show_value),
                    outcome(step_by_tree(doc, key, text_mode, ctx), show_value))
              << text.substr(0, 200) << " key " << show_value(key) << " text_mode " << text_mode;
        });
      }
    }
  }
}

// Every block kernel the processor has finds what the reader finds, over
// the seeded long objects and over texts that move each quote, backslash,
// bracket, colon and key byte across the 64-byte block edges by a run of
// padding: keys repeated (the last wins), the key inside nested values and
// inside strings, keys that share its first or last byte or are one byte
// longer or shorter, escapes (stepped through), non-ASCII bytes, and keys
// longer than a block.
TEST(JsonScan, SkimKernelsAgreeWithTheReader) {
  static const char* const kShapes[] = {
      R"({"{P}":0,"k077":"abc","k0777":1,"k07":2,"k177":3})",
      R"({"k077":1,"{P}":"k077","k077":{"k077":5},"k077":"last"})",
      R"({ "{P}" : [ "k077" , { "k077" : 1 } ] , "k077" : "x" , "z":"\"k077\":9"})",
      R"({"n":{"{P}":{"k077":1}},"k077" :2,"s":"{\"k077\":[","e":[]})",
      R"({"{P}\"":1,"k077":2})",
      R"({"{P}":1,"k\u0030077":"escaped","k077":"plain"})",
      R"({"é{P}":"€","k077":"é","":"empty","{P}":[{"":{}}]})",
      R"({"a":"{P}","b":["]","}",":"],"k077":{"x":"{"},"c":1.5e3})",
      R"({"{P}":null,"{P}":true,"k077":false})",
      R"(  {"k077":[[[[{"k077":"deep"}]]]],"{P}":-0}  )",
  };
  static const std::string_view kKeys[] = {"k077", "k07", "k0777", "k177", "", "n", "z", "é", "\"", "a\\b"};
  std::vector<SkimBlocks> kernels;
  for (SkimBlocks k : {SkimBlocks::Sse2, SkimBlocks::Avx2, SkimBlocks::Avx512})
    if (skim_blocks_available(k)) kernels.push_back(k);
  // What each kernel decides equals what the reader finds (a kernel may
  // leave the text to the step-through, which other tests compare).
  auto agree = [&](const std::string& text, std::string_view key) {
    const auto read = json_text_member(text, key);
    ASSERT_TRUE(read.ok()) << text;
    for (SkimBlocks kernel : kernels) {
      std::optional<std::string_view> span;
      if (!json_text_member_skim_with(kernel, text, key, span)) continue;
      EXPECT_EQ(span, *read) << text << " key " << key << " kernel " << static_cast<int>(kernel);
    }
  };
  for (const std::string& text : seeded_long_objects())
    for (std::string_view key : {"a", "b", "aa", "k", "x", "e"}) agree(text, key);
  for (const char* shape : kShapes) {
    for (int pad = 0; pad <= 140; ++pad) {
      const std::string padding(static_cast<std::size_t>(pad), 'p');
      std::string text = shape;
      for (std::size_t at; (at = text.find("{P}")) != std::string::npos;) text.replace(at, 3, padding);
      ASSERT_TRUE(scan_json_text(text).ok()) << text;
      std::vector<std::string_view> keys(std::begin(kKeys), std::end(kKeys));
      keys.push_back(padding);  // longer than a block from 63 on
      for (std::string_view key : keys) agree(text, key);
    }
  }
}

// Seeded documents of the shapes minifying meets: objects with keys out of
// order, repeated (also through escapes) and sharing long prefixes, nested
// objects that reorder inside a member, numbers of every written form,
// strings with escapes and multi-byte characters, whitespace everywhere.
std::vector<std::string> generated_documents() {
  std::mt19937 rnd(2929);
  auto pick = [&](int n) { return static_cast<int>(rnd() % static_cast<unsigned>(n)); };
  static const char* const kKeys[] = {"a", "b", "B", "aa", "\\u0061", "k\\\"q", "é", "\\u00e9", "abcdefgh0",
                                      "abcdefgh", "abcdefgh1", "", "z", "\\n"};
  static const char* const kNumbers[] = {"0", "-0", "7", "-12", "1.50", "0.10", "1E5", "1e-7", "-0.0", "12.5",
                                         "9223372036854775807", "9223372036854775808", "-9223372036854775809",
                                         "123456789012345678", "-12345678901234567", "1234567890123456789", "2e+3",
                                         "4.9e-324", "1e400"};
  static const char* const kStrings[] = {"\"x\"", "\"\"", "\"a\\tb\"", "\"\\u00e9\\ud83d\\ude00\"", "\"é\"",
                                         "\"\\/\\\\\"", "\"\\u0000\"", "\"long string with spaces\""};
  static const char* const kSpace[] = {"", "", " ", "\n  "};
  std::vector<std::string> out;
  for (int n = 0; n < 400; ++n) {
    std::string doc;
    std::function<void(int)> value = [&](int depth) {
      doc += kSpace[pick(4)];
      const int kind = depth > 3 ? pick(4) : pick(7);
      if (kind == 0) doc += kNumbers[pick(19)];
      else if (kind == 1) doc += kStrings[pick(8)];
      else if (kind == 2) doc += pick(2) ? "null" : "true";
      else if (kind == 3) doc += "false";
      else if (kind == 4) {
        doc += "[";
        for (int i = 0, m = pick(4); i < m; ++i) {
          if (i) doc += ",";
          value(depth + 1);
        }
        doc += "]";
      } else {
        doc += "{";
        for (int i = 0, m = pick(7); i < m; ++i) {
          if (i) doc += ",";
          doc += kSpace[pick(4)];
          doc += fmt::format("\"{}\"", kKeys[pick(14)]);
          doc += kSpace[pick(4)];
          doc += ":";
          value(depth + 1);
        }
        doc += "}";
      }
      doc += kSpace[pick(4)];
    };
    value(0);
    out.push_back(doc);
  }
  return out;
}

TEST(JsonScan, OnePassMinifyAgreesWithTheTwoCasts) {
  std::vector<std::string> texts = documents();
  for (std::string& g : generated_documents()) texts.push_back(std::move(g));
  const DataType jsonb = DataType::of(ValueTag::Jsonb);
  std::size_t one_pass = 0;
  for (const std::string& text : texts) {
    // The writer alone: when it answers, it answers what the JSONB route writes.
    std::string direct;
    if (json_text_to_canonical_text(text, direct)) {
      ++one_pass;
      const auto bytes = json_text_to_jsonb(text);
      ASSERT_TRUE(bytes.ok()) << text.substr(0, 200);
      EXPECT_EQ(direct, outcome(jsonb_to_json_text(bytes->as_bytes(), nullptr, true), show_text)) << text.substr(0, 200);
    }
    // The cast of a cast, as the evaluator runs it, against the two casts.
    for (ValueTag in : {ValueTag::Text, ValueTag::Json}) {
      for (ValueTag to : {ValueTag::Text, ValueTag::Json}) {
        const Value v = Value::bytes(in, text);
        with_and_without_token([&](InterruptContext* ctx) {
          InterruptContext a{ctx ? ctx->token : nullptr}, b{ctx ? ctx->token : nullptr};
          auto two = [&]() -> Result<Value, SqlError> {
            const Value mid = VIDU_TRY(eval_cast(v, jsonb, &a));
            return eval_cast(mid, DataType::of(to), &a);
          };
          EXPECT_EQ(outcome(eval_cast_twice(v, jsonb, DataType::of(to), &b), show_value), outcome(two(), show_value))
              << text.substr(0, 200);
        });
      }
    }
  }
  EXPECT_GT(one_pass, texts.size() / 2);  // the one pass is taken, not only the fallback
}

// The one pass writes short decimals from their own digits: seeded numbers
// of every digit count around the 15-digit edge, with leading and trailing
// zeros, both signs and all-zero forms, each against the double's route.
TEST(JsonScan, OnePassMinifyNumbersAgreeWithTheTwoCasts) {
  std::mt19937_64 rnd(2930);
  auto digits = [&](std::size_t n) {
    std::string d;
    for (std::size_t i = 0; i < n; ++i) d.push_back(static_cast<char>('0' + rnd() % 10));
    return d;
  };
  std::vector<std::string> numbers = {"0.0", "-0.0", "0.000", "-0.000000", "1.0", "1.50", "0.10", "100.0",
                                      "123456789012345.0", "1234567890123456.0", "0.000001", "0.0000001",
                                      "0.00001", "999999999999999.9", "0.1234567890123456", "12.34",
                                      "9007199254740993.0", "0.30000000000000004", "1000000000000000.0"};
  for (int i = 0; i < 20000; ++i) {
    std::string whole = digits(1 + rnd() % 18), frac = digits(1 + rnd() % 20);
    whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size() - 1));  // no leading zeros
    if (rnd() % 3 == 0) whole.assign(1, '0');
    if (rnd() % 4 == 0) frac.insert(0, rnd() % 8, '0');               // leading zeros in the fraction
    if (rnd() % 4 == 0) frac += std::string(rnd() % 6, '0');          // trailing zeros
    numbers.push_back((rnd() % 2 ? "-" : "") + whole + "." + frac);
  }
  for (const std::string& n : numbers) {
    const std::string text = "[" + n + "]";
    std::string direct;
    ASSERT_TRUE(json_text_to_canonical_text(text, direct)) << n;
    const auto bytes = json_text_to_jsonb(text);
    ASSERT_TRUE(bytes.ok()) << n;
    ASSERT_EQ(direct, outcome(jsonb_to_json_text(bytes->as_bytes(), nullptr, true), show_text)) << n;
  }
}

// Bytes that are not UTF-8, inside strings, keys or between values: the one
// pass declines and the cast fails as the two casts do.
TEST(JsonScan, OnePassMinifyLeavesBadUtf8ToTheTwoCasts) {
  const std::string texts[] = {"[\"a\xff\"]", "{\"\xc3\":1}", "[1,\xe2\x82]", "\"\xed\xa0\x80\"",
                               "{\"b\":\"x\\n\xf0\x9f\x98\"}", "[\"\xc3\xa9\",\"\x80\"]"};
  const DataType jsonb = DataType::of(ValueTag::Jsonb);
  for (const std::string& text : texts) {
    std::string direct;
    EXPECT_FALSE(json_text_to_canonical_text(text, direct)) << text;
    const Value v = Value::bytes(ValueTag::Json, text);
    InterruptContext a{nullptr}, b{nullptr};
    auto two = [&]() -> Result<Value, SqlError> {
      const Value mid = VIDU_TRY(eval_cast(v, jsonb, &a));
      return eval_cast(mid, DataType::of(ValueTag::Text), &a);
    };
    const auto once = eval_cast_twice(v, jsonb, DataType::of(ValueTag::Text), &b);
    EXPECT_FALSE(once.ok()) << text;
    EXPECT_EQ(outcome(once, show_value), outcome(two(), show_value)) << text;
  }
}

TEST(JsonScan, CanonicalBytesAreTheirOwnReencoding) {
  // Canonical bytes decode and encode back to themselves; bytes that are
  // not canonical either fail to decode or encode to other bytes.
  int canonical = 0;
  for (const std::string& bytes : jsonb_inputs()) {
    with_and_without_token([&](InterruptContext* ctx) {
      const auto is = jsonb_is_canonical(bytes, ctx);
      ASSERT_TRUE(is.ok());
      const auto doc = decode_jsonb(bytes);
      std::string again;
      const bool same = doc.ok() && json_to_jsonb(*doc, again).ok() && again == bytes;
      EXPECT_EQ(*is, same) << hex_of(bytes.substr(0, 100));
      canonical += *is;
    });
  }
  EXPECT_GT(canonical, 0);
}

std::string show_rows(const JsonRowSet& set) {
  std::string out;
  for (const std::string& c : set.columns) out += c + "|";
  for (const JsonRow& row : set.rows) {
    out += "\n";
    for (const Value& v : row) out += show_value(v) + "|";
  }
  return out;
}

TEST(JsonScan, SetReturningFunctionsOverStoredBytesAgreeWithTheTreeRoute) {
  const char* texts[] = {
      R"([1, -0, 1.5, 1e300, "x", "a\"b\u00e9\n", null, true, false, [], {}, [1, [2]], {"b": 1, "a": [null]}])",
      R"({"b": 1, "a": "two", "b": 3, "c": null, "d": {"z": [1.50, "q"]}, "": "", "é": 1e-7})",
      "[]", "{}", R"("scalar")", "12", "null",
  };
  const char* names[] = {"json_each", "JSONB_EACH", "json_each_text", "jsonb_each_text",
                         "json_object_keys", "jsonb_object_keys", "json_array_elements", "jsonb_array_elements",
                         "json_array_elements_text", "jsonb_array_elements_text"};
  for (const char* text : texts) {
    const auto v = json_text_to_jsonb(text);
    ASSERT_TRUE(v.ok()) << text;
    const Value stored = *v;
    const Value widened = Value::jsonb(widened_root(v->as_bytes()));
    for (const char* name : names) {
      with_and_without_token([&](InterruptContext* ctx) {
        const Value a[] = {stored};
        const Value b[] = {widened};
        EXPECT_EQ(outcome(json_set_returning_function(name, a, ctx), show_rows),
                  outcome(json_set_returning_function(name, b, ctx), show_rows))
            << name << " " << text;
      });
    }
  }
}

// One item wrapped as an array's element and as an object's member next to
// well-formed neighbours, so that readers meet it inside a container.
std::vector<std::string> wrapped(const std::string& item) {
  auto container = [](JsonbType type, const std::string& payload) {
    std::string out;
    jsonb_write_header(type, payload.size(), out);
    return out + payload;
  };
  const std::string one = bytes_of_hex("300100000000000000"), a_key = bytes_of_hex("5161"),
                    m_key = bytes_of_hex("516d"), z_key = bytes_of_hex("517a");
  return {container(JsonbType::Array, one + item + one), container(JsonbType::Array, item),
          container(JsonbType::Object, a_key + one + m_key + item + z_key + one),
          container(JsonbType::Object, z_key + item + a_key + one)};
}

TEST(JsonScan, SetReturningFunctionsOverAnyBytesAgreeWithDecoding) {
  // Bytes read in place give what decoding them gives: the decoder's error,
  // or the rows of the document encoded anew.
  const char* names[] = {"jsonb_each", "jsonb_each_text", "jsonb_object_keys", "jsonb_array_elements",
                         "jsonb_array_elements_text"};
  std::vector<std::string> inputs;
  for (const std::string& bytes : jsonb_inputs()) {
    inputs.push_back(bytes);
    for (std::string& w : wrapped(bytes)) inputs.push_back(std::move(w));
  }
  for (const std::string& bytes : inputs) {
    for (const char* name : names) {
      with_and_without_token([&](InterruptContext* ctx) {
        const Value given[] = {Value::jsonb(bytes)};
        std::string expected;
        const auto doc = decode_jsonb(bytes);
        std::string again;
        if (!doc) {
          expected = "error: " + doc.error().message();
        } else if (auto r = json_to_jsonb(*doc, again); !r) {
          expected = "error: " + r.error().message();
        } else {
          const Value reencoded[] = {Value::jsonb(again)};
          expected = outcome(json_set_returning_function(name, reencoded, ctx), show_rows);
        }
        EXPECT_EQ(outcome(json_set_returning_function(name, given, ctx), show_rows), expected)
            << name << " " << hex_of(bytes.substr(0, 100));
      });
    }
  }
}

TEST(JsonScan, PathAccessOverStoredBytesAgreesWithTheTreeRoute) {
  const char* texts[] = {
      R"({"a":{"b":[10,{"c":"x\"y"},[1.50,null]],"1":true},"k":[[],{}],"s":"é","n":null,"f":-0.0})",
      R"([[1,2,[3,"four"]],{"0":"zero"},"top"])",
      "12", R"("s")", "[]", "{}",
  };
  const char* paths[] = {"{}", "{a}", "{a,b}", "{a,b,0}", "{a,b,1,c}", "{a,b,-1}", "{a,b,-1,0}", "{a,b,-4}",
                         "{a,b,9}", "{a,1}", "{a,b,x}", "{k,0}", "{k,1}", "{s}", "{n}", "{f}", "{0}", "{0,2,1}",
                         "{-1}", "{1,0}", "{1,\"0\"}", "{-9223372036854775808}", "{0,*}", "{a,*}", "$.a.b[1]",
                         "$[0][2]", "{a,b,1,c,d}"};
  for (const char* text : texts) {
    const auto v = json_text_to_jsonb(text);
    ASSERT_TRUE(v.ok()) << text;
    const Value stored = *v;
    const Value widened = Value::jsonb(widened_root(v->as_bytes()));
    for (const char* path : paths) {
      for (bool text_mode : {false, true}) {
        with_and_without_token([&](InterruptContext* ctx) {
          EXPECT_EQ(outcome(json_get_path(stored, Value::text(path), text_mode, ctx), show_value),
                    outcome(json_get_path(widened, Value::text(path), text_mode, ctx), show_value))
              << text << " " << path << " " << text_mode;
        });
      }
    }
  }
}

// The stop search by blocks against a byte-at-a-time search: a stop byte at
// every position of buffers on both sides of the block sizes, amid bytes
// that are no stop (high bytes included), and buffers with none.
TEST(JsonScan, StringStopSearchFindsTheFirstStopByte) {
  auto naive = [](const char* p, const char* end) {
    while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
    return p;
  };
  const char fill[] = {'a', ' ', '\x7f', '\x80', '\xff', '\x20', '!'};
  for (std::size_t len = 0; len <= 40; ++len) {
    for (char f : fill) {
      std::string buf(len, f);
      EXPECT_EQ(find_json_string_stop(buf.data(), buf.data() + len), buf.data() + len) << len;
      for (std::size_t at = 0; at < len; ++at) {
        for (int c : std::initializer_list<int>{'"', '\\', 0x00, 0x01, 0x1f}) {
          std::string b = buf;
          b[at] = static_cast<char>(c);
          if (at + 3 < len) b[at + 3] = '"';  // a later stop does not win
          EXPECT_EQ(find_json_string_stop(b.data(), b.data() + len), naive(b.data(), b.data() + len))
              << len << " " << at << " " << c;
        }
      }
    }
  }
}

TEST(JsonScan, StringWritingEscapesExactlyTheBytesItMust) {
  auto naive = [](std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c == '\b') out += "\\b";
      else if (c == '\t') out += "\\t";
      else if (c == '\n') out += "\\n";
      else if (c == '\f') out += "\\f";
      else if (c == '\r') out += "\\r";
      else if (c < 0x20) out += fmt::format("\\u{:04x}", c);
      else out.push_back(static_cast<char>(c));
    }
    return out + "\"";
  };
  for (int k = 0; k < 20; ++k) {
    for (int c : std::initializer_list<int>{'"', '\\', 0x00, 0x01, '\n', 0x1f, 0x20, 0x21, 0x5b, 0x5d, 0x7f, 0x80, 0xa2, 0xdc, 0xff}) {
      std::string text(static_cast<std::size_t>(k), 'a');
      text.push_back(static_cast<char>(c));
      text.append(static_cast<std::size_t>(k % 9), static_cast<char>(c));
      text.append(static_cast<std::size_t>(k), 'b');
      std::string got;
      write_json_string(text, got);
      EXPECT_EQ(got, naive(text)) << k << " " << c;
    }
  }
}

TEST(JsonScan, ATrippedTokenStopsEveryScanner) {
  const std::string big = cat({"[", repeat(R"({"a":"xxxxxxxxxxxxxxxx","b":[1,2,3]},)", 2000), "0]"});
  CancelToken token;
  token.cancel();
  InterruptContext ctx{&token};
  EXPECT_TRUE(scan_json_text(big, &ctx).error().is_interrupted());
  EXPECT_TRUE(json_text_to_jsonb(big, &ctx).error().is_interrupted());
  EXPECT_TRUE(json_text_member(big, "a", &ctx).error().is_interrupted());
  const auto bytes = json_text_to_jsonb(big);
  ASSERT_TRUE(bytes.ok());
  InterruptContext ctx2{&token};
  EXPECT_TRUE(jsonb_to_json_text(bytes->as_bytes(), &ctx2, true).error().is_interrupted());
}

}  // namespace
}  // namespace viduvurar::sql
