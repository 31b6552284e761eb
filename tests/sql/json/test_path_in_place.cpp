// Evaluating a path over JSONB read in place must give exactly what the same
// path gives over the decoded document: items, their order, errors, and
// whether any item exists. The corpus crosses documents with paths that
// reach every accessor, comparison, arithmetic form and method kind, in lax
// and strict mode, with and without the first-item flag.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <cstdint>
#include <string>
#include <vector>

#include "path_test_util.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/parse.hpp"
#include "sql/json/path_eval.hpp"
#include "sql/json/path_footprint.hpp"
#include "sql/json/path_jsonb.hpp"
#include "sql/json/path_parser.hpp"

namespace viduvurar::sql {
namespace {

const char* const kDocs[] = {
    R"({"name":"user-0000042","tags":["t3","t7","t12"],"x":12.25,"y":9,"ts":"2024-07-05 10:20:30","o":{"k":42}})",
    R"({"name":"user-0000043","tags":["t1"],"x":0.5,"y":0,"ts":"2024-01-31 23:59:59"})",
    R"({"a":{"b":[1,2,{"c":3}],"":null,"a b":true},"arr":[[1,2],[3],[]],"n":-7,"big":12345678901234567890,)"
    R"("f":1e-7,"s":"ÄÖ\u00e9x","e":[],"eo":{},"one":[5],"t":false,"u":"2024-02-29"})",
    R"([1,"two",{"three":3},[4,[5]],null,true,2.5,-0.0,1e300])",
    R"("just a string")",
    "42",
    "null",
    R"({"k":[{"k":[{"k":1}]},{"k":2}],"kk":{"k":{"k":3}}})",
};

const char* const kPaths[] = {
    // accessors
    "$", "$.name", "$.o.k", "$.missing", "strict $.missing", "$.*", "strict $.*", "$[*]", "strict $[*]", "$.tags[*]",
    "$.tags[0]", "$.tags[last]", "$.tags[1 to last]", "$.tags[last - 1, 0]", "strict $.tags[5]", "$.tags[5]",
    "$[-1]", "$[1.7]", "$.a.b[*].c", "$.a.*", "$.a.\"\"", "$.a.\"a b\"", "$.arr[*][*]", "$.arr[*].size()",
    "$.**", "$.**{1}", "$.**{2 to last}", "$.**{last}", "strict $.**", "$.k.k.k", "$.k[*].k[*].k", "$.kk.**.k",
    "$.e[*]", "$.eo.*", "$.one + 1", "$[2].three", "$[3][1][0]", "lax $.tags.x", "strict $.tags.x",
    // member chains from the root: objects, scalars, arrays and missing keys on the way
    "$.kk.k.k", "$.kk.k", "$.a.b", "$.a.\"\".x", "$.o.k.x", "$.name.x", "$.k.k", "$.a.b.c", "strict $.o.k",
    "$.eo.x", "$.a.\"a b\"", "$.one.x",
    // filters and predicates
    "$.tags[*] ? (@ == \"t7\")", "$.tags ? (@ == \"t7\")", "$ ? (@.x * @.y > 100.5)", "$ ? (@.y == 0)",
    "$ ? (@.name starts with \"user-00000\")", "$.name ? (@ like_regex \"^user-00[0-4]\")",
    "$.s ? (@ like_regex \"é\" flag \"i\")", "$[*] ? (@ > 1)", "$[*] ? (@ == null)", "$[*] ? (@ != null)",
    "$[*] ? (@.type() == \"number\")", "$[*] ? (exists(@.three))", "$.* ? (@ == true)", "$.* ? (@ < \"t\")",
    "$.big == 12345678901234567890", "$.big > 12345678901234567889", "$.f < 0.000001", "$.n < -6.5",
    "$.tags[*] == \"t1\"", "strict $.tags[*] == \"t1\"", "$.x == 12.25", "$.a == $.a", "$.t == false",
    "$.u.datetime() == \"2024-02-29\".datetime()", "$ ? (@.x > 1 && @.y < 5 || !(@.y == 0))",
    "($.y == 0) is unknown", "$.name ? (@.size() == 1)", "$.a.b ? (@[*] > 1)", "$.a.b[*] ? (@.c == 3)",
    "exists($.o)", "$.tags[*] ? (@ == $min)",
    // arithmetic
    "$.x * $.y", "$.x + $.y", "$.x - $.n", "$.y / 4", "$.y % 4", "-$.x", "+$.tags", "-$[*]", "$.n * $.big",
    "$.f + 1", "$.tags + 1", "$.name + 1", "$.arr[1] * 2", "$.arr[0] * 2", "strict $.one + 1", "$.y / 0",
    "$.x * 2 > 24", "$[6] + $[7]", "$[8] * 10",
    // methods
    "$.type()", "$.*.type()", "$.size()", "$.tags.size()", "strict $.name.size()", "$.x.double()", "$.x.abs()",
    "$.n.abs().ceiling()", "$.x.floor()", "$.name.string()", "$.y.string()", "$.t.string()", "$.x.number()",
    "$.x.decimal(4, 1)", "$.y.bigint()", "$.y.integer()", "$.name.boolean()", "$.t.boolean()", "$.ts.datetime()",
    "$.ts.datetime(\"YYYY-MM-DD HH24:MI:SS\")", "$.ts.timestamp()", "$.u.date()", "$.name.datetime()",
    "$.y.datetime()", "$.tags.datetime()", "$.tags[*].type()", "$.ts.datetime(\"YYYY-MM-DD HH24:MI:SS\") ? "
    "(@ > \"2024-06-01 00:00:00\".datetime(\"YYYY-MM-DD HH24:MI:SS\"))", "$[*].abs()", "$.s.string().size()",
    "$.* ? (@.datetime(\"YYYY-MM-DDx\") == \"x\")", "$.* ? (@.datetime(\"YYYY-MM-DD HH24:MI:SS\") < \"2024-03-01 00:00:00\".datetime(\"YYYY-MM-DD HH24:MI:SS\"))",
    // literals and variables
    "1 + 2", "\"a\"", "$min + $.y", "$.y == $min", "$nope",
};

TEST(JsonPathInPlace, MatchesTheDecodedDocument) {
  const JsonValue vars = parse_json(R"({"min":"t3"})").value();
  int compared = 0;
  for (const char* doc_text : kDocs) {
    auto doc = parse_json(doc_text);
    ASSERT_TRUE(doc) << doc_text;
    for (const char* path_text : kPaths) {
      auto path = parse_json_path(path_text);
      ASSERT_TRUE(path) << path_text;
      for (bool first : {false, true}) {
        PathRunOptions opts;
        opts.first_item = first;
        opts.vars = &vars;
        const testing::InPlaceComparison cmp = testing::compare_in_place(doc.value(), path.value(), opts);
        ASSERT_TRUE(cmp.ok) << doc_text << " " << path_text;
        EXPECT_EQ(cmp.in_place, cmp.decoded) << doc_text << " | " << path_text << " | first=" << first;
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 0);
}

// Bytes that reading in place cannot take as they are go back to decoding.
TEST(JsonPathInPlace, ReadableOnlyWhenDecodingAgrees) {
  auto jsonb = [](std::string_view text) {
    std::string out;
    EXPECT_TRUE(json_to_jsonb(parse_json(text).value(), out)) << text;
    return out;
  };
  EXPECT_TRUE(jsonb_readable_in_place(jsonb(R"({"a":[1,2.5,"x",null,true,false],"b":{"c":{}}})")));
  EXPECT_TRUE(jsonb_readable_in_place(jsonb("[]")));

  // {"b":1,"a":2} written in that order (unsorted) and {"a":1,"a":2}: decoding sorts and keeps the last.
  const std::string unsorted("\x76\x51\x62\x10\x51\x61\x20", 7);
  const std::string repeated("\x76\x51\x61\x10\x51\x61\x20", 7);
  std::string deep;
  for (int i = 0; i <= kJsonbInPlaceDepth; ++i) deep = "[" + deep + "]";
  std::string nan_real("\x40\x00\x00\x00\x00\x00\x00\xf8\x7f", 9);
  const struct {
    const char* what;
    std::string bytes;
  } refused[] = {
      {"unsorted keys", unsorted},
      {"repeated key", repeated},
      {"trailing bytes", jsonb("1") + std::string(1, '\0')},
      {"truncated payload", jsonb("\"abc\"").substr(0, 3)},
      {"key not a string", std::string("\x72\x00\x10", 3)},
      {"key without value", std::string("\x72\x51\x61", 3)},
      {"not UTF-8", std::string("\x51\xff", 2)},
      {"non-finite real", nan_real},
      {"element past its array", std::string("\x61\x52\x61\x62", 4)},
      {"too deep", jsonb(deep)},
      {"empty", std::string()},
  };
  for (const auto& r : refused) EXPECT_FALSE(jsonb_readable_in_place(r.bytes)) << r.what;
}

// Seeded damage to bytes: one byte changed, the bytes cut short, or one
// byte inserted.
struct Damage {
  std::uint64_t seed;
  std::uint64_t next() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  }
  void apply(std::string& m) {
    switch (next() % 3) {
      case 0: m[next() % m.size()] = static_cast<char>(next()); break;
      case 1: m.resize(next() % m.size()); break;
      default: m.insert(m.begin() + static_cast<std::ptrdiff_t>(next() % (m.size() + 1)), static_cast<char>(next()));
    }
  }
};

// Damaged bytes (a byte changed, cut short or lengthened): whenever the check
// accepts them, decoding must accept them too and give the same items, so
// accepted bytes never read past their end or differ from the decoder.
TEST(JsonPathInPlace, DamagedBytesAreRefusedOrReadAsDecoded) {
  const char* const paths[] = {"$.**", "strict $.*[*]", "$.tags[*] ? (@ == \"t7\")", "$ ? (@.x * @.y > 1)",
                               "$[*].type()", "$.k[*].k"};
  std::vector<ParsedPath> parsed;
  for (const char* p : paths) parsed.push_back(parse_json_path(p).value());
  Damage damage{0x9E3779B97F4A7C15ULL};
  int accepted = 0;
  for (const char* doc_text : kDocs) {
    std::string bytes;
    ASSERT_TRUE(json_to_jsonb(parse_json(doc_text).value(), bytes));
    for (int round = 0; round < 400; ++round) {
      std::string m = bytes;
      damage.apply(m);
      if (!jsonb_readable_in_place(m)) continue;
      ++accepted;
      auto decoded = decode_jsonb(m);
      ASSERT_TRUE(decoded) << doc_text << " round " << round;
      for (const ParsedPath& path : parsed) {
        PathRunOptions opts;
        EXPECT_EQ(testing::path_items_text(run_json_path_in_place(path, m, opts)),
                  testing::path_items_text(run_json_path(path, decoded.value(), opts)))
            << doc_text << " round " << round;
      }
    }
  }
  EXPECT_GT(accepted, 0);  // some damage leaves valid bytes (a changed number or letter)
}

// A path that observes the root object only through some members is checked
// only that far (`jsonb_members_readable_in_place`); its decoding route
// decodes only those members (`decode_jsonb_members`). Damaged bytes, mostly
// outside those members: whenever the narrower check accepts them, the
// decoding route must succeed and give the same items, existence and errors,
// with and without the existence-only footprint.
TEST(JsonPathInPlace, FootprintCheckReadsAsTheMembersDecoded) {
  std::vector<ParsedPath> parsed;
  for (const char* p : kPaths) parsed.push_back(parse_json_path(p).value());
  Damage damage{0xD1B54A32D192ED03ULL};
  const JsonValue vars = parse_json(R"({"min":"t3"})").value();
  int compared = 0, narrower = 0;
  for (const char* doc_text : kDocs) {
    std::string bytes;
    ASSERT_TRUE(json_to_jsonb(parse_json(doc_text).value(), bytes));
    for (int round = 0; round < 300; ++round) {
      std::string m = bytes;
      if (round > 0) damage.apply(m);  // round 0: the bytes undamaged
      for (std::size_t i = 0; i < parsed.size(); ++i) {
        const ParsedPath& path = parsed[i];
        if (!path_readable_in_place(path)) continue;
        for (bool existence_only : {false, true}) {
          std::array<std::string_view, 8> keys;
          const auto n = path_root_member_views(path, existence_only, keys);
          if (!n) continue;
          const auto owned = path_root_members(path, existence_only);
          ASSERT_TRUE(owned);
          ASSERT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(*n)), *owned);
          if (!jsonb_members_readable_in_place(m, std::span(keys.data(), *n))) continue;
          if (!jsonb_readable_in_place(m)) ++narrower;
          auto members = decode_jsonb_members(m, *owned, nullptr);
          ASSERT_TRUE(members) << doc_text << " round " << round << " " << kPaths[i];
          std::optional<JsonValue> doc = std::move(members.value());
          if (!doc) {
            auto whole = decode_jsonb(m);
            ASSERT_TRUE(whole) << doc_text << " round " << round << " " << kPaths[i];
            doc = std::move(whole.value());
          }
          PathRunOptions opts;
          opts.vars = &vars;
          opts.first_item = existence_only;
          const std::string where = std::string(doc_text) + " round " + std::to_string(round) + " | " + kPaths[i];
          if (existence_only)
            EXPECT_EQ(testing::has_items_text(json_path_has_items_in_place(path, m, opts)),
                      testing::has_items_text(json_path_has_items(path, *doc, opts)))
                << where;
          else
            EXPECT_EQ(testing::path_items_text(run_json_path_in_place(path, m, opts)),
                      testing::path_items_text(run_json_path(path, *doc, opts)))
                << where;
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 0);
  EXPECT_GT(narrower, 0);  // damage the full check refuses and this one need not
}

// Keys of the root object past the footprint are still read in full: their
// headers, that they are strings, their UTF-8 and their order.
TEST(JsonPathInPlace, FootprintCheckKeepsTheRootObjectWhole) {
  const std::string_view keys[] = {"a"};
  // {"a":true,"b":false}, then the same with its second member damaged.
  const std::string ok("\x76\x51\x61\x10\x51\x62\x20", 7);
  EXPECT_TRUE(jsonb_members_readable_in_place(ok, keys));
  const struct {
    const char* what;
    std::string bytes;
  } refused[] = {
      {"unsorted keys", std::string("\x76\x51\x62\x10\x51\x61\x20", 7)},
      {"repeated key", std::string("\x76\x51\x61\x10\x51\x61\x20", 7)},
      {"key not a string", std::string("\x76\x51\x61\x10\x10\x20\x20", 7)},
      {"key not UTF-8", std::string("\x76\x51\x61\x10\x51\xff\x20", 7)},
      {"key without value", std::string("\x75\x51\x61\x10\x51\x62", 6)},
      {"value past the object", std::string("\x76\x51\x61\x10\x51\x62\x52", 7)},
      {"trailing bytes", ok + std::string(1, '\0')},
      {"read member not UTF-8", std::string("\x77\x51\x61\x51\xff\x51\x62\x20", 8)},
  };
  for (const auto& r : refused) EXPECT_FALSE(jsonb_members_readable_in_place(r.bytes, keys)) << r.what;
  // {"a":true,"b":"\xff"}: a member the path does not read is not looked into.
  const std::string other_damaged("\x77\x51\x61\x10\x51\x62\x51\xff", 8);
  EXPECT_TRUE(jsonb_members_readable_in_place(other_damaged, keys));
  EXPECT_FALSE(jsonb_readable_in_place(other_damaged));
  // {"a":true,"b":"\xff","c":"\xff"}: exactly the named members are looked into,
  // wherever they stand among the stored keys.
  const std::string two_damaged("\x7b\x51\x61\x10\x51\x62\x51\xff\x51\x63\x51\xff", 12);
  const struct {
    std::vector<std::string_view> keys;
    bool readable;
  } footprints[] = {
      {{"a"}, true},  {{"b"}, false},      {{"c"}, false},      {{"a", "c"}, false},
      {{"0", "z"}, true}, {{"a", "bb"}, true}, {{"ab", "c"}, false}, {{}, true},
  };
  for (const auto& f : footprints)
    EXPECT_EQ(jsonb_members_readable_in_place(two_damaged, f.keys), f.readable) << f.keys.size();
  // A root that is no object gets the full check.
  EXPECT_FALSE(jsonb_members_readable_in_place(std::string("\x62\x51\xff", 3), keys));
  EXPECT_TRUE(jsonb_members_readable_in_place(std::string("\x61\x10", 2), keys));
}

// The first item returned as JSONB: its stored bytes when they are exactly
// its encoding, else encoded from its decoded value; either way the bytes
// the decoding route gives (its first item, encoded).
TEST(JsonPathInPlace, FirstItemAsJsonbMatchesItsEncoding) {
  auto expected = [](const std::string& bytes, const ParsedPath& path) {
    auto decoded = decode_jsonb(bytes);
    EXPECT_TRUE(decoded);
    PathRunOptions opts;
    opts.first_item = true;
    auto items = run_json_path(path, decoded.value(), opts);
    if (!items) return "ERR " + items.error().message;
    if (items.value().empty()) return std::string("none");
    std::string out;
    EXPECT_TRUE(json_to_jsonb(items.value()[0], out));
    return out;
  };
  auto actual = [](const std::string& bytes, const ParsedPath& path, int& stored) {
    PathRunOptions opts;
    opts.first_item = true;
    auto r = first_json_path_item_in_place(path, bytes, opts);
    if (!r) return "ERR " + r.error().message;
    if (!r.value().jsonb.empty()) {
      ++stored;
      return std::string(r.value().jsonb);
    }
    if (!r.value().value) return std::string("none");
    std::string out;
    EXPECT_TRUE(json_to_jsonb(*r.value().value, out));
    return out;
  };
  std::vector<std::string> docs;
  for (const char* d : kDocs) docs.emplace_back(d);
  docs.push_back(R"({"a":[-9223372036854775808,9223372036854775807,0,-1,1e19,-0.0,0.1,"",)"
                 R"("0123456789ab","\u00e9\u4e2d",true,false,null,{"b":[]}]})");
  docs.push_back(R"({"a":[")" + std::string(300, 'x') + R"("]})");
  int compared = 0, stored = 0;
  for (const std::string& doc_text : docs) {
    std::string bytes;
    ASSERT_TRUE(json_to_jsonb(parse_json(doc_text).value(), bytes)) << doc_text;
    ASSERT_TRUE(jsonb_readable_in_place(bytes));
    for (const char* path_text : kPaths) {
      const ParsedPath path = parse_json_path(path_text).value();
      if (!path_readable_in_place(path)) continue;
      EXPECT_EQ(actual(bytes, path, stored), expected(bytes, path)) << doc_text << " | " << path_text;
      ++compared;
    }
    for (int i = 0; i < 16; ++i) {
      const ParsedPath path = parse_json_path("$.a[" + std::to_string(i) + "]").value();
      EXPECT_EQ(actual(bytes, path, stored), expected(bytes, path)) << doc_text << " | $.a[" << i << "]";
    }
  }
  // Readable bytes not in the encoder's form: longer headers than needed.
  const std::string longer[] = {
      std::string("\x05", 1),                                           // null declaring a length
      std::string("\x3c\x08\x2a\x00\x00\x00\x00\x00\x00\x00", 10),      // 42 with a two-byte header
      std::string("\x5c\x01\x61", 3),                                   // "a" with a two-byte header
      std::string("\x5d\x01\x00\x61", 4),                               // "a" with a three-byte header
  };
  const ParsedPath root = parse_json_path("$").value();
  for (const std::string& bytes : longer) {
    ASSERT_TRUE(jsonb_readable_in_place(bytes));
    int before = stored;
    EXPECT_EQ(actual(bytes, root, stored), expected(bytes, root));
    EXPECT_EQ(stored, before);  // encoded anew, not copied
  }
  EXPECT_GT(compared, 0);
  EXPECT_GT(stored, 0);
}

// `.keyvalue()` numbers objects by their node in the decoded document, so
// paths calling it are evaluated over that document.
TEST(JsonPathInPlace, KeyvalueIsLeftToTheDecodedDocument) {
  // The parser notes `.keyvalue()` wherever it is (both parsing routes); a
  // tree made otherwise is walked.
  const std::pair<const char*, bool> cases[] = {
      {"$.a.keyvalue()", true},          {"$.keyvalue().key", true},
      {"$ ? (@.keyvalue().key == \"a\")", true}, {"$[$.keyvalue().size()]", true},
      {"($.a.keyvalue())", true},        {"-$.keyvalue().id", true},
      {"1 + $.keyvalue().id", true},     {"exists($.a ? (exists(@.keyvalue())))", true},
      {"$.a.type()", false},             {"$.keyvalue", false},
      {"$.**{1 to last} ? (@ like_regex \"k\")", false},
  };
  for (const auto& [text, calls] : cases) {
    const ParsedPath path = parse_json_path(text).value();
    ASSERT_TRUE(path.calls_keyvalue) << text;
    EXPECT_EQ(*path.calls_keyvalue, calls) << text;
    EXPECT_EQ(path_uses_method(path, MethodKind::Keyvalue), calls) << text;
    EXPECT_EQ(path_readable_in_place(path), !calls) << text;
    ParsedPath unnoted = path;
    unnoted.calls_keyvalue.reset();
    EXPECT_EQ(path_readable_in_place(unnoted), !calls) << text;
  }
}

}  // namespace
}  // namespace viduvurar::sql
