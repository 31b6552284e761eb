// Ranking over vectors read in place against a reference built from the
// ranking rules with the entry list, bisection and a stable sort: random
// vectors and random queries (repeated lexemes, negations at any depth,
// weight masks, phrases, lexemes absent from the vector), every score
// compared bit for bit, with and without a token.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "sql/fts/functions.hpp"
#include "sql/fts/lexeme_map.hpp"
#include "sql/fts/match.hpp"
#include "sql/fts/query_parser.hpp"
#include "sql/fts/rank_terms.hpp"
#include "sql/fts/tsquery.hpp"

namespace viduvurar::sql {
namespace {

// Indexed by the top two bits of a position word: weight 0 counts 0.1 and weight 3 counts 1.0.
constexpr double kW[4] = {0.1, 0.2, 0.4, 1.0};

// Applies the mask bits one after another. The length counts positions and the distinct count
// counts entries, so a lexeme without positions raises only the second. The order of the divisions
// must stay as it is, since scores are compared exactly and floating-point rounding depends on it.
double normalised(double s, std::int64_t mask, const std::vector<TsVectorEntry>& entries) {
  std::uint64_t len = 0;
  for (const auto& e : entries) len += e.positions.size();
  const double l = static_cast<double>(len), u = static_cast<double>(entries.size());
  // The guard keeps log(0) out for a vector without positions; at length 1 the divisor would be 1
  // anyway.
  if ((mask & 1) && len > 1) s /= 1.0 + std::log(l);
  if ((mask & 2) && len > 0) s /= l;
  if ((mask & 8) && !entries.empty()) s /= u;
  if ((mask & 16) && entries.size() > 1) s /= 1.0 + std::log(u);
  // Comes last because it works on the score the other bits have already scaled: 1.0 becomes 0.5.
  if (mask & 32) s /= 1.0 + s;
  return s;
}

// Walks the tree left to right and adds up the lexemes under an even number of negations. Each Not
// flips the flag, so "!!a" scores like "a". And, Or and phrase nodes are treated alike: both sides
// are summed.
void reference_basic(const TsQueryNode& n, bool positive, const std::vector<TsVectorEntry>& entries, double& score) {
  if (n.kind == TsQueryNode::Kind::Not) return reference_basic(*n.left, !positive, entries, score);
  if (n.kind != TsQueryNode::Kind::Lexeme) {
    reference_basic(*n.left, positive, entries, score);
    return reference_basic(*n.right, positive, entries, score);
  }
  if (!positive) return;
  const TsPositions p = *lexeme_positions(entries, n.text, n.weights, n.prefix, nullptr);
  if (p.empty()) return;
  // For one position of weight 0 and one of weight 3 the sum is 1.1, times 1 + log(3), about 2.31.
  // A lexeme found more often gains from both factors.
  double s = 0;
  for (std::uint16_t w : p) s += kW[w >> 14];
  score += s * (1.0 + std::log(1.0 + static_cast<double>(p.size())));
}

// Collects one position list per lexeme occurrence. Unlike reference_basic it stops at any Not, so
// "!!a" contributes nothing, and a lexeme written twice gives two lists that must both be covered.
void reference_terms(const TsQueryNode& n, const std::vector<TsVectorEntry>& entries, std::vector<TsPositions>& out) {
  if (n.kind == TsQueryNode::Kind::Not) return;
  if (n.kind == TsQueryNode::Kind::Lexeme) {
    out.push_back(*lexeme_positions(entries, n.text, n.weights, n.prefix, nullptr));
    return;
  }
  reference_terms(*n.left, entries, out);
  reference_terms(*n.right, entries, out);
}

// Finds the stretch of text that holds every collected term with the greatest weight per position,
// using a window that slides over all positions in order.
double reference_cover(const TsQueryNode& root, const std::vector<TsVectorEntry>& entries, std::int64_t mask) {
  std::vector<TsPositions> lists;
  reference_terms(root, entries, lists);
  if (lists.empty()) return 0.0;
  // One term without positions means no window can ever hold them all, so the score is 0, even
  // when the query joins its terms with OR.
  for (const auto& l : lists)
    if (l.empty()) return 0.0;
  struct Item {
    std::size_t term;
    std::uint16_t pos;
    std::uint8_t w;
  };
  std::vector<Item> items;
  for (std::size_t t = 0; t < lists.size(); ++t)
    for (std::uint16_t w : lists[t]) items.push_back({t, static_cast<std::uint16_t>(w & 0x3FFF), static_cast<std::uint8_t>(w >> 14)});
  // Stability keeps items at the same position in term order. An unstable sort could change the
  // order in which weights are added, and with it the last bits of the score.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.pos < b.pos; });
  // counters holds how often each term occurs in the window from left to right, and covered how
  // many terms occur at least once.
  std::vector<std::size_t> counters(lists.size(), 0);
  std::size_t covered = 0, left = 0;
  double best = 0, running = 0;
  for (std::size_t right = 0; right < items.size(); ++right) {
    running += kW[items[right].w];
    if (counters[items[right].term]++ == 0) ++covered;
    if (covered != lists.size()) continue;
    // Every term is in the window here, so it is scored and shrunk from the left until a term
    // drops out. With a at 1 and 4 and b at 5, all of weight 0, the first window gives 0.3 / 5 =
    // 0.06 and the next 0.2 / 2 = 0.1, which wins.
    while (true) {
      double sum = 0;
      // Windows of up to 64 items are summed afresh; longer ones use the running total, whose
      // additions and subtractions may round differently. The limit is part of the result, because
      // scores must match bit for bit.
      if (right - left < 64) {
        for (std::size_t i = left; i <= right; ++i) sum += kW[items[i].w];
      } else {
        sum = running;
      }
      // The width counts both ends, so it is at least 1 even when all items share one position,
      // and the division is always defined.
      best = std::max(best, sum / static_cast<double>(items[right].pos - items[left].pos + 1));
      running -= kW[items[left].w];
      if (--counters[items[left++].term] == 0) break;
    }
    // The loop stops at the first term whose count reaches 0, so exactly one is missing now.
    covered = lists.size() - 1;
  }
  return normalised(best, mask, entries);
}

// A random query over `words`: lexemes (some with weight masks), NOT, AND,
// OR and phrases, at most `depth` levels.
std::string random_query(std::mt19937& rng, const std::vector<std::string>& words, int depth) {
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  // Depth 0 forces a leaf, which bounds the recursion; above that, one draw in three ends early.
  if (depth == 0 || pick(3) == 0) {
    // The empty mask appears three times, so three lexemes in eight carry no weight filter.
    static const char* kMasks[] = {"", "", "", ":A", ":B", ":CD", ":AB", ":D"};
    return fmt::format("{}{}", words[static_cast<std::size_t>(pick(static_cast<int>(words.size())))], kMasks[pick(8)]);
  }
  switch (pick(5)) {
    case 0: return fmt::format("!{}", random_query(rng, words, depth - 1));
    case 1: {
      // Drawn in its own statement so that the left operand takes its random numbers before the
      // right one; C++ fixes no order between function arguments.
      const std::string a = random_query(rng, words, depth - 1);
      return fmt::format("({} | {})", a, random_query(rng, words, depth - 1));
    }
    case 2: {
      // Phrases take lexemes only.
      const std::string a = words[static_cast<std::size_t>(pick(static_cast<int>(words.size())))];
      // May equal the first word, so phrases of a repeated lexeme occur too. The distance below
      // runs from 1 to 3.
      const std::string b = words[static_cast<std::size_t>(pick(static_cast<int>(words.size())))];
      return fmt::format("({} <{}> {})", a, 1 + pick(3), b);
    }
    // Draws 3 and 4 both land here, which makes AND twice as frequent as each other form.
    default: {
      const std::string a = random_query(rng, words, depth - 1);
      return fmt::format("({} & {})", a, random_query(rng, words, depth - 1));
    }
  }
}

TEST(RankInPlace, ScoresEqualTheReferenceOnRandomVectorsAndQueries) {
  // A fixed seed gives the same number sequence on every run, so a failing round can be repeated.
  std::mt19937 rng(2026);
  // Lexemes that share prefixes and first bytes, an upper-byte one, and
  // query words absent from every vector ("zz", "b0").
  const std::vector<std::string> vocab = {"a", "ab", "abc", "abd", "b", "ba", "c", "cat", "cats", "d", "\xc3\xa9t\xc3\xa9", "x"};
  std::vector<std::string> query_words = vocab;
  query_words.push_back("zz");
  query_words.push_back("b0");
  CancelToken token;
  for (int round = 0; round < 400; ++round) {
    LexemeMap map;
    // Up to 40 draws from 12 words over 60 positions make repeated words and shared positions
    // common.
    const int words = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < words; ++i) {
      const std::string& w = vocab[rng() % vocab.size()];
      ASSERT_TRUE(add_lexeme_position(map, w, static_cast<std::uint16_t>(1 + rng() % 60),
                                      static_cast<std::uint8_t>(rng() % 4)).ok());
    }
    // In about one round in five a lexeme without positions is added. It raises the distinct count
    // but not the length, so mixing up the two in normalisation would show.
    if (rng() % 5 == 0) {
      ASSERT_TRUE(add_lexeme(map, "stripped").ok());
    }
    const std::string vec = encode_tsvector(map);
    const std::vector<TsVectorEntry> entries = *read_tsvector_entries(vec, nullptr);
    const std::string text = random_query(rng, query_words, 4);
    auto tree = parse_tsquery(text, nullptr);
    ASSERT_TRUE(tree.ok()) << text;
    const std::string query = *encode_tsquery(**tree);
    const RankQuery prepared = prepare_rank_query(query);  // prepared once, as a scan does
    // No normalisation, each bit alone, then three bits together to check the order in which they
    // are applied.
    for (std::int64_t mask : {0, 1, 2, 8, 16, 32, 1 | 8 | 32}) {
      double basic = 0;
      reference_basic(**tree, true, entries, basic);
      basic = normalised(basic, mask, entries);
      const double cover = reference_cover(**tree, entries, mask);
      // The token is never cancelled: passing a context must not change a score.
      InterruptContext ctx{&token};
      for (InterruptContext* c : {static_cast<InterruptContext*>(nullptr), &ctx}) {
        auto b = rank_basic(vec, query, mask, c);
        auto cd = rank_cover_density(vec, query, mask, c);
        ASSERT_TRUE(b.ok() && cd.ok()) << text;
        // Exact equality of doubles, with no tolerance, here and in the three comparisons that
        // follow.
        EXPECT_EQ(*b, basic) << text << " mask " << mask;
        EXPECT_EQ(*cd, cover) << text << " mask " << mask;
        auto pb = rank_basic(vec, prepared, mask, c);
        auto pcd = rank_cover_density(vec, prepared, mask, c);
        ASSERT_TRUE(pb.ok() && pcd.ok()) << text;
        EXPECT_EQ(*pb, basic) << text << " mask " << mask;
        EXPECT_EQ(*pcd, cover) << text << " mask " << mask;
      }
    }
  }
}

TEST(RankInPlace, QueriesArePreparedByTheirLexemes) {
  // A slot is an index into the sorted, distinct lexemes. "b & a & b" has lexemes a, b and slots
  // 1, 0, 1, one per occurrence. A negated lexeme keeps its slot but may be missing from the
  // lists: "!!a & c" scores both yet covers only c, the same split as between the two reference
  // walks.
  struct Case {
    const char* query;
    bool in_place;
    std::vector<std::string> lexemes;
    std::vector<std::uint32_t> scored;   // slots, walk order
    std::vector<std::uint32_t> covered;  // slots, collection order
  };
  const Case cases[] = {
      {"b & a & b", true, {"a", "b"}, {1, 0, 1}, {1, 0, 1}},
      {"!a | b", true, {"a", "b"}, {1}, {1}},
      {"!!a & c", true, {"a", "c"}, {0, 1}, {1}},
      {"a <-> (b <2> a)", true, {"a", "b"}, {0, 1, 0}, {0, 1, 0}},
      {"!x", true, {"x"}, {}, {}},
      {"a & b:*", false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    const std::string query = *encode_tsquery(**parse_tsquery(c.query, nullptr));
    auto terms = rank_terms_of(query, nullptr);
    ASSERT_TRUE(terms.ok()) << c.query;
    EXPECT_EQ((*terms)->in_place, c.in_place) << c.query;
    // A query with a prefix term is not ranked in place, and its other fields are left unchecked.
    if (!c.in_place) continue;
    EXPECT_EQ(std::vector<std::string>((*terms)->lexemes.begin(), (*terms)->lexemes.end()), c.lexemes) << c.query;
    std::vector<std::uint32_t> scored, covered;
    for (const RankTerm& t : (*terms)->scored) scored.push_back(t.slot);
    for (const RankTerm& t : (*terms)->covered) covered.push_back(t.slot);
    EXPECT_EQ(scored, c.scored) << c.query;
    EXPECT_EQ(covered, c.covered) << c.query;
  }
}

TEST(RankInPlace, DamagedVectorsFailAsAFullReadDoes) {
  const std::string query = *encode_tsquery(**parse_tsquery("a", nullptr));
  const std::string good(text_to_tsvector(0, "a b c", nullptr)->as_bytes());
  // Cut inside the last record, after the sought lexeme was found: the walk
  // still reads to the end and fails.
  const std::string cut = good.substr(0, good.size() - 1);
  for (const std::string& vec : {std::string(), std::string("\x00\x01", 2), cut}) {
    // The full reader supplies the expected message, so the test holds no wording of its own.
    auto full = read_tsvector_entries(vec, nullptr);
    ASSERT_FALSE(full.ok());
    for (bool cover : {false, true}) {
      auto r = cover ? rank_cover_density(vec, query, 0, nullptr) : rank_basic(vec, query, 0, nullptr);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), full.error().message());
    }
  }
  // A damaged vector with a damaged query reports the vector, also when the
  // query was prepared (it is not, and is read with the vector).
  auto r = rank_basic(cut, "\x05", 0, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), read_tsvector_entries(cut, nullptr).error().message());
  // Preparing a damaged query reports nothing itself; it leaves the terms null, and the error
  // comes up when ranking.
  const RankQuery damaged = prepare_rank_query("\x05");
  EXPECT_EQ(damaged.terms, nullptr);
  auto rp = rank_cover_density(cut, damaged, 0, nullptr);
  ASSERT_FALSE(rp.ok());
  EXPECT_EQ(rp.error().message(), r.error().message());
}

