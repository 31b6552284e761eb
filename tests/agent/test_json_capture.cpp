// A captured stream's JSON text, written chunk by chunk as a reader gets it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/tools/json_capture.hpp"
#include "sql/json/json_test_util.hpp"
#include "sql/types/text_util.hpp"

namespace viduvurar::agent {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

// The capture of `bytes` fed in the pieces that `cuts` (ascending offsets)
// make of them.
std::string captured(const std::string& bytes, const std::vector<std::size_t>& cuts) {
  JsonStringCapture c(bytes.size());
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    c.append(std::string_view(bytes).substr(at, cut - at));
    at = cut;
  }
  c.append(std::string_view(bytes).substr(at));
  c.finish();
  return c.text();
}

// The plain form: the whole decoded with replacement, then escaped byte by byte.
std::string plain_form(const std::string& bytes) {
  std::string text;
  sql::append_utf8_lossy(text, bytes);
  return sql::testing::escaped_byte_by_byte(text);
}

TEST(JsonStringCapture, EverySplitGivesTheTextOfTheWhole) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string decoded;  // the text the JSON string holds
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"plain text and escapes", "a\"b\\c\n\t\x01\x1f", "a\"b\\c\n\t\x01\x1f"},
      {"NUL bytes", std::string(20, '\0'), std::string(20, '\0')},
      {"two-, three- and four-byte characters", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a sequence cut short by a byte that continues nothing", "\xE2\x82" "b", kFffd + "b"},
      {"a sequence cut short by a NUL", "\xF0\x9F\x98" + std::string(1, '\0'), kFffd + std::string(1, '\0')},
      {"a lead byte at the very end", "ok\xF0", "ok" + kFffd},
      {"three bytes of a four-byte sequence at the end", "\xF0\x9F\x98", kFffd},
      {"overlong and surrogate forms", "\xC0\xAF\xE0\x80\xED\xA0\x80", kFffd + kFffd + kFffd + kFffd + kFffd + kFffd + kFffd},
      {"stray continuation bytes", "\x80\x80\xBF" "a", kFffd + kFffd + kFffd + "a"},
      {"bytes that start nothing", "\xFF\xF5\xC1", kFffd + kFffd + kFffd},
  };
  for (const Case& c : cases) {
    const std::string want = sql::testing::escaped_byte_by_byte(c.decoded);
    ASSERT_EQ(plain_form(c.bytes), want) << c.name;
    EXPECT_EQ(captured(c.bytes, {}), want) << c.name;
    // Cut once at every offset, and into single bytes.
    for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut)
      EXPECT_EQ(captured(c.bytes, {cut}), want) << c.name << ", cut at " << cut;
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < c.bytes.size(); ++i) every.push_back(i);
    EXPECT_EQ(captured(c.bytes, every), want) << c.name << ", byte by byte";
  }
}

// Reader-sized chunks of a megabyte of mixed binary output, cut at offsets
// that fall inside multi-byte sequences and escape runs.
TEST(JsonStringCapture, LargeMixedOutputInChunks) {
  std::string unit = std::string(37, '\0') + "\n\x1b[0m\xff" + "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + "\"\\" +
                     std::string(100, 'x') + "\xE2\x82";
  std::string bytes;
  while (bytes.size() < 1048576) bytes += unit;
  bytes.resize(1048576);
  const std::string want = plain_form(bytes);
  for (std::size_t step : {std::size_t{65536}, std::size_t{65537}, std::size_t{4093}, std::size_t{1}}) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = step; at < bytes.size(); at += step) cuts.push_back(at);
    const std::string got = captured(bytes, cuts);
    EXPECT_EQ(got.size(), want.size()) << "chunks of " << step;
    EXPECT_TRUE(got == want) << "chunks of " << step;
  }
}

}  // namespace
}  // namespace viduvurar::agent
