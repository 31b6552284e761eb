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

void expect_same_segments(std::string_view text) {
  const std::vector<TextSegment> fast = word_segments(text);
  const std::vector<TextSegment> slow = word_segments_unicode(text);
  ASSERT_EQ(fast.size(), slow.size()) << "'" << text << "'";
  for (std::size_t i = 0; i < fast.size(); ++i) {
    EXPECT_EQ(fast[i].begin, slow[i].begin) << "'" << text << "' segment " << i;
    EXPECT_EQ(fast[i].end, slow[i].end) << "'" << text << "' segment " << i;
  }
  // Lower-casing and the lexeme of a word agree with the Unicode services too.
  for (const TextSegment& seg : fast) {
    const std::string_view word = text.substr(seg.begin, seg.end - seg.begin);
    EXPECT_EQ(lower_case_text(word), lower_case_text_unicode(word)) << "'" << word << "'";
    for (std::uint8_t config : {0, 1})
      EXPECT_EQ(normalize_lexeme(config, word), normalize_lexeme_unicode(config, word)) << "'" << word << "'";
  }
}

TEST(AsciiTokens, CutLikeTheUnicodePath) {
  for (const char* text :
       {"The quick brown Foxes", "3.14 don't snake_case", "e.g. a.b.c a..b 1,000,000 1;2 1.a a.1 a:b a::b",
        "__init__ _ __ a_ _1 1_ x'y 'a' a' 'tis 12'34", "U.S.A. ...dots... end.", "tab\tnew\nline\r\ncr\f",
        "CamelCase ALLCAPS mixed123numbers 123abc", "!@#$%^&*()-+=[]{}|\\<>/?`~\"", "a-b a/b a+b a@b.c a@ @a @ a@@b x@1 a@b. a:b:c"}) {
    expect_same_tokens(text);
    expect_same_segments(text);
  }
  for (const char* text : {"", " ", "   ", "a  b", "\r\n", "\r\r\n\n", "\n\r", "\v\f\t\t", "a\r\nb", "x \t y"})
    expect_same_segments(text);
  // Random mixes of the characters the rules single out.
  const std::string alphabet = "aZ9_.,;:'@ \t-xQ0";
  std::mt19937 rng(31);
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    const std::size_t len = rng() % 24;
    for (std::size_t i = 0; i < len; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
    expect_same_tokens(text);
    expect_same_segments(text);
    if (::testing::Test::HasFailure()) break;
  }
  // And of every printable character, tab and line ends.
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    const std::size_t len = rng() % 32;
    for (std::size_t i = 0; i < len; ++i) {
      const unsigned r = rng() % 102;
      text.push_back(r < 95 ? static_cast<char>(' ' + r) : "\t\n\r\v\f\x7f\x01"[r - 95]);
    }
    expect_same_tokens(text);
    expect_same_segments(text);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(AsciiTokens, StopWords) {
  for (const char* w : {"a", "about", "t", "s", "the", "whom", "yourselves", "themselves", "ourselves", "i"})
    EXPECT_TRUE(is_stop_word(w)) << w;
  for (const char* w : {"", "b", "thee", "yourselve", "yourselvesx", "aa", "z", "The", "0", "_", "ab", "whose"})
    EXPECT_FALSE(is_stop_word(w)) << w;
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