// The walk reads records in runs of 256: vectors around and past a run's
// end, lexemes sought in the first run, the second and the last record,
// and one absent between them. What it finds, the document's length and
// distinct words, and the error of a vector cut short anywhere, equal a
// full read's.
TEST(RankInPlace, LongVectorsReadInRunsEqualAFullRead) {
  // One record short of a run, exactly one run, one record into the second, and well into a third.
  for (int words : {255, 256, 257, 600}) {
    LexemeMap map;
    std::vector<std::string> lexemes;
    for (int i = 0; i < words; ++i) {
      // Zero padding makes byte order equal numeric order, so record i of the vector is word i.
      lexemes.push_back(fmt::format("w{:04d}", i));
      // Word i gets i % 3 + 1 neighbouring positions with rising weights. Word 52 has positions 3
      // and 4 with weights 0 and 1.
      for (int p = 0; p <= i % 3; ++p)
        ASSERT_TRUE(add_lexeme_position(map, lexemes.back(), static_cast<std::uint16_t>(1 + p + i % 50),
                                        static_cast<std::uint8_t>(p % 4)).ok());
    }
    const std::string vec = encode_tsvector(map);
    const std::vector<TsVectorEntry> entries = *read_tsvector_entries(vec, nullptr);
    // "w0256x" is in no vector and sorts right after "w0256", so the search has to pass over it
    // near a run's end without losing the lexemes that follow.
    const std::string text = fmt::format("w0003 & w0254 & w0256x & {} & {}",
                                         lexemes[static_cast<std::size_t>(words / 2)], lexemes.back());
    const std::string query = *encode_tsquery(**parse_tsquery(text, nullptr));
    auto terms = rank_terms_of(query, nullptr);
    ASSERT_TRUE(terms.ok() && (*terms)->in_place) << text;
    std::uint64_t length = 0;
    for (const TsVectorEntry& e : entries) length += e.positions.size();
    CancelToken token;
    InterruptContext ctx{&token};
    for (InterruptContext* c : {static_cast<InterruptContext*>(nullptr), &ctx}) {
      // Needs one element per lexeme of the query, because results are matched to lexemes by slot.
      std::vector<FoundLexeme> found((*terms)->lexemes.size());
      auto doc = find_rank_lexemes(vec, **terms, found, c);
      ASSERT_TRUE(doc.ok()) << words;
      EXPECT_EQ(doc->length, length) << words;
      EXPECT_EQ(doc->distinct, entries.size()) << words;
      for (std::size_t slot = 0; slot < found.size(); ++slot) {
        const std::string_view sought = (*terms)->lexemes[slot];
        // A plain search through the fully read entries gives the answer independently of the
        // walk.
        const auto at = std::find_if(entries.begin(), entries.end(),
                                     [&](const TsVectorEntry& e) { return e.lexeme == sought; });
        // Has to stop the test on a mismatch: the next lines dereference the iterator, which is
        // invalid when the lexeme was not found.
        ASSERT_EQ(found[slot].present, at != entries.end()) << words << " " << sought;
        if (found[slot].present) {
          EXPECT_EQ(found[slot].positions.raw(), at->positions.raw()) << words << " " << sought;
        }
      }
    }
    // Seven bytes leave the five-byte header and the first lexeme's length; the second cut falls
    // midway, and the last two fall inside the final record.
    for (std::size_t cut : {std::size_t{7}, vec.size() / 2, vec.size() - 3, vec.size() - 1}) {
      const std::string damaged = vec.substr(0, cut);
      auto full = read_tsvector_entries(damaged, nullptr);
      ASSERT_FALSE(full.ok()) << words << " cut " << cut;
      std::vector<FoundLexeme> found((*terms)->lexemes.size());
      auto doc = find_rank_lexemes(damaged, **terms, found, nullptr);
      ASSERT_FALSE(doc.ok()) << words << " cut " << cut;
      EXPECT_EQ(doc.error().message(), full.error().message()) << words << " cut " << cut;
    }
  }
}

}  // namespace
}  // namespace viduvurar::sql
