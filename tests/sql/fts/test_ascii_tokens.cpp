// ASCII text takes a tokenizer path of its own; it must cut and normalise
// words exactly as the Unicode services do.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "sql/encoding/inverted_entries.hpp"
#include "sql/fts/lexeme_groups.hpp"
#include "sql/fts/lexeme_map.hpp"
#include "sql/fts/tokenizer.hpp"

namespace viduvurar::sql {
namespace {

// Compares the quick text-search paths with slower reference paths that must give the same result.
// Tokens, segments, lower-casing and lexemes are held against the _unicode functions, vectors and
// index entries against ones assembled here in a simple way, and grouped lexemes against
// group_text_lexemes_general. Fixed texts cover chosen edge cases, and random texts from fixed
// seeds add mixtures of them. List sizes are asserted before elements are compared, because the
// loops index both lists with one counter.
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

// A size mismatch returns from this helper only, and the calling test carries on; that is why the
// random loops look at HasFailure themselves. Beyond the cuts, the words found by the fast path
// are reused as input for lower-casing and for normalising under both configs.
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
    // begin and end are byte offsets with end one past the last byte, so a segment from 4 to 9 is
    // a word of 5 bytes.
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
  // Order matters between line-end characters: Unicode word segmentation keeps \r\n together but
  // cuts between \n and \r, so both orders are here.
  for (const char* text : {"", " ", "   ", "a  b", "\r\n", "\r\r\n\n", "\n\r", "\v\f\t\t", "a\r\nb", "x \t y"})
    expect_same_segments(text);
  // Random mixes of the characters the rules single out.
  const std::string alphabet = "aZ9_.,;:'@ \t-xQ0";
  std::mt19937 rng(31);
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    // Lengths run from 0 to 23, so an empty text can come up as well.
    const std::size_t len = rng() % 24;
    for (std::size_t i = 0; i < len; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
    expect_same_tokens(text);
    expect_same_segments(text);
    // Stops at the first bad text; otherwise one mistake in a rule could print thousands of
    // failures.
    if (::testing::Test::HasFailure()) break;
  }
  // And of every printable character, tab and line ends.
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    const std::size_t len = rng() % 32;
    for (std::size_t i = 0; i < len; ++i) {
      // r runs from 0 to 101. Values 0 to 94 give the printable characters, from space (32) to
      // tilde (32 + 94 = 126). Values 95 to 101 become index 0 to 6 into the seven control
      // characters, so the closing null of the literal is never picked.
      const unsigned r = rng() % 102;
      text.push_back(r < 95 ? static_cast<char>(' ' + r) : "\t\n\r\v\f\x7f\x01"[r - 95]);
    }
    expect_same_tokens(text);
    expect_same_segments(text);
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(AsciiTokens, MixedTextCutLikeTheUnicodePath) {
  // Text with some non-ASCII characters is cut into runs at spaces between
  // ASCII characters; each run must give what the whole text gives.
  for (const char* text :
       {"caf\u00e9 au lait", "na\u00efve cats ran", "\u00c9t\u00e9 x y", "a \u0301b c", "x \u00a0 y z",
        "\u039f\u0394\u039f\u03a3 \u03a3 a b", "don\u2019t stop", "\u65e5\u672c\u8a9e text here",
        "\u0e20\u0e32\u0e29\u0e32 thai words", "\ufb01sh \uff21\uff22\uff23 end", "end caf\u00e9",
        "a b\u0345 c", "x\u200d y \U0001F600 z"}) {
    expect_same_tokens(text);
    expect_same_segments(text);
  }
  // Whole strings are joined rather than bytes, so no character is split in the middle. The space
  // is listed twice to come up more often, since runs are cut at spaces and the marks and joiners
  // in the list matter most beside one.
  const std::vector<std::string> pieces = {"a",  "B",  "9",  " ",  " ",   ".",  "'",  "_",  "-",  "\t",
                                           "\n", "Caf", "\u00e9", "\u0301", "\u00a0", "\u03a3", "\u03c3",
                                           "\u2019", "\u00df", "\u0130", "\ufb01", "\u65e5", "\u0345", "\u200d",
                                           "\u0e20", "\uff21", "\u2028"};
  std::mt19937 rng(53);
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    const std::size_t len = rng() % 20;
    for (std::size_t i = 0; i < len; ++i) text += pieces[rng() % pieces.size()];
    expect_same_tokens(text);
    expect_same_segments(text);
    if (::testing::Test::HasFailure()) break;
  }
}

// The vector and the index entries of a text, built the plain way: every
// token into the lexeme map; (lexeme, position) pairs sorted, then grouped.
std::string vector_the_plain_way(std::uint8_t config, std::string_view text) {
  LexemeMap map;
  for (const FtsToken& t : tokenize_words(config, text))
    if (!t.is_stop_word) {
      // The cap of 255 positions for a lexeme is applied inside add_lexeme_position, so it needs
      // no code here. Positions come from the tokenizer, so skipping a stop word does not renumber
      // the words after it.
      EXPECT_TRUE(add_lexeme_position(map, t.text, t.position, 0).ok());
    }
  return encode_tsvector(map);
}

std::vector<std::pair<std::string, std::vector<std::uint16_t>>> entries_the_plain_way(std::uint8_t config,
                                                                                      std::string_view text) {
  // The mask keeps the low 14 bits: 16,383 stays as it is and the saturated 16,384 becomes 0. All
  // saturated positions of a lexeme thus fold into one 0 when duplicates are removed. No cap of
  // 255 applies to these entries, unlike in a vector.
  std::vector<std::pair<std::string, std::uint16_t>> pairs;
  for (const FtsToken& t : tokenize_words(config, text))
    if (!t.is_stop_word && !t.text.empty()) pairs.emplace_back(t.text, t.position & 0x3FFF);
  // Sorting puts equal pairs side by side, which std::unique needs, and equal lexemes too, so the
  // loop below compares with the last group only. With config 0, "b a b a c" becomes a {2, 4}, b
  // {1, 3} and c {5}.
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::vector<std::pair<std::string, std::vector<std::uint16_t>>> out;
  for (const auto& [lexeme, position] : pairs) {
    if (out.empty() || out.back().first != lexeme) out.push_back({lexeme, {}});
    out.back().second.push_back(position);
  }
  return out;
}

TEST(AsciiTokens, VectorsAndIndexEntriesGroupTokensByLexeme) {
  std::vector<std::string> texts = {"", "the the", "b a b a c", "Cats cat CATS cats' cat's"};
  std::string repeated;  // one word past the 255 positions a vector keeps
  for (int i = 0; i < 300; ++i) repeated += (i % 3 == 0) ? std::string("zed ") : std::string("word").append(std::to_string(i % 7)).append(" ");
  texts.push_back(repeated);
  std::string saturated;  // positions past 16,383
  // The last 17 of these 16,400 words lie past the position limit. The word x occurs 3,280 times,
  // so the text also exceeds the 255 positions a vector keeps for one lexeme.
  for (int i = 0; i < 16400; ++i) saturated += (i % 5 == 0) ? std::string("x ") : std::string("y").append(std::to_string(i % 11)).append(" ");
  texts.push_back(saturated);
  const std::vector<std::string> words = {"a", "b", "ab", "ba", "the", "cat", "cats", "Cat", "\u00e9t\u00e9", "z9",
                                          "\u03a3\u03b1\u03c3", "running", "runs"};
  std::mt19937 rng(29);
  for (int n = 0; n < 300; ++n) {
    std::string text;
    const std::size_t len = rng() % 40;
    for (std::size_t i = 0; i < len; ++i) text += words[rng() % words.size()] + (rng() % 4 ? " " : ", ");
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    for (std::uint8_t config : {0, 1}) {
      auto v = text_to_tsvector(config, text, nullptr);
      ASSERT_TRUE(v.ok());
      EXPECT_EQ(std::string(v->as_bytes()), vector_the_plain_way(config, text)) << text.substr(0, 60);
      auto e = maintain_fts_index(Value::text(text), InvertedKind::Kind::Fts, config, nullptr);
      ASSERT_TRUE(e.ok());
      const auto expected = entries_the_plain_way(config, text);
      ASSERT_EQ(e->size(), expected.size()) << text.substr(0, 60);
      // Entries are matched by index, so the index function has to return its terms in the byte
      // order of the sorted pairs.
      for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(std::string((*e)[i].term.begin(), (*e)[i].term.end()), expected[i].first);
        std::vector<std::uint16_t> got;
        payload_positions((*e)[i].payload, got);
        EXPECT_EQ(got, expected[i].second) << expected[i].first;
      }
    }
    if (::testing::Test::HasFailure()) break;
  }
}

