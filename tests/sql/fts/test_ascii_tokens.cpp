// ASCII text takes a tokenizer path of its own; it must cut and normalise
// words exactly as the Unicode services do.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "sql/fts/tokenizer.hpp"

namespace viduvurar::sql {
namespace {

void expect_same_tokens(std::string_view text) {
  for (std::uint8_t config : {0, 1}) {
    const std::vector<FtsToken> fast = tokenize_words(config, text);
    const std::vector<FtsToken> slow = tokenize_words_unicode(config, text);
    ASSERT_EQ(fast.size(), slow.size()) << "'" << text << "' config " << int(config);
    for (std::size_t i = 0; i < fast.size(); ++i) {
      EXPECT_EQ(fast[i].text, slow[i].text) << "'" << text << "' token " << i;
      EXPECT_EQ(fast[i].position, slow[i].position) << "'" << text << "' token " << i;
      EXPECT_EQ(fast[i].is_stop_word, slow[i].is_stop_word) << "'" << text << "' token " << i;
    }
  }
}

TEST(AsciiTokens, CutLikeTheUnicodePath) {
  for (const char* text :
       {"The quick brown Foxes", "3.14 don't snake_case", "e.g. a.b.c a..b 1,000,000 1;2 1.a a.1 a:b a::b",
        "__init__ _ __ a_ _1 1_ x'y 'a' a' 'tis 12'34", "U.S.A. ...dots... end.", "tab\tnew\nline\r\ncr\f",
        "CamelCase ALLCAPS mixed123numbers 123abc", "!@#$%^&*()-+=[]{}|\\<>/?`~\"", "a-b a/b a+b a@b.c a@ @a @ a@@b x@1 a@b. a:b:c"}) {
    expect_same_tokens(text);
  }
  // Random mixes of the characters the rules single out.
  const std::string alphabet = "aZ9_.,;:'@ \t-xQ0";
  std::mt19937 rng(31);
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    const std::size_t len = rng() % 24;
    for (std::size_t i = 0; i < len; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
    expect_same_tokens(text);
    if (::testing::Test::HasFailure()) break;
  }
  // And of every printable character, tab and line ends.
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    const std::size_t len = rng() % 32;
    for (std::size_t i = 0; i < len; ++i) {
      const unsigned r = rng() % 98;
      text.push_back(r < 95 ? static_cast<char>(' ' + r) : "\t\n\r"[r - 95]);
    }
    expect_same_tokens(text);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(AsciiTokens, StemsRepeatTheStemmer) {
  // The per-thread stem memory returns what the stemmer gives, again and again.
  for (int round = 0; round < 3; ++round) {
    const std::vector<FtsToken> t = tokenize_words(1, "running runs ran runner running");
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0].text, "run");
    EXPECT_EQ(t[1].text, "run");
    EXPECT_EQ(t[4].text, "run");
  }
}

}  // namespace
}  // namespace viduvurar::sql
