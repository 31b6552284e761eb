/*
 * Pins down the byte form of JSONB and the text that comes back from it, then compares two ways of
 * looking up an object's member. Small helpers turn JSON text into bytes and bytes into text or an
 * error string, so that most tests are tables of input and expected output. Many tables run both
 * without an interrupt context and with one, since the code under test may take another path when
 * a token is present. The lookup tests build large families of valid, cut and altered objects and
 * require both paths to give the same member or the same error. The last tests cover cancellation
 * and extreme nesting.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json_test_util.hpp"
#include "sql/json/json.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/parse.hpp"
#include "sql/json/render.hpp"

namespace viduvurar::sql {
namespace {

using testing::bytes_of_hex;
using testing::hex_of;
using testing::with_and_without_token;

// `text` must be valid JSON, because the parse result is dereferenced unchecked. The context goes
// to the encoder alone, so a tripped token shows up as an encoding failure. That failure is
// recorded without stopping the test, and whatever is in `out` is still returned.
std::string encode(const std::string& text, InterruptContext* ctx = nullptr) {
  std::string out;
  auto r = json_to_jsonb(*parse_json(text), out, ctx);
  EXPECT_TRUE(r.ok()) << text << ": " << r.error().message();
  return out;
}

// Folds failure into the returned string with an "ERROR: " prefix, so one table column can hold
// either the expected text or the expected message. The bytes go through the decoded tree, which
// means repeated members are already resolved and sorted when the text is written.
std::string decode_text(std::string_view bytes, InterruptContext* ctx = nullptr) {
  auto doc = decode_jsonb(bytes, ctx);
  if (!doc.ok()) return "ERROR: " + doc.error().message();
  std::string out;
  write_json_value(*doc, out);
  return out;
}

// Each byte gets a leading space, so the result can be appended directly to a header written in
// the spaced form `hex_of` gives.
std::string repeated_hex(std::string_view byte, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format(" {}", byte);
  return out;
}

TEST(Jsonb, EncodesTheDocumentedBytes) {
  struct Case {
    std::string text;
    std::string hex;
  };
  // The high half of a header byte is the type, 0 for null up to 7 for object. The low half is the
  // payload length up to 11, while C, D, E and F announce a little-endian length of 1, 2, 4 or 8
  // bytes. Integers and reals keep 0 there and are followed by eight bytes. In the first case the
  // members come out sorted, and 7C 12 declares 18 bytes: 2 for key "a", 9 for the integer, 2 for
  // key "b" and 5 for the array.
  const Case cases[] = {
      {R"({"b":[true,null,"x"],"a":1})", "7C 12 51 61 30 01 00 00 00 00 00 00 00 51 62 64 10 00 51 78"},
      {"1.5", "40 00 00 00 00 00 00 F8 3F"},
      {"-2", "30 FE FF FF FF FF FF FF FF"},
      {"1", "30 01 00 00 00 00 00 00 00"},
      {"9223372036854775807", "30 FF FF FF FF FF FF FF 7F"},
      {"9223372036854775808", "40 00 00 00 00 00 00 E0 43"},
      {R"("hello world!")", "5C 0C 68 65 6C 6C 6F 20 77 6F 72 6C 64 21"},
      {R"({"aa":0,"a":false})", "7C 0F 51 61 20 52 61 61 30 00 00 00 00 00 00 00 00"},
      {"[]", "60"},
      {"{}", "70"},
      {R"("")", "50"},
      {"[null,true,false]", "63 00 10 20"},
      // A container's length past one byte of header: 303 = 3 + 300.
      {"[\"" + std::string(300, 'x') + "\"]", "6D 2F 01 5D 2C 01" + repeated_hex("78", 300)},
      {"[[\"" + std::string(300, 'x') + "\"]]", "6D 32 01 6D 2F 01 5D 2C 01" + repeated_hex("78", 300)},
  };
  with_and_without_token([&](InterruptContext* ctx) {
    for (const Case& c : cases) EXPECT_EQ(hex_of(encode(c.text, ctx)), c.hex) << c.text;
  });
}

TEST(Jsonb, StringHeadersUseTheShortestLengthForm) {
  struct Case {
    std::size_t len;
    std::string header;
  };
  // Both sides of the first two width changes are covered: 11 still fits in the header byte and 12
  // does not, 255 fits one length byte and 256 needs two. 65536 is the first length that needs
  // four.
  const Case cases[] = {{11, "5B"}, {12, "5C 0C"}, {255, "5C FF"}, {256, "5D 00 01"}, {65536, "5E 00 00 01 00"}};
  for (const Case& c : cases) {
    std::string quoted(c.len + 2, 'x');
    quoted.front() = quoted.back() = '"';
    const std::string bytes = encode(quoted);
    // Hex text takes two characters a byte plus a space between bytes, so n bytes make 3n - 1
    // characters: "5D 00 01" has 8, and (8 + 1) / 3 = 3.
    const std::size_t header_len = (c.header.size() + 1) / 3;
    EXPECT_EQ(hex_of(bytes.substr(0, header_len)), c.header) << c.len;
    EXPECT_EQ(bytes.size(), header_len + c.len);
  }
  // The eight-byte length form starts at 2^32, so the header is written alone here, without
  // building a 4 GiB payload.
  std::string out;
  jsonb_write_header(JsonbType::Array, 0x1'0000'0000ull, out);
  EXPECT_EQ(hex_of(out), "6F 00 00 00 00 01 00 00 00");
}

TEST(Jsonb, NumbersRoundTripThroughTheirItems) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  // A number written with a fraction or an exponent comes back as a real even when it is whole, so
  // "1e+2" gives 100.0. Integers past the signed 64-bit range also become reals:
  // 9223372036854775807 fits, one more does not. A value too small for a double, such as 1e-400,
  // becomes 0.0.
  const Case cases[] = {
      {"1", "1"},          {"1.0", "1.0"},     {"1e+2", "100.0"},   {"0.10", "0.1"},
      {"-0.0", "-0.0"},    {"1E5", "100000.0"}, {"1e-7", "1e-7"},   {"1.50", "1.5"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775808", "9.223372036854776e+18"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"1e-400", "0.0"},
  };
  with_and_without_token([&](InterruptContext* ctx) {
    for (const Case& c : cases) EXPECT_EQ(decode_text(encode(c.text, ctx), ctx), c.decoded) << c.text;
  });
  std::string out;
  // The parser accepts 1e400 and the encoder refuses it, as no finite double can hold it. The
  // error shows the exponent with its sign, not the spelling of the input.
  auto r = json_to_jsonb(*parse_json("[1,1e400]"), out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid value: unsupported number: 1e+400");
}

TEST(Jsonb, DecodesAnyLengthFormAndRefusesBadBytes) {
  struct Case {
    std::string hex;
    std::string result;
  };
  // The length field does not size a null, a boolean or a number: 0C 05 is a whole null with no
  // five bytes after it, and 1F with a zero length is true. Strings and containers do depend on
  // it, and a length of 2^64 - 1 has to fail as truncated, so a bounds check must not let position
  // plus length wrap around. In 72 51 61 the key uses up the payload, and the absent value is
  // reported as empty JSONB.
  const Case cases[] = {
      {"0C 05", "null"},
      {"1F 00 00 00 00 00 00 00 00", "true"},
      {"3C 08 2A 00 00 00 00 00 00 00", "42"},
      {"5D 01 00 61", R"("a")"},
      {"74 51 61 51 62", R"({"a":"b"})"},
      // Stored members out of order or repeated: sorted, the later value wins.
      {"7C 19 51 62 10 51 61 30 01 00 00 00 00 00 00 00 51 61 30 02 00 00 00 00 00 00 00", R"({"a":2,"b":true})"},
      {"", "ERROR: invalid value: empty JSONB"},
      {"80", "ERROR: invalid value: invalid JSONB type tag"},
      {"5C", "ERROR: invalid value: truncated JSONB header"},
      {"6F 01 02 03", "ERROR: invalid value: truncated JSONB header"},
      {"53 61 62", "ERROR: invalid value: JSONB payload truncated"},
      {"30 01 00", "ERROR: invalid value: JSONB payload truncated"},
      {"5F FF FF FF FF FF FF FF FF 61", "ERROR: invalid value: JSONB payload truncated"},
      {"6F FF FF FF FF FF FF FF FF", "ERROR: invalid value: JSONB payload truncated"},
      {"00 00", "ERROR: invalid value: trailing bytes in JSONB"},
      {"72 51 61", "ERROR: invalid value: empty JSONB"},
      {"79 30 01 00 00 00 00 00 00 00", "ERROR: invalid value: JSONB object key not string"},
      // An element overrunning its array's payload fails on its header.
      {"62 52 61 61", "ERROR: invalid value: JSONB payload truncated"},
      {"40 00 00 00 00 00 00 F0 7F", "ERROR: invalid value: non-finite JSONB number"},
      {"40 01 00 00 00 00 00 F8 7F", "ERROR: invalid value: non-finite JSONB number"},
      {"52 C3 28", "ERROR: invalid value: JSONB string not UTF-8"},
  };
  with_and_without_token([&](InterruptContext* ctx) {
    for (const Case& c : cases) EXPECT_EQ(decode_text(bytes_of_hex(c.hex), ctx), c.result) << c.hex;
  });
  // Positional decoding leaves the position after the item.
  const std::string two = bytes_of_hex("10 51 61");
  // The buffer holds two items, true and "a". Whole-buffer decoding would refuse the second as
  // trailing bytes, while the positional form leaves it for the next call.
  std::size_t pos = 0;
  ASSERT_TRUE(decode_jsonb_value(two, pos).ok());
  EXPECT_EQ(pos, 1u);
}

TEST(Jsonb, ArrayElementAndObjectFieldReadHeadersOnly) {
  const std::string arr = bytes_of_hex("63 10 00 20");
  struct Case {
    std::int64_t index;
    std::string hex;  // empty: none
  };
  // The array is true, null, false. Negative indexes count from the end, so -1 is the false at
  // position 2 and -3 the true at position 0. One step past either end gives no element, not an
  // error.
  const Case cases[] = {{0, "10"}, {2, "20"}, {-1, "20"}, {-3, "10"}, {3, ""}, {-4, ""}};
  with_and_without_token([&](InterruptContext* ctx) {
    for (const Case& c : cases) {
      auto r = jsonb_array_element(arr, c.index, ctx);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->has_value() ? hex_of(**r) : "", c.hex) << c.index;
    }
    // An element cut short: found before it, an error for any negative index
    // (every element is counted first) and for a position past it.
    const std::string cut = bytes_of_hex("63 10 00 30");
    // The third element is the integer header 30 without its eight payload bytes. Position 1 is
    // reached before that header, so the damage goes unnoticed.
    EXPECT_EQ(hex_of(**jsonb_array_element(cut, 1, ctx)), "00");
    for (std::int64_t i : {-1, -3, -9, 2, 5})
      EXPECT_EQ(jsonb_array_element(cut, i, ctx).error().message(), "invalid value: JSONB payload truncated") << i;
    const std::string obj = encode(R"({"a":1,"bb":[true],"b":"x"})");
    // Asking an object for an element, or an array for a field below, finds nothing and is no
    // error. A key that is not a string is an error, even though the lookup only wants to compare
    // it.
    EXPECT_FALSE(jsonb_array_element(obj, 0, ctx)->has_value());
    EXPECT_EQ(hex_of(**jsonb_object_field(obj, "bb", ctx)), "61 10");
    EXPECT_EQ(hex_of(**jsonb_object_field(obj, "b", ctx)), "51 78");
    EXPECT_FALSE(jsonb_object_field(obj, "c", ctx)->has_value());
    EXPECT_FALSE(jsonb_object_field(arr, "a", ctx)->has_value());
    EXPECT_EQ(jsonb_object_field(bytes_of_hex("79 30 01 00 00 00 00 00 00 00"), "a", ctx).error().message(),
              "invalid value: JSONB object key not string");
  });
  // A long key is compared in pieces under a token.
  const std::string key(20'000, 'k');
  // The shorter key is a prefix of the longer one, so a comparison that stopped at the common
  // length would return 1 where 2 is expected.
  const std::string big = encode("{\"" + key + "\":1,\"" + key + "x\":2}");
  CancelToken token;
  InterruptContext ctx{&token};
  EXPECT_EQ(decode_text(**jsonb_object_field(big, key + "x", &ctx)), "2");
  // The context points at the token, so cancelling it now affects the next lookup through the same
  // context.
  token.cancel();
  EXPECT_TRUE(jsonb_object_field(big, key, &ctx).error().is_interrupted());
}

TEST(Jsonb, ObjectFieldFindsExactlyItsKeyAmongNearMisses) {
  // Keys of every length up to 12 beside keys that differ from them in one
  // byte at each position, or only in length: the field found is always the
  // member with exactly that key.
  std::string text = "{";
  std::vector<std::string> keys;
  for (std::size_t n = 0; n <= 12; ++n) {
    const std::string base = std::string("abcdefghijkl").substr(0, n);
    keys.push_back(base);
    // For n = 2 this adds "bb" and "ac" beside "ab". All 91 keys are distinct, which matters
    // because the encoder keeps only the last of repeated keys and the stored values would then no
    // longer match the positions.
    for (std::size_t i = 0; i < n; ++i) {
      std::string near = base;
      near[i] = static_cast<char>(near[i] + 1);
      keys.push_back(near);
    }
  }
  // Each member's value is its key's position in `keys`, so a lookup that lands on a near miss
  // shows up as a wrong number.
  for (std::size_t i = 0; i < keys.size(); ++i) text += fmt::format("{}\"{}\":{}", i ? "," : "", keys[i], i);
  const std::string obj = encode(text + "}");
  with_and_without_token([&](InterruptContext* ctx) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto r = jsonb_object_field(obj, keys[i], ctx);
      ASSERT_TRUE(r.ok() && r->has_value()) << keys[i];
      EXPECT_EQ(decode_text(**r), std::to_string(i)) << keys[i];
    }
    EXPECT_FALSE(jsonb_object_field(obj, "abcdefghijklm", ctx)->has_value());
    // Shares its first eight bytes with stored keys and differs only in the ninth. It is not valid
    // UTF-8, yet it counts simply as absent.
    EXPECT_FALSE(jsonb_object_field(obj, "abcdefgh\xff", ctx)->has_value());
  });
}

// Members are stepped over inline where their headers are short, header by
// header otherwise; under a token always header by header. Both must give
// the same member or the same error: objects with values of every type and
// of sizes around each header width, keys around 11/12 bytes, widened
// headers, and every object cut short or with a byte replaced.
TEST(Jsonb, ObjectFieldInlineStepsAgreeWithHeaderByHeader) {
  auto quoted = [](std::size_t n) {
    std::string s(n + 2, 'v');
    s.front() = s.back() = '"';
    return s;
  };
  std::string long_array(302, '1');
  long_array.front() = '[';
  long_array.back() = ']';
  const std::string values[] = {"null",     "true",     "false",     "7",         "1.5",     quoted(0),
                                quoted(11), quoted(12), quoted(255), quoted(256), quoted(70000), "[1,[2]]",
                                "{\"q\":{\"r\":null}}", long_array};
  const std::string keys[] = {"", "a", "k777", "abcdefghijk", "abcdefghijkl", std::string(300, 'k')};
  std::vector<std::string> objects;
  // Rotating by one each time puts each of the 14 values behind each of the six keys once. At
  // shift 12 the first two keys take the last two values and the third key wraps round to null.
  for (std::size_t shift = 0; shift < std::size(values); ++shift) {
    std::string text = "{";
    for (std::size_t i = 0; i < std::size(keys); ++i)
      text += fmt::format("{}\"{}\":{}", i ? "," : "", keys[i], values[(i + shift) % std::size(values)]);
    objects.push_back(encode(text + "}"));
  }
  // Widened: a key, then a value, written with 9-byte headers.
  objects.push_back(bytes_of_hex("7C1F 5F0100000000000000 61 5F0100000000000000 78 5162 3007000000 00000000"));
  // Null and the integer 7 carry nine-byte headers whose length reads zero. The integer still owns
  // the eight bytes after its header, so a walk that trusted the length would take 07 for the next
  // key. The payload is 2 + 9 + 2 + 17 = 30 bytes, hex 1E.
  objects.push_back(bytes_of_hex("7C1E 5161 0F0000000000000000 5162 3F0000000000000000 0700000000000000"));
  // Both hand-written objects must be well formed, otherwise they would only exercise the error
  // paths.
  ASSERT_TRUE(decode_jsonb(objects[objects.size() - 2]).ok());
  ASSERT_TRUE(decode_jsonb(objects.back()).ok());
  std::mt19937 rnd(2933);
  std::vector<std::string> inputs;
  for (const std::string& obj : objects) {
    inputs.push_back(obj);
    // The cap of 400 keeps the objects holding a 70000-byte string from adding a prefix for every
    // one of their bytes.
    for (std::size_t n = 0; n < std::min<std::size_t>(obj.size(), 400); ++n) inputs.push_back(obj.substr(0, n));
    // The payload cut short under a header that declares the cut length:
    // the members themselves run past the end.
    const std::string payload = obj.substr((*jsonb_read_header(obj)).header_size);
    for (std::size_t n = 0; n < std::min<std::size_t>(payload.size(), 400); ++n) {
      std::string cut;
      // For the second widened object, n = 1 gives 71 51: the outer length is right, but the key's
      // header promises a byte that is not there.
      jsonb_write_header(JsonbType::Object, n, cut);
      inputs.push_back(cut + payload.substr(0, n));
    }
    for (int k = 0; k < 60; ++k) {
      std::string bad = obj;
      bad[rnd() % std::min<std::size_t>(bad.size(), 400)] = static_cast<char>(rnd());
      inputs.push_back(std::move(bad));
    }
  }
  // Keeps error, absence and a found value apart, so two lookups match only if they end in the
  // same way with the same bytes or message.
  auto show = [](const Result<std::optional<std::string_view>, SqlError>& r) -> std::string {
    if (!r) return "error: " + r.error().message();
    return *r ? hex_of(**r) : "none";
  };
  // Never cancelled: its presence alone selects the header-by-header walk that the plain call is
  // compared with.
  CancelToken token;
  for (const std::string& in : inputs) {
    // The extra key "b" exists in the two widened objects but in none of the generated ones, where
    // it has to be reported absent.
    for (const std::string& key : {keys[0], keys[1], keys[2], keys[3], keys[4], keys[5], std::string("b")}) {
      InterruptContext ctx{&token};
      ASSERT_EQ(show(jsonb_object_field(in, key)), show(jsonb_object_field(in, key, &ctx))) << hex_of(in.substr(0, 64));
    }
  }
}

// Objects whose members mostly share one shape (key width, value header) are
// stepped a run at a time: the member found (the first with the key, even
// among repeated keys) or the error must be the header-by-header walk's.
// Hand-built members of keys 0 to 7 bytes wide and values of one-byte
// headers and of wider ones, runs broken by one member of another size or
// type at several places, every object cut short or with a byte replaced.
TEST(Jsonb, ObjectFieldRunsOfOneShapeAgreeWithHeaderByHeader) {
  // Writes i in base 26 with letters as digits, the last letter changing fastest: width 3 and i =
  // 27 give "abb". Digits that do not fit are dropped, so at width 0 every key is empty.
  auto key_of = [](std::size_t width, std::size_t i) {
    std::string k(width, 'a');
    for (std::size_t c = width; c-- > 0; i /= 26) k[c] = static_cast<char>('a' + i % 26);
    return k;
  };
  auto item = [](const std::string& text) { return encode(text); };
  const std::string values[] = {item("null"), item("true"), item("7"), item("1.5"), item("\"abcdef\""),
                                item("\"\""), item("\"abcdefghijk\""), item("\"abcdefghijkl\""), item("[1,2]")};
  // Positions of the one member that differs, among 40: at the start, inside and at the end. 1000
  // is never reached and leaves the run unbroken.
  const std::size_t breaks[] = {0, 1, 4, 5, 17, 38, 39, 1000};
  struct Case {
    std::string object;
    std::vector<std::string> keys;
  };
  std::vector<Case> cases;
  for (std::size_t width : {0, 1, 3, 4, 6, 7}) {
    for (const std::string& value : values) {
      for (std::size_t at : breaks) {
        Case c;
        std::string payload;
        for (std::size_t i = 0; i < 40; ++i) {
          // Width 1 repeats keys (a..z, then again): the first one counts.
          const std::string key = key_of(width, i);
          // Members are assembled by hand because the encoder would sort them and drop the
          // repeated keys that widths 0 and 1 rely on.
          jsonb_write_header(JsonbType::String, key.size(), payload);
          payload += key;
          // The odd member is the integer 7, or "abcdef" when the run itself consists of 7s. In a
          // run of 1.5 both items take 9 bytes, so only the type in the header tells them apart.
          payload += i == at ? (value == values[2] ? values[4] : values[2]) : value;
          // Looks up every seventh key and the last two, which covers the start, the middle and
          // the tail of a run without trying all 40.
          if (i % 7 == 0 || i + 1 >= 39) c.keys.push_back(key);
        }
        // Key 40 is one past the last stored. From width 3 on it is absent ("abo"), while at width
        // 1 it wraps to "o" and must find member 14. The next two keys are one byte longer and one
        // byte shorter than the stored ones.
        c.keys.push_back(key_of(width, 40));
        c.keys.push_back(std::string(width + 1, 'z'));
        if (width > 0) c.keys.push_back(std::string(width - 1, 'a'));
        jsonb_write_header(JsonbType::Object, payload.size(), c.object);
        c.object += payload;
        cases.push_back(std::move(c));
      }
    }
  }
  auto show = [](const Result<std::optional<std::string_view>, SqlError>& r) -> std::string {
    if (!r) return "error: " + r.error().message();
    return *r ? hex_of(**r) : "none";
  };
  std::mt19937 rnd(3016);
  CancelToken token;
  for (const Case& c : cases) {
    std::vector<std::string> inputs{c.object};
    // Random steps of 1 to 9 bytes sample the cut points, since trying each one for every object
    // and key would multiply the work. The first cut is the empty input.
    for (std::size_t n = 0; n < c.object.size(); n += 1 + rnd() % 9) inputs.push_back(c.object.substr(0, n));
    for (int k = 0; k < 12; ++k) {
      std::string bad = c.object;
      bad[rnd() % bad.size()] = static_cast<char>(rnd());
      inputs.push_back(std::move(bad));
    }
    for (const std::string& in : inputs) {
      for (const std::string& key : c.keys) {
        InterruptContext ctx{&token};
        ASSERT_EQ(show(jsonb_object_field(in, key)), show(jsonb_object_field(in, key, &ctx)))
            << "key '" << key << "' in " << hex_of(in.substr(0, 48));
      }
    }
  }
  // Found where it is: a key of the run, near its end and past a break.
  const std::string doc = encode(R"({"k000":"abcdef","k001":"abcdef","k002":"abcdef","k003":"abcdef","k004":"abcdef",)"
                                 R"("k005":"xy","k006":"abcdef","k007":"abcdef","k008":"abcdef","k009":"abcdef",)"
                                 R"("k010":"abcdef","k011":"abcdef","k012":"abcdef","k013":"zzzzzz"})");
  // The comparisons above would pass if both walks were wrong in the same way, so these check
  // known answers: the member just before the break, the break itself with its shorter value, the
  // last member after it, then an absent key of the same width and one that is a prefix of stored
  // keys.
  EXPECT_EQ(decode_text(**jsonb_object_field(doc, "k004")), R"("abcdef")");
  EXPECT_EQ(decode_text(**jsonb_object_field(doc, "k005")), R"("xy")");
  EXPECT_EQ(decode_text(**jsonb_object_field(doc, "k013")), R"("zzzzzz")");
  EXPECT_FALSE(jsonb_object_field(doc, "k014")->has_value());
  EXPECT_FALSE(jsonb_object_field(doc, "k00")->has_value());
}

TEST(Jsonb, FloatTextForm) {
  struct Case {
    double x;
    const char* text;
  };
  // Marks where the notation changes: 1e15 is written out and 1e16 takes an exponent, 0.00001 is
  // written out and 0.000001 becomes 1e-6. The float 0.1f shows its widened double value, not 0.1.
  const Case cases[] = {
      {0.0, "0.0"},       {-0.0, "-0.0"},        {100, "100.0"},       {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},    {1.5, "1.5"},          {-2.5, "-2.5"},       {0.25, "0.25"},
      {0.00001, "0.00001"}, {0.000001, "1e-6"},  {1.5e-7, "1.5e-7"},   {123456.789, "123456.789"},
      {1e20, "1e+20"},    {1.2345e300, "1.2345e+300"}, {5e-324, "5e-324"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_float_text(c.x), c.text) << c.x;
}

TEST(Jsonb, RejectNulFindsKeysAndStrings) {
  struct Case {
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {R"({"k":"\u0000"})", true},
      {R"({"a\u0000":1})", true},
      {R"([1,[{"x":"ok"},"a\u0000b"]])", true},
      {R"({"k":"ok","l":["\u0001"]})", false},
      {"17", false},
  };
  with_and_without_token([&](InterruptContext* ctx) {
    for (const Case& c : cases) {
      auto r = jsonb_reject_nul(*parse_json(c.text), ctx);
      EXPECT_EQ(!r.ok(), c.refused) << c.text;
      if (!r.ok()) {
        EXPECT_EQ(r.error().message(), "invalid value: unsupported Unicode escape sequence \\u0000");
      }
    }
  });
}

// The value-layer entry points: text to JSONB and back, as literals and casts use them.
TEST(JsonText, RoundTripsThroughJsonb) {
  struct Case {
    std::string text;
    std::string back;
  };
  // Keys are ordered by their bytes, so "B" (42) comes before "a" (61), and "é" (C3 A9) after "z"
  // (7A). The integer -0 loses its sign here, unlike the real -0.0, which keeps it.
  const Case cases[] = {
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},
      {"{\"\xC3\xA9\":1,\"z\":2,\"aa\":3,\"a\":4,\"B\":5}", "{\"B\":5,\"a\":4,\"aa\":3,\"z\":2,\"\xC3\xA9\":1}"},
      {"[-0, 1E5, 1.50, 0.10, 1e-7, 9223372036854775808]", "[0,100000.0,1.5,0.1,1e-7,9.223372036854776e+18]"},
      {R"( { "s" : "a\"\n/\u001f" , "t":[ {} ,[ ]] } )", R"({"s":"a\"\n/\u001f","t":[{},[]]})"},
  };
  with_and_without_token([&](InterruptContext* ctx) {
    for (const Case& c : cases) {
      auto v = json_text_to_jsonb(c.text, ctx);
      ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().message();
      ASSERT_EQ(v->tag(), ValueTag::Jsonb);
      EXPECT_EQ(*jsonb_to_json_text(v->as_bytes(), ctx, true), c.back) << c.text;
      EXPECT_TRUE(validate_json_text(c.text, ctx).ok());
    }
    // \u0000 is valid JSON text but has no JSONB form.
    EXPECT_TRUE(validate_json_text(R"({"k":"\u0000"})", ctx).ok());
    EXPECT_EQ(json_text_to_jsonb(R"({"k":"\u0000"})", ctx).error().message(),
              "invalid value: unsupported Unicode escape sequence \\u0000");
    EXPECT_EQ(json_text_to_jsonb("[1e400]", ctx).error().message(), "invalid value: unsupported number: 1e+400");
    // Columns count from 1 and point at the character that cannot stand there: the closing bracket
    // is the fourth, and in "1 2" the second number is the third.
    EXPECT_EQ(json_text_to_jsonb("[1,]", ctx).error().message(),
              "invalid value: invalid JSON: trailing comma at line 1 column 4");
    EXPECT_EQ(validate_json_text("1 2", ctx).error().message(),
              "invalid value: invalid JSON: trailing characters at line 1 column 3");
    // Trailing bytes matter only when asked for.
    EXPECT_EQ(*jsonb_to_json_text(bytes_of_hex("10 00"), ctx, false), "true");
    EXPECT_EQ(jsonb_to_json_text(bytes_of_hex("10 00"), ctx, true).error().message(),
              "invalid value: trailing bytes in JSONB");
  });
}

TEST(Jsonb, TrippedTokenStopsEncodingAndDecoding) {
  const std::string text = R"({"a":[1,2,3],"b":")" + std::string(30'000, 'x') + "\"}";
  // Encoded without a token, so the bytes are valid and the failures below can come only from the
  // cancelled token.
  const std::string bytes = encode(text);
  CancelToken token;
  token.cancel();
  InterruptContext ctx{&token};
  const JsonValue doc = *parse_json(text);
  std::string out;
  EXPECT_TRUE(json_to_jsonb(doc, out, &ctx).error().is_interrupted());
  EXPECT_TRUE(decode_jsonb(bytes, &ctx).error().is_interrupted());
  EXPECT_TRUE(jsonb_reject_nul(doc, &ctx).error().is_interrupted());
  EXPECT_TRUE(json_text_to_jsonb(text, &ctx).error().is_interrupted());
  EXPECT_TRUE(jsonb_to_json_text(bytes, &ctx, true).error().is_interrupted());
}

TEST(Jsonb, MillionLevelDocumentEncodesAndDecodesWithoutRecursion) {
  constexpr int kDepth = 1'000'000;
  // The document is built directly because the parser refuses text nested this deep with its
  // recursion limit. Encoding, the NUL check, decoding and comparison must each keep their own
  // stack, as one call frame per level would exhaust the thread's.
  JsonValue doc = testing::nested_document(kDepth, JsonValue::number("7"));
  std::string bytes;
  ASSERT_TRUE(json_to_jsonb(doc, bytes).ok());
  ASSERT_TRUE(jsonb_reject_nul(doc).ok());
  auto back = decode_jsonb(bytes);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_TRUE(json_value_eq(doc, *back));
}

}  // namespace
}  // namespace viduvurar::sql
