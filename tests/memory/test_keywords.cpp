// Keyword scoring: the word rules (ASCII and Unicode paths alike), query
// terms and BM25 over a candidate pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "memory/ascii_keyword_spans.hpp"
#include "memory/keywords.hpp"

namespace viduvurar::memory {
namespace {

using Words = std::vector<std::string>;

Words words(std::string_view text, bool unicode = false) {
  Words out;
  KeywordVisitor collect = [&](std::string& w) -> Result<void, MemError> {
    out.push_back(w);
    return {};
  };
  auto r = unicode ? for_each_keyword_word_unicode(text, collect) : for_each_keyword_word(text, collect);
  EXPECT_TRUE(r.ok());
  return out;
}

RecallCandidate keywords_candidate(std::int64_t id, std::string_view text) {
  RecallCandidate c;
  c.id = id;
  c.text.assign(text);
  return c;
}

std::vector<float> scores(std::vector<std::string_view> texts, std::string query, float preset = 0.0f) {
  RecallCandidates cs;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    cs.push_back(keywords_candidate(static_cast<std::int64_t>(i + 1), texts[i]));
    cs.back().keyword = preset;
  }
  QueryTerms terms = query_terms(query);
  auto r = bm25_scores(cs, terms, nullptr);
  EXPECT_TRUE(r.ok());
  std::vector<float> out;
  for (const auto& c : cs) out.push_back(c.keyword);
  return out;
}

TEST(Keywords, WordRules) {
  // Both paths, on the same texts.
  const std::vector<std::pair<std::string_view, Words>> cases = {
      {"The the THE", {"the", "the", "the"}},
      {"can't 3.14 foo_bar", {"can't", "3.14", "foo_bar"}},
      {"a.b a:b 1,000 x-y", {"a.b", "a", "b", "1,000", "x", "y"}},
      {"mail@example.com __ @@ 'q'", {"mail@example.com", "q"}},
      {"?! --", {}},
      {"", {}},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(words(text), want) << text;
    EXPECT_EQ(words(text, true), want) << text;
  }
  // Unicode: full lower-casing per segment, no dictionary segmentation.
  EXPECT_EQ(words("Straße STRASSE"), (Words{"straße", "strasse"}));
  EXPECT_EQ(words("日本語"), (Words{"日", "本", "語"}));
  EXPECT_EQ(words("カタカナ ＡＢＣ"), (Words{"カタカナ", "ａｂｃ"}));
  EXPECT_EQ(words("nai\u0308ve café"), (Words{"nai\u0308ve", "café"}));
  EXPECT_EQ(words("ΟΔΟΣ"), (Words{"οδος"}));
  EXPECT_EQ(words("x\u200by"), (Words{"x", "y"}));
  EXPECT_EQ(words("٣.١٤ €5"), (Words{"٣.١٤", "5"}));
}

// A random ASCII text of up to `longest` bytes over letters, digits and
// every byte class the word rules tell apart.
std::string random_ascii_text(std::mt19937& rng, int longest) {
  static const std::string alphabet = "abAB01_@.,;:'\"- \t\n$%";
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string text;
  const int n = std::uniform_int_distribution<int>(0, longest)(rng);
  for (int i = 0; i < n; ++i) text.push_back(alphabet[pick(rng)]);
  return text;
}

// The ASCII path and the Unicode rules agree on any ASCII text.
TEST(Keywords, AsciiPathMatchesUnicodeRules) {
  std::mt19937 rng(7);
  for (int round = 0; round < 4000; ++round) {
    const std::string text = random_ascii_text(rng, 24);
    ASSERT_EQ(words(text), words(text, true)) << "'" << text << "'";
  }
}

// The in-place ranges of ASCII words, lower-cased, are the ASCII path's
// words: on texts that run over several 64-byte blocks, and with every
// joining pair placed across a block edge.
TEST(Keywords, AsciiSpansMatchWordRules) {
  const auto spans = [](std::string_view text) {
    Words out;
    const bool walked = for_each_ascii_keyword_span(text, [&](std::size_t begin, std::size_t end) {
      std::string w(text.substr(begin, end - begin));
      for (char& c : w) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      out.push_back(std::move(w));
      return true;
    });
    EXPECT_TRUE(walked);
    return out;
  };
  std::mt19937 rng(13);
  for (int round = 0; round < 3000; ++round) {
    const std::string text = random_ascii_text(rng, 300);
    ASSERT_EQ(spans(text), words(text)) << "'" << text << "'";
  }
  const std::vector<std::string> joints = {"a.b", "1,2", "3;4", "5.6", "can't", "7'8", "a_", "_1", "x@y", "a..b",
                                           "1,,2", "a,b", "1.a", "__", "@", "'a'", "aaaa"};
  for (const std::string& joint : joints) {
    for (std::size_t at : {60, 61, 62, 63, 64, 65, 124, 126, 127, 128}) {
      for (const char pad : {'a', ' ', '1'}) {
        const std::string text = std::string(at, pad) + joint + std::string(at % 3, pad);
        ASSERT_EQ(spans(text), words(text)) << "'" << text << "'";
        ASSERT_EQ(spans(text.substr(0, at + 1)), words(text.substr(0, at + 1))) << "'" << text << "'";
      }
    }
  }
  // A false answer ends the walk and is returned.
  int seen = 0;
  EXPECT_FALSE(for_each_ascii_keyword_span("one two three", [&](std::size_t, std::size_t) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2);
}

// The tally counts the words the span walk visits and hands over exactly
// those of them that begin with one of its first bytes, in order; a text
// with '_' or '@' is left to the walk, one with a byte past ASCII to the
// Unicode rules. Texts run over several blocks, with joints at block edges.
TEST(Keywords, AsciiTallyMatchesSpans) {
  using Span = std::pair<std::size_t, std::size_t>;
  const std::vector<unsigned char> firsts = {'a', '1', 'q'};
  std::vector<std::uint64_t> scratch;
  const auto check = [&](const std::string& text) {
    std::vector<Span> spans;
    for_each_ascii_keyword_span(text, [&](std::size_t b, std::size_t e) {
      spans.emplace_back(b, e);
      return true;
    });
    std::vector<Span> want;
    for (const Span& w : spans) {
      const char c = text[w.first];
      const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower == 'a' || lower == '1' || lower == 'q') want.push_back(w);
    }
    std::vector<Span> got;
    std::uint64_t words = 0;
    const AsciiTally answer = ascii_keyword_tally(text, firsts, scratch, words, [&](std::size_t b, std::size_t e) {
      got.emplace_back(b, e);
    });
    if (text.find_first_of("_@") != std::string::npos) {
      ASSERT_EQ(answer, AsciiTally::Unsure) << "'" << text << "'";
      ASSERT_TRUE(got.empty());
      return;
    }
    ASSERT_EQ(answer, AsciiTally::Counted) << "'" << text << "'";
    ASSERT_EQ(words, spans.size()) << "'" << text << "'";
    ASSERT_EQ(got, want) << "'" << text << "'";
  };
  std::mt19937 rng(17);
  for (int round = 0; round < 3000; ++round) {
    std::string text = random_ascii_text(rng, 300);
    // Most texts without the two unsure bytes, so that they are counted.
    if (round % 4 != 0) {
      for (char& c : text) c = c == '_' ? 'q' : c == '@' ? '1' : c;
    }
    check(text);
  }
  const std::vector<std::string> joints = {"a.b", "1,2", "3;4", "5.6", "can't", "7'8", "a..b", "1,,2", "a,b",
                                           "1.a", "'a'", "aaaa", "Q1", "1A"};
  for (const std::string& joint : joints) {
    for (std::size_t at : {62, 63, 64, 65, 126, 127, 128}) {
      for (const char pad : {'a', ' ', '1', '.'}) {
        const std::string text = std::string(at, pad) + joint + std::string(at % 3, pad);
        check(text);
        check(text.substr(0, at + 1));
      }
    }
  }
  std::uint64_t words = 0;
  int handed = 0;
  const auto count_handed = [&](std::size_t, std::size_t) { ++handed; };
  EXPECT_EQ(ascii_keyword_tally(std::string(100, 'a') + "\xc3\xa9 a", firsts, scratch, words, count_handed),
            AsciiTally::NotAscii);
  EXPECT_EQ(ascii_keyword_tally("a __ a", firsts, scratch, words, count_handed), AsciiTally::Unsure);
  EXPECT_EQ(handed, 0);
  EXPECT_EQ(ascii_keyword_tally("", firsts, scratch, words, count_handed), AsciiTally::Counted);
  EXPECT_EQ(words, 0u);
}

TEST(Keywords, QueryTerms) {
  EXPECT_EQ(query_terms(std::string("The the THE")).terms(), Words{"the"});
  EXPECT_EQ(query_terms(std::string("b a ab b a")).terms(), (Words{"a", "ab", "b"}));
  EXPECT_TRUE(query_terms(std::string("?! --")).empty());
  EXPECT_TRUE(query_terms(std::nullopt).empty());
}

TEST(Keywords, Bm25) {
  // One candidate holding the term: N = 1, n = 1, idf = ln(4/3); the
  // length normalisation is 1 at the average length.
  const std::vector<float> one = scores({"the cat"}, "The the THE");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_NEAR(one[0], std::log(4.0f / 3.0f), 1e-6);

  // idf ln(1.6), avgdl 2; the repeated term scores higher.
  const std::vector<float> s = scores({"the cat", "the cat cat", "dog"}, "cat");
  EXPECT_NEAR(s[1], 0.56658f, 1e-4);
  EXPECT_NEAR(s[0] / s[1], 0.8295f, 1e-4);
  EXPECT_EQ(s[2], 0.0f);

  // No terms: scores untouched. Empty texts: length 0, score 0, avgdl 1.
  EXPECT_EQ(scores({"a", "b"}, "?!", 0.5f), (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(scores({"", ""}, "cat"), (std::vector<float>{0.0f, 0.0f}));
  // A term no candidate holds adds nothing.
  EXPECT_EQ(scores({"cat"}, "cat zebra"), scores({"cat"}, "cat"));
  // The pool matters: the same atom scores differently beside other atoms.
  EXPECT_NE(scores({"cat dog"}, "cat")[0], scores({"cat dog", "cat"}, "cat")[0]);
}

// ASCII candidates are scored from their bytes in place; the same texts
// pushed through the Unicode rules (a trailing non-ASCII space adds no word)
// score exactly alike, for a query with few terms per length and for one
// with many terms of one length.
TEST(Keywords, Bm25AsciiCandidatesMatchUnicodeRoute) {
  const std::vector<std::string> pieces = {"cat",   "CAT", "Cat's", "can't", "3.14", "foo_bar", "__",  "@@", "a.b",
                                           "dog",   "d0g", "x-y",   "1,000", "mail@x.io", "caT.", "'q'", "BIRD", "bird"};
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 12);
  std::vector<std::string> ascii;
  for (int d = 0; d < 300; ++d) {
    std::string text;
    for (int n = length(rng), i = 0; i < n; ++i) text += pieces[pick(rng)] + (i % 3 == 0 ? " " : ",  ");
    ascii.push_back(text);
  }
  std::vector<std::string> unicode;
  for (const std::string& t : ascii) unicode.push_back(t + " \u00a0");
  const auto views = [](const std::vector<std::string>& texts) {
    return std::vector<std::string_view>(texts.begin(), texts.end());
  };
  const std::vector<std::string> queries = {
      "cat can't 3.14 foo_bar bird",
      "aaa bbb ccc ddd eee fff ggg hhh iii jjj cat dog d0g x y a.b",
      "mail@x.io 1,000 q",
      // More first bytes than the tally takes: every word is looked up.
      "a b c d e f g h i j k l m n o p r s cat bird",
  };
  for (const std::string& query : queries) {
    const std::vector<float> in_place = scores(views(ascii), query);
    EXPECT_EQ(in_place, scores(views(unicode), query)) << query;
    EXPECT_TRUE(std::any_of(in_place.begin(), in_place.end(), [](float f) { return f > 0.0f; })) << query;
  }
}

TEST(Keywords, Bm25StopsWhenCancelled) {
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  RecallCandidates cs;
  cs.push_back(keywords_candidate(1, "cat"));
  QueryTerms terms = query_terms(std::string("cat"));
  auto r = bm25_scores(cs, terms, token);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "the operation was cancelled");
  // Without terms nothing is read, so nothing is cancelled.
  EXPECT_TRUE(bm25_scores(cs, QueryTerms{}, token).ok());
}

}  // namespace
}  // namespace viduvurar::memory