// The grouped tokens of the word-memory path against tokenize_fts plus
// group_tokens, or the same error.
void expect_same_groups(std::uint8_t config, const std::string& text) {
  LexemeGroups fast, general;
  auto a = group_text_lexemes(config, text, nullptr, fast);
  auto b = group_text_lexemes_general(config, text, nullptr, general);
  // Both paths must also agree on failing. After an error the messages are compared and the groups
  // are left alone.
  ASSERT_EQ(a.ok(), b.ok()) << text.substr(0, 60);
  if (!a.ok()) {
    EXPECT_EQ(a.error().message(), b.error().message());
    return;
  }
  ASSERT_EQ(fast.groups.size(), general.groups.size()) << text.substr(0, 60);
  for (std::size_t i = 0; i < fast.groups.size(); ++i) {
    const auto& f = fast.groups[i];
    const auto& g = general.groups[i];
    EXPECT_EQ(f.lexeme, g.lexeme) << text.substr(0, 60);
    // All groups share one positions array, and a group covers count entries from first on: first
    // 3 and count 2 means elements 3 and 4. The slices are compared by content, so the two paths
    // may lay out their arrays differently.
    const std::vector<std::uint16_t> fp(fast.positions.begin() + f.first, fast.positions.begin() + f.first + f.count);
    const std::vector<std::uint16_t> gp(general.positions.begin() + g.first,
                                        general.positions.begin() + g.first + g.count);
    EXPECT_EQ(fp, gp) << f.lexeme;
  }
}

