// The prepared constant side of containment against the plain JSONB walk:
// the same answer or the same error for every container, sound or damaged.
#include <gtest/gtest.h>

#include <random>

#include "json_test_util.hpp"
#include "sql/json/containment.hpp"
#include "sql/json/contains_probe.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/parse.hpp"

namespace viduvurar::sql {
namespace {

using testing::bytes_of_hex;
using testing::jsonb_of;
using testing::hex_of;
using testing::nested_document;
using testing::widened_root;
using testing::with_and_without_token;

std::string outcome(const Result<bool, SqlError>& r) {
  if (!r) return "error: " + r.error().message();
  return *r ? "true" : "false";
}

// The probe of `contained` against jsonb_bytes_contains for one container,
// with and without a token.
void expect_same(const JsonbContainsProbe& probe, std::string_view container, std::string_view contained) {
  with_and_without_token([&](InterruptContext* ctx) {
    InterruptContext a{ctx ? ctx->token : nullptr}, b{ctx ? ctx->token : nullptr};
    EXPECT_EQ(outcome(probe.contains(container, ctx ? &a : nullptr)),
              outcome(jsonb_bytes_contains(container, contained, ctx ? &b : nullptr)))
        << hex_of(container) << " @> " << hex_of(contained);
  });
}

// Damaged forms of sound bytes: cut at every length, each byte replaced by
// a few others, the root header widened, and bytes after the item.
std::vector<std::string> damaged(const std::string& bytes, std::mt19937& rnd) {
  std::vector<std::string> out{widened_root(bytes), bytes + "\x30"};
  for (std::size_t n = 0; n < bytes.size(); ++n) out.push_back(bytes.substr(0, n));
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char replacements[] = {0x00, 0x30, 0x51, 0x61, 0x71, 0x80, 0x5F, static_cast<unsigned char>(rnd())};
    for (unsigned char b : replacements) {
      std::string s = bytes;
      s[i] = static_cast<char>(b);
      out.push_back(std::move(s));
    }
  }
  return out;
}

TEST(ContainsProbe, AgreesWithTheWalkOnSeededAndDamagedContainers) {
  std::mt19937 rnd(2932);
  auto pick = [&](int n) { return static_cast<int>(rnd() % static_cast<unsigned>(n)); };
  static const char* const kScalars[] = {"0", "1", "1.5", "\"a\"", "\"tags\"", "true", "false", "null"};
  static const char* const kKeys[] = {"a", "b", "tags", "k", "kk", "address"};
  std::vector<std::string> docs;
  for (int n = 0; n < 150; ++n) docs.push_back(jsonb_of(testing::random_json_text(rnd, kScalars, kKeys, 5)));
  docs.push_back(jsonb_of(R"({"tags":["t1","t7"],"id":7,"address":{"zip":"1"}})"));
  docs.push_back(jsonb_of(R"({"tags":["t7"]})"));
  for (std::size_t i = 0; i < docs.size(); ++i) {
    const std::string& contained = docs[i];
    const auto probe = JsonbContainsProbe::prepare(contained);
    ASSERT_TRUE(probe) << hex_of(contained);
    // Sound containers (many of them contain it: every fifth is a document
    // holding it as a member or element), then damaged ones.
    for (int k = 0; k < 40; ++k) {
      const std::string& other = docs[static_cast<std::size_t>(pick(static_cast<int>(docs.size())))];
      expect_same(*probe, other, contained);
      expect_same(*probe, jsonb_of("[1," + std::string(k % 2 ? "{\"x\":0}" : "2") + "]"), contained);
    }
    expect_same(*probe, contained, contained);
    if (i % 10 == 0)
      for (const std::string& bad : damaged(docs[i + 1 < docs.size() ? i + 1 : 0], rnd))
        expect_same(*probe, bad, contained);
    for (const std::string& bad : damaged(contained, rnd)) expect_same(*probe, bad, contained);
  }
}

TEST(ContainsProbe, ContainersOutOfStandardForm) {
  // Hand-made objects: keys out of order and repeated (the first equal key
  // is the member), a key that is not a string, headers wider than needed.
  const std::pair<const char*, const char*> cases[] = {
      // {"b":1,"a":2}: keys out of order
      {"7C1651623001000000000000005161300200000000000000", R"({"a":2})"},
      // {"a":1,"a":2}: the first "a" is the member
      {"7C1651613001000000000000005161300200000000000000", R"({"a":2})"},
      {"7C1651613001000000000000005161300200000000000000", R"({"a":1})"},
      // an integer key before the wanted member
      {"7C1D3001000000000000003001000000000000005161300200000000000000", R"({"a":2})"},
      // a widened key header, then "b":[true]
      {"7C175F01000000000000006130010000000000000051626110", R"({"a":1,"b":[true]})"},
      {"7C175F01000000000000006130010000000000000051626110", R"({"b":[true]})"},
      // [true,[true]] with both array headers widened
      {"6F0B00000000000000106F010000000000000010", "[[true]]"},
      {"6F0B00000000000000106F010000000000000010", "[false]"},
  };
  for (const auto& [hex, text] : cases) {
    const std::string contained = jsonb_of(text);
    const auto probe = JsonbContainsProbe::prepare(contained);
    ASSERT_TRUE(probe);
    expect_same(*probe, bytes_of_hex(hex), contained);
    // Read, not refused, except the integer key.
    EXPECT_EQ(jsonb_bytes_contains(bytes_of_hex(hex), contained).ok(), std::string_view(hex).substr(4, 2) != "30")
        << hex;
  }
}

TEST(ContainsProbe, ConstantsItCannotPrepare) {
  EXPECT_FALSE(JsonbContainsProbe::prepare(""));
  EXPECT_FALSE(JsonbContainsProbe::prepare(bytes_of_hex("80")));
  EXPECT_FALSE(JsonbContainsProbe::prepare(bytes_of_hex("6230")));
  EXPECT_FALSE(JsonbContainsProbe::prepare(bytes_of_hex("7A30010000000000000000")));  // integer key
  std::string deep, deeper;
  ASSERT_TRUE(json_to_jsonb(nested_document(JsonbContainsProbe::kMaxDepth, JsonValue::null()), deep).ok());
  ASSERT_TRUE(json_to_jsonb(nested_document(JsonbContainsProbe::kMaxDepth + 1, JsonValue::null()), deeper).ok());
  ASSERT_TRUE(JsonbContainsProbe::prepare(deep));
  EXPECT_FALSE(JsonbContainsProbe::prepare(deeper));
  const auto probe = JsonbContainsProbe::prepare(deep);
  expect_same(*probe, deep, deep);
  expect_same(*probe, deeper, deep);
}

}  // namespace
}  // namespace viduvurar::sql
