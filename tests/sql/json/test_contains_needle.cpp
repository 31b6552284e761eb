// The needle bytes of a containment constant: every sound container that
// the walk says contains the constant holds them, and the needle kept is
// the one the header promises.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "json_test_util.hpp"
#include "sql/json/containment.hpp"
#include "sql/json/contains_needle.hpp"

namespace viduvurar::sql {
namespace {

using testing::hex_of;
using testing::jsonb_of;

TEST(ContainsNeedle, EveryContainerTheWalkAcceptsHoldsIt) {
  std::mt19937 rnd(2933);
  static const char* const kScalars[] = {"0",         "1",   "1.0",  "-0.0", "0.0",  "2.5",         "4294967296",
                                         "\"t7\"",    "\"\"", "\"t77\"", "\"q\\\"t\"", "\"\\u00e9\"", "\"twelve bytes!x\"",
                                         "true",      "false", "null"};
  static const char* const kKeys[] = {"a", "tags", "", "t7", "\\u65e5", "twelve bytes!k"};
  std::vector<std::string> docs;
  for (int n = 0; n < 400; ++n) docs.push_back(jsonb_of(testing::random_json_text(rnd, kScalars, kKeys, 4)));
  int contained = 0, turned_away = 0;
  for (const std::string& needle_doc : docs) {
    const auto needle = JsonbContainsNeedle::prepare(needle_doc);
    for (const std::string& container : docs) {
      const auto walk = jsonb_bytes_contains(container, needle_doc);
      ASSERT_TRUE(walk.ok());
      const bool may = !needle || needle->may_contain(container);
      if (*walk) {
        ++contained;
        EXPECT_TRUE(may) << hex_of(container) << " @> " << hex_of(needle_doc);
      } else if (!may) {
        ++turned_away;
      }
    }
  }
  // Both sides of the test were reached.
  EXPECT_GT(contained, 400);
  EXPECT_GT(turned_away, 1000);
}

TEST(ContainsNeedle, TheNeedleKept) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"tags":["t7"]})", "52 74 37"},                    // the value's whole item, not the key
      {R"({"tags":["t7","t10"]})", "53 74 31 30"},           // the longest value
      {R"({"tags":[]})", "74 61 67 73"},                      // no value: the longest key's bytes
      {R"([1])", "30 01 00 00 00 00 00 00 00"},               // a number's whole item
      {R"({"a":[true,null],"bb":false})", "62 62"},           // one-byte values are not kept
      {R"("\u00e9")", "52 C3 A9"},                            // the stored form of an escape
  };
  for (const auto& [text, hex] : cases) {
    const auto needle = JsonbContainsNeedle::prepare(jsonb_of(text));
    ASSERT_TRUE(needle) << text;
    std::string want;
    for (std::size_t i = 0; i < std::string_view(hex).size(); i += 3) want += std::string_view(hex).substr(i, 2);
    EXPECT_EQ(needle->bytes(), testing::bytes_of_hex(want)) << text << ": " << hex_of(needle->bytes());
  }
  for (const char* none : {"{}", "[]", "[null]", R"({"":[true]})", R"([[],{}])"})
    EXPECT_FALSE(JsonbContainsNeedle::prepare(jsonb_of(none))) << none;
  EXPECT_FALSE(JsonbContainsNeedle::prepare(""));
  EXPECT_FALSE(JsonbContainsNeedle::prepare(testing::bytes_of_hex("6230")));            // truncated
  EXPECT_FALSE(JsonbContainsNeedle::prepare(testing::bytes_of_hex("7A30010000000000000000")));  // integer key
}

// The search itself against memmem: needles of 1 to 20 bytes (found through
// a one-member object's key) at every place in containers of up to 70 bytes,
// and the near misses where only a middle byte differs.
TEST(ContainsNeedle, FindsItsBytesWhereverTheyAre) {
  for (std::size_t n = 1; n <= 20; ++n) {
    std::string key;
    for (std::size_t k = 0; k < n; ++k) key += static_cast<char>('a' + (k * 7) % 26);
    const auto needle = JsonbContainsNeedle::prepare(jsonb_of("{\"" + key + "\":{}}"));
    ASSERT_TRUE(needle);
    ASSERT_EQ(needle->bytes(), key);
    for (std::size_t size = 0; size <= 70; ++size) {
      for (std::size_t at = 0; at <= size; ++at) {
        for (int miss = 0; miss < (n >= 3 ? 2 : 1); ++miss) {
          std::string c(size, '.');
          if (at + n <= size) c.replace(at, n, key);
          if (miss && at + n <= size) c[at + n / 2] = '#';
          const bool want = ::memmem(c.data(), c.size(), key.data(), key.size()) != nullptr;
          EXPECT_EQ(needle->may_contain(c), want) << n << " " << size << " " << at << " " << miss;
        }
      }
    }
  }
}

}  // namespace
}  // namespace viduvurar::sql