TEST(AsciiTokens, WordMemoryGroupsLikeTheTokenizer) {
  // The last two texts hold words of 70,000 and 65,536 bytes, both over the 65,535 byte limit for
  // a lexeme, so they reach the error branch of the helper.
  std::vector<std::string> texts = {"", "the", "the a an", "Cats cat CATS cats' cat's catty", "a_ _ __x x__ 9_9",
                                    "Running runs ran; runner, RUNNING. e.g. U.S.A. 3.14 1,000 don't",
                                    std::string(70, 'q') + " " + std::string(70, 'q') + "s " + std::string(65, 'b'),
                                    std::string(70000, 'a'), "x " + std::string(65536, 'Z') + " y"};
  std::string saturated;  // positions past 16,383, with the same words before and after
  // There are just 13 numbered words, w0 to w12, so their groups mix ordinary positions with
  // saturated ones.
  for (int i = 0; i < 16500; ++i) {
    saturated += 'w';
    saturated += std::to_string(i % 13);
    saturated += i % 7 == 0 ? " the " : " ";
  }
  texts.push_back(saturated);
  const std::string alphabet = "aZ9_.,;:'@ -xQ0st";
  std::mt19937 rng(41);
  for (int n = 0; n < 500; ++n) {
    std::string text;
    const std::size_t len = rng() % 60;
    for (std::size_t i = 0; i < len; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
    texts.push_back(text);
  }
  for (const std::string& text : texts)
    for (std::uint8_t config : {0, 1}) {
      expect_same_groups(config, text);
      if (::testing::Test::HasFailure()) return;
    }
  // More distinct words than the memory keeps: it forgets between texts and
  // the lexemes stay right.
  for (int round = 0; round < 3; ++round) {
    // The round number is part of the word, so r0w5ing and r1w5ing differ and no round repeats a
    // word of an earlier one: 90,000 distinct words in all.
    std::string text;
    for (int i = 0; i < 30000; ++i) {
      text += 'r';
      text += std::to_string(round);
      text += 'w';
      text += std::to_string(i);
      text += "ing ";
    }
    for (std::uint8_t config : {0, 1}) expect_same_groups(config, text);
    // Ordinary words straight after the flood must still get their right lexemes, whatever the
    // memory has dropped.
    expect_same_groups(1, "running cats and dogs running");
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(AsciiTokens, StopWords) {
  for (const char* w : {"a", "about", "t", "s", "the", "whom", "yourselves", "themselves", "ourselves", "i"})
    EXPECT_TRUE(is_stop_word(w)) << w;
  // Near misses: one letter short, one letter long, or a capital. "The" is refused, so callers
  // have to lower-case a word before asking.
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
    // The first and last words are the same, so a repeated lookup is covered within one round as
    // well as between rounds.
    EXPECT_EQ(t[4].text, "run");
  }
}

}  // namespace
}  // namespace viduvurar::sql
