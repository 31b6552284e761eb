// Binary forms, limits and cancellation of the text-search library.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "sql/fts/functions.hpp"
#include "sql/fts/lexeme_map.hpp"
#include "sql/fts/match.hpp"
#include "sql/fts/query_builders.hpp"
#include "sql/fts/query_parser.hpp"
#include "sql/fts/tokenizer.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/hex.hpp"

namespace viduvurar::sql {
namespace {

// Pins down the stored bytes, limits, error texts and cancellation of the text-search functions.
// Vectors go from text or a LexemeMap to bytes and are read back as entries; queries go from text
// through the parser or the builders to a tree, and from there to bytes and back. Matching and
// ranking take both in byte form. The hex helpers let a test state exact bytes, and
// render_tsquery_tree shows a tree as readable text. The trailing null argument stands for a call
// without cancellation.
std::string from_hex(std::string_view h) {
  const auto v = testing::unhex(h);
  return std::string(v.begin(), v.end());
}
std::string to_hex(std::string_view b) {
  std::string h = testing::hex(std::vector<std::uint8_t>(b.begin(), b.end()));
  // Spaces are removed so that expected strings can be written as one run of digits.
  std::erase(h, ' ');
  return h;
}

std::string error_of(const SqlError& e) { return e.message(); }

TEST(TsVectorForm, WorkedExampleAndEmptyVector) {
  auto v = text_to_tsvector(0, "b a", nullptr);
  ASSERT_TRUE(v.ok());
  // The bytes read as a flag byte 00, the count 2 in four little-endian bytes, then one record per
  // lexeme: length, bytes, position count and positions, with two bytes for each number. Records
  // are sorted by lexeme, so a with position 2 comes before b with position 1.
  EXPECT_EQ(to_hex(v->as_bytes()), "00020000000100610100020001006201000100");
  for (const char* text : {"", "  ,. ", "the a an"}) {
    auto e = text_to_tsvector(1, text, nullptr);
    ASSERT_TRUE(e.ok());
    // A vector without lexemes is still five bytes long, the flag and a zero count. A string of no
    // bytes at all is an error instead, as ReaderErrors shows.
    EXPECT_EQ(to_hex(e->as_bytes()), "0000000000") << text;
  }
}

TEST(TsVectorForm, MapInvariants) {
  LexemeMap map;
  // A stored position holds the weight in its top two bits and the position in the low 14, so
  // position 5 with weight 3 is 5 + 49,152 = 49,157. The same position with another weight is a
  // separate value, an exact repeat is kept once, and the list stays sorted, so weight 0 comes
  // first.
  ASSERT_TRUE(add_lexeme_position(map, "a", 5, 3).ok());
  ASSERT_TRUE(add_lexeme_position(map, "a", 5, 0).ok());
  ASSERT_TRUE(add_lexeme_position(map, "a", 5, 0).ok());
  ASSERT_TRUE(add_lexeme_position(map, "b", 0, 0).ok());  // left out, flagged
  EXPECT_EQ(map.entries.count("b"), 0u);
  EXPECT_EQ(map.entries["a"], (std::vector<std::uint16_t>{5, 5 | (3 << 14)}));
  EXPECT_TRUE(map.position_overflow);

  for (std::uint16_t p = 1; p <= 300; ++p) ASSERT_TRUE(add_lexeme_position(map, "c", p, 0).ok());
  // Past 255 positions a further add still reports success but stores nothing, so the earliest
  // ones, 1 to 255, remain.
  EXPECT_EQ(map.entries["c"].size(), 255u);
  EXPECT_EQ(map.entries["c"].back(), 255);

  // The length of a lexeme is stored in two bytes, so 65,535 is the longest that fits and one more
  // byte is refused, with or without a position.
  ASSERT_TRUE(add_lexeme_position(map, std::string(65535, 'x'), 1, 0).ok());
  auto big = add_lexeme_position(map, std::string(65536, 'x'), 1, 0);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(error_of(big.error()), "invalid value: FTS lexeme is 65536 bytes; the maximum is 65535");
  EXPECT_FALSE(add_lexeme(map, std::string(65536, 'y')).ok());
}

TEST(TsVectorForm, ReaderErrors) {
  // The inputs end inside different parts of the layout. For example, one announces 2 records and
  // holds 1, one gives a length of 5 with 3 bytes left, and one counts 2 positions and has 1.
  struct Case {
    const char* hex;
    const char* message;
  } cases[] = {
      {"", "invalid value: empty tsvector"},
      {"000100", "invalid value: truncated tsvector header"},
      {"0002000000010061010001 00", "invalid value: truncated tsvector lex"},
      {"00010000000500616263", "invalid value: truncated lex bytes"},
      {"0001000000010061", "invalid value: truncated pos count"},
      {"00010000000100610200 0100", "invalid value: truncated positions"},
  };
  for (const Case& c : cases) {
    std::string h(c.hex);
    std::erase(h, ' ');
    auto r = read_tsvector_entries(from_hex(h), nullptr);
    ASSERT_FALSE(r.ok()) << c.hex;
    EXPECT_EQ(error_of(r.error()), c.message) << c.hex;
  }
  // Bytes after the announced records are not read.
  auto extra = read_tsvector_entries(from_hex("000100000001006101000100ffff"), nullptr);
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra->size(), 1u);
}

TEST(TsVectorForm, LentEntryListsStayApartAndComeBack) {
  const std::string a = std::string(text_to_tsvector(0, "a b c", nullptr)->as_bytes());
  const std::string b = std::string(text_to_tsvector(0, "x y", nullptr)->as_bytes());
  const std::vector<TsVectorEntry>* shared = nullptr;
  {
    // The inner scopes decide when a lease ends and its list goes back. Only the address of the
    // list outlives the block, for the comparison at the end.
    TsEntryLease outer;
    shared = &outer.list();
    ASSERT_TRUE(read_tsvector_entries_into(a, nullptr, outer.list()).ok());
    {
      // A lease taken while the thread's list is out gets a list of its own.
      TsEntryLease inner;
      EXPECT_NE(&inner.list(), shared);
      ASSERT_TRUE(read_tsvector_entries_into(b, nullptr, inner.list()).ok());
      EXPECT_EQ(inner.list().size(), 2u);
    }
    // Reading the second vector must leave the outer list as it was, with three entries and not
    // two.
    ASSERT_EQ(outer.list().size(), 3u);
    EXPECT_EQ(outer.list()[2].lexeme, "c");
  }
  // Ranking and matching give the list back on success and on error alike.
  const std::string q = std::string(eval_to_tsquery(0, "a & c", nullptr)->as_bytes());
  // This vector stops before its position count, so the three calls fail while reading it, which
  // is the path where a borrowed list could be lost.
  EXPECT_FALSE(rank_basic(from_hex("0001000000010061"), q, 0, nullptr).ok());
  EXPECT_FALSE(rank_cover_density(from_hex("0001000000010061"), q, 0, nullptr).ok());
  EXPECT_FALSE(tsvector_matches_tsquery(from_hex("0001000000010061"), q, nullptr).ok());
  ASSERT_TRUE(rank_basic(a, q, 0, nullptr).ok());
  TsEntryLease again;
  // The same address shows that the list was handed back after errors and success alike, and the
  // empty check shows that a new lease starts without old entries.
  EXPECT_EQ(&again.list(), shared);
  EXPECT_TRUE(again.list().empty());
}

TEST(TsVectorForm, ConcatenationMergesWithoutShifting) {
  const auto vec = [](const char* text) { return std::string(text_to_tsvector(0, text, nullptr)->as_bytes()); };
  // On the left a stands at position 5, on the right at position 1, and the result keeps both
  // numbers. Shifting the right side by the length of the left would have turned the 1 into 6.
  auto r = concat_tsvectors(vec("x x x x a"), vec("a"), nullptr);
  ASSERT_TRUE(r.ok());
  auto entries = read_tsvector_entries(r->as_bytes(), nullptr);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].lexeme, "a");
  EXPECT_EQ((*entries)[0].positions.to_vector(), (std::vector<std::uint16_t>{1, 5}));
  // A position 0 in an operand is dropped and flags the result.
  auto flagged = concat_tsvectors(from_hex("000100000001006101000000"), vec("b"), nullptr);
  ASSERT_TRUE(flagged.ok());
  EXPECT_EQ(to_hex(flagged->as_bytes()), "01010000000100620100" "0100");
  // Both operands are malformed here, and the error of the left one is what comes back.
  auto empty_left = concat_tsvectors("", "abc", nullptr);
  EXPECT_EQ(error_of(empty_left.error()), "invalid value: empty tsvector");
  auto short_right = concat_tsvectors(vec("a"), "abc", nullptr);
  EXPECT_EQ(error_of(short_right.error()), "invalid value: truncated tsvector header");
}

TEST(TsQueryForm, WorkedExampleRoundTrip) {
  auto tree = make_operator_node(TsQueryNode::Kind::And, make_lexeme_node("a"),
                                 make_operator_node(TsQueryNode::Kind::Not, make_lexeme_node("b", true)));
  auto bytes = encode_tsquery(*tree);
  ASSERT_TRUE(bytes.ok());
  // The tree is written operator first: 01 for And, the lexeme a, 03 for Not, then the lexeme b. A
  // lexeme starts with tag 00 and a two-byte length, and its last byte is the prefix flag, 00 for
  // a and 01 for b.
  EXPECT_EQ(to_hex(*bytes), "0100010061000003000100620001");
  auto back = decode_tsquery(*bytes);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(render_tsquery_tree(**back), "'a' & !'b':*");
  // Flags 0xFF decode as a prefix and are written back as 01.
  auto ff = decode_tsquery(from_hex("0001006100ff"));
  ASSERT_TRUE(ff.ok());
  EXPECT_TRUE((*ff)->prefix);
  EXPECT_EQ(to_hex(*encode_tsquery(**ff)), "000100610001");
}

TEST(TsQueryForm, DecodeErrorsAndLimits) {
  // Unlike the vector reader, which ignores bytes after its records, the query decoder refuses
  // anything left over once the tree is complete.
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"", "invalid value: truncated tsquery"},
      {from_hex("05"), "invalid value: unknown tsquery tag: 5"},
      {from_hex("0001"), "invalid value: truncated tsquery lex"},
      {from_hex("00010061"), "invalid value: truncated tsquery lex body"},
      {from_hex("04"), "invalid value: truncated phrase distance"},
      {from_hex("00010061000000"), "invalid value: trailing tsquery bytes"},
      {std::string(64, '\x03') + from_hex("000100610000"),
       "invalid value: tsquery exceeds the complexity limit (4096 nodes, depth 64)"},
  };
  for (const Case& c : cases) {
    auto r = decode_tsquery(c.bytes);
    ASSERT_FALSE(r.ok()) << to_hex(c.bytes);
    EXPECT_EQ(error_of(r.error()), c.message) << to_hex(c.bytes);
  }
  // The lexeme counts as a level of its own: 63 Not operators above it make depth 64, which is
  // allowed, and 64 make 65.
  EXPECT_TRUE(decode_tsquery(std::string(63, '\x03') + from_hex("000100610000")).ok());
}

TEST(TsQueryForm, NodeLimitOfEncoderAndBuilders) {
  std::vector<std::string> words;
  for (int i = 0; i < 2049; ++i) words.push_back(fmt::format("w{}", i));
  // Joining n lexemes in pairs takes n - 1 operators, so 2,048 lexemes give 4,095 nodes and fit
  // under 4,096, while 2,049 give 4,097 and do not.
  auto ok = build_and_query(std::vector<std::string>(words.begin(), words.begin() + 2048));
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(encode_tsquery(**ok).ok());
  auto too_many = build_and_query(words);
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(error_of(too_many.error()), "invalid value: tsquery exceeds the complexity limit (4096 nodes, depth 64)");
  // Four lexemes reduce to a balanced tree.
  auto four = build_and_query({"a", "b", "c", "d"});
  EXPECT_EQ(to_hex(*encode_tsquery(**four)), "01" "01" "000100610000" "000100620000" "01" "000100630000" "000100640000");
}

TEST(TsQueryParser, ShapesAndErrors) {
  // The column holds either the rendered tree or the error text. Not binds tightest, then the
  // phrase operator, then And, then Or. Several errors end with the input left at the point where
  // parsing stopped, which is why the empty text gives a message ending in a space.
  struct Case {
    const char* text;
    const char* rendered_or_error;
  } cases[] = {
      {"!a & b", "!'a' & 'b'"},
      {"a | b & c", "('a' | 'b' & 'c')"},
      {"!a <-> b", "!'a' <-> 'b'"},
      {"a <-> b <2> c", "'a' <-> 'b' <2> 'c'"},
      {"a:", "'a'"},
      {"'a b':*AB", "'a b':*AB"},
      {"a <-> (!b)", "'a' <-> !'b'"},
      {"", "invalid value: expected lexeme at: "},
      {"a & -b", "invalid value: expected lexeme at: -b"},
      {"foo-bar", "invalid value: unexpected trailing input in tsquery: -bar"},
      {"a::b", "invalid value: unexpected trailing input in tsquery: :b"},
      {"a <- b", "invalid value: expected '<->' phrase op"},
      {"a <2 b", "invalid value: expected '>' after distance"},
      {"''", "invalid value: empty lexeme in tsquery"},
  };
  for (const Case& c : cases) {
    auto r = parse_tsquery(c.text, nullptr);
    const std::string got = r.ok() ? render_tsquery_tree(**r) : error_of(r.error());
    EXPECT_EQ(got, c.rendered_or_error) << c.text;
  }
  // Parsed operators nest one level per step instead of being balanced, so 64 words reach depth 64
  // and the 65th goes over. The node count is far from its own limit here.
  std::string chain = "w0";
  for (int i = 1; i < 64; ++i) chain += " | w" + std::to_string(i);
  EXPECT_TRUE(parse_tsquery(chain, nullptr).ok());
  EXPECT_FALSE(parse_tsquery(chain + " | w64", nullptr).ok());
  EXPECT_FALSE(parse_tsquery(std::string(64, '!') + "a", nullptr).ok());
  EXPECT_TRUE(parse_tsquery(std::string(63, '!') + "a", nullptr).ok());
}

TEST(Tokenizer, PositionsSaturate) {
  std::string text;
  for (int i = 1; i <= 16386; ++i) text += fmt::format("w{} ", i);
  const auto tokens = tokenize_words(0, text);
  ASSERT_EQ(tokens.size(), 16386u);
  // Indexes start at 0 and positions at 1, so element 16382 is word 16,383, the last with a
  // position of its own. Later words all share 16,384, one more than 14 bits can hold.
  EXPECT_EQ(tokens[16382].position, 16383);
  EXPECT_EQ(tokens[16383].position, 16384);
  EXPECT_EQ(tokens[16385].position, 16384);
  // tokenize_words keeps an oversized word; tokenize_fts refuses it.
  const std::string big(70000, 'a');
  EXPECT_EQ(tokenize_words(0, big).at(0).text.size(), 70000u);
  for (std::uint8_t config : {0, 1}) {
    auto r = tokenize_fts(config, big, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(error_of(r.error()), "invalid value: FTS lexeme is 70000 bytes; the maximum is 65535");
  }
}

TEST(Ranking, TieOrderIsStableWithAndWithoutToken) {
  // a at 5 (B); b at 2 (B), 6 (D), 7 (B); c at 7 (C).
  LexemeMap map;
  // Weights are passed as numbers: 3 is A, 2 is B, 1 is C and 0 is D.
  ASSERT_TRUE(add_lexeme_position(map, "a", 5, 2).ok());
  for (auto [p, w] : {std::pair{2, 2}, {6, 0}, {7, 2}}) ASSERT_TRUE(add_lexeme_position(map, "b", p, w).ok());
  ASSERT_TRUE(add_lexeme_position(map, "c", 7, 1).ok());
  const std::string vec = encode_tsvector(map);
  const std::string query = *encode_tsquery(**parse_tsquery("a & b & c", nullptr));
  CancelToken token;
  InterruptContext ctx{&token};
  // Ranks once without a context and once with a token that is never tripped; having a token to
  // watch must not change the score.
  for (InterruptContext* c : {static_cast<InterruptContext*>(nullptr), &ctx}) {
    auto r = rank_cover_density(vec, query, 0, c);
    ASSERT_TRUE(r.ok());
    EXPECT_NEAR(*r, 0.3666666666666667, 1e-12);
  }
}

// Runs `op` while another thread trips the token shortly after it starts.
template <typename Op>
void expect_interrupted_mid_run(Op op) {
  CancelToken token;
  InterruptContext ctx{&token};
  std::thread tripper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    token.cancel();
  });
  bool interrupted = false;
  // One run may finish before the 5 ms are over, so the operation is repeated. The token stays
  // tripped, so a later run still meets it. An error other than an interruption fails the test at
  // once.
  for (int i = 0; i < 1000 && !interrupted; ++i) {
    auto r = op(&ctx);
    if (!r.ok()) {
      interrupted = r.error().is_interrupted();
      ASSERT_TRUE(interrupted) << error_of(r.error());
    }
  }
  tripper.join();
  EXPECT_TRUE(interrupted);
}

TEST(Cancellation, LongOperationsStop) {
  std::string text;
  // 20 << 20 is 20,971,520 bytes, enough text to keep a single call busy for a while. Reserving
  // the space first avoids copying the string as it grows.
  text.reserve(20u << 20);
  while (text.size() < (20u << 20)) text += "lorem ipsum dolor sit amet ";
  expect_interrupted_mid_run([&](InterruptContext* c) { return text_to_tsvector(1, text, c); });

  LexemeMap map;
  // Makes 400 lexemes with 250 positions each, 100,000 in all. 250 stays below the cap of 255, and
  // the highest position is 250 + 399 * 37 = 15,013, below 16,383, so nothing is dropped.
  for (int l = 0; l < 400; ++l)
    for (std::uint16_t p = 1; p <= 250; ++p)
      ASSERT_TRUE(add_lexeme_position(map, fmt::format("w{}", l), static_cast<std::uint16_t>(p + l * 37 % 16000), 0).ok());
  const std::string vec = encode_tsvector(map);
  // The prefix w matches all 400 lexemes and w1 matches 111 of them (w1, w10 to w19, w100 to
  // w199), so ranking has long position lists to merge.
  const std::string query = *encode_tsquery(**parse_tsquery("w:* & w1:*", nullptr));
  expect_interrupted_mid_run([&](InterruptContext* c) { return rank_cover_density(vec, query, 0, c); });

  // A balanced query of 2,048 lexemes: 4,095 nodes, depth 12.
  int next = 0;
  std::function<std::string(int)> balanced = [&](int n) -> std::string {
    if (n == 1) return fmt::format("w{}", next++);
    // The left half is built in its own statement because C++ leaves the order of function
    // arguments open, and next has to number the words from left to right. n must be a power of
    // two, since an odd n would lose a word when halved.
    std::string left = balanced(n / 2);
    return fmt::format("({} | {})", left, balanced(n / 2));
  };
  const std::string q = balanced(2048);
  // A run without a token shows first that the query is within the limits, so a failure in the
  // next call can come only from the interruption.
  ASSERT_TRUE(parse_tsquery(q, nullptr).ok());
  expect_interrupted_mid_run([&](InterruptContext* c) { return parse_tsquery(q, c); });

  // A token tripped before the call stops it at entry.
  CancelToken tripped;
  tripped.cancel();
  InterruptContext ctx{&tripped};
  // error() may be read only from a failed result, so these lines count on the calls being
  // refused. The query "a" is over too soon for a check made later in the work to matter.
  EXPECT_TRUE(tsvector_matches_tsquery(vec, query, &ctx).error().is_interrupted());
  EXPECT_TRUE(eval_to_tsquery(0, "a", &ctx).error().is_interrupted());
}

}  // namespace
}  // namespace viduvurar::sql

namespace viduvurar::sql {
namespace {

std::string query_text(const Result<Value, SqlError>& r) {
  // Returns the message or the rendered tree, so one table column can expect either. The decoded
  // tree is used unchecked, which suits bytes that a builder has just encoded.
  if (!r.ok()) return r.error().message();
  auto tree = decode_tsquery(r->as_bytes());
  return render_tsquery_tree(**tree);
}

TEST(QueryBuilders, WebSearchShapes) {
  // With config 1 a stop word leaves no node behind: the phrase "the a" drops out and its
  // neighbours are joined directly. The word or acts as an operator in whatever case it is
  // written, even after a dash, while ore is an ordinary word. Alternatives are paired into a
  // balanced tree, as the nested parentheses show.
  struct Case {
    std::uint8_t config;
    const char* text;
    const char* rendered;
  } cases[] = {
      {1, "\"big cat\" -dog or bird", "('big' <-> 'cat' & !'dog' | 'bird')"},
      {1, "cat \"the mat", "'cat' & 'mat'"},
      {1, "cat \"the a\" dog", "'cat' & 'dog'"},
      {0, "a -or b OR c Or d", "(('a' | 'b') | ('c' | 'd'))"},
      {0, "ore cats,", "'ore' & 'cats,'"},
      {1, "or or", "invalid value: tsquery would be empty (input had only stop-words?)"},
      {1, "cat -", "'cat'"},
  };
  for (const Case& c : cases) EXPECT_EQ(query_text(eval_websearch_to_tsquery(c.config, c.text, nullptr)), c.rendered) << c.text;
}

TEST(QueryBuilders, PlainAndPhraseShapes) {
  // Five lexemes: And(And(And(a, b), And(c, d)), e).
  const auto lex = [](char c) { return std::string("00010") + "0" + to_hex(std::string(1, c)) + "0000"; };
  // Lexemes are joined in pairs, level by level, and an odd one moves up unchanged: five become
  // three, then two, then one. That is why e sits directly below the root.
  EXPECT_EQ(to_hex(text_to_tsquery(0, "a b c d e", nullptr)->as_bytes()),
            "010101" + lex('a') + lex('b') + "01" + lex('c') + lex('d') + lex('e'));
  EXPECT_EQ(query_text(text_to_tsquery(0, "x x", nullptr)), "'x' & 'x'");
  EXPECT_EQ(query_text(eval_phraseto_tsquery(1, "the the the", nullptr)),
            "invalid value: tsquery would be empty (input had only stop-words?)");
  std::string words;
  for (int i = 0; i < 65; ++i) words += fmt::format("w{} ", i);
  // A phrase gains one level for each further word, so 65 words go past depth 64 although they are
  // far below the node limit.
  EXPECT_EQ(query_text(eval_phraseto_tsquery(0, words, nullptr)),
            "invalid value: tsquery exceeds the complexity limit (4096 nodes, depth 64)");
  // Cuts the text where the last word begins, leaving w0 to w63, the longest phrase accepted.
  words.resize(words.rfind("w64"));
  EXPECT_TRUE(eval_phraseto_tsquery(0, words, nullptr).ok());
}

TEST(Matching, PhrasePrefixWeightsAndShortCircuit) {
  LexemeMap map;
  ASSERT_TRUE(add_lexeme_position(map, "cat", 1, 3).ok());
  ASSERT_TRUE(add_lexeme_position(map, "cats", 7, 0).ok());
  ASSERT_TRUE(add_lexeme_position(map, "sat", 2, 0).ok());
  ASSERT_TRUE(add_lexeme_position(map, "sit", 8, 0).ok());
  const std::string vec = encode_tsvector(map);
  auto entries = read_tsvector_entries(vec, nullptr);
  auto positions = lexeme_positions(*entries, "cat", 0, true, nullptr);
  // Prefix lookup merges the positions of cat and cats into one list and keeps the weight bits, so
  // position 1 with weight A stays distinct from a plain 1.
  EXPECT_EQ(*positions, (TsPositions{1 | (3 << 14), 7}));
  // cat:* <-> sit holds because cats at 7 stands right before sit at 8; asking for weight A leaves
  // only position 1, which has no sit after it. And inside a phrase is unsupported, but the error
  // shows only if that part is evaluated: cat settles the first Or on its own, whereas dog is
  // absent, so the other Or has to go on and fails.
  struct Case {
    const char* query;
    const char* result;
  } cases[] = {
      {"cat:* <-> sat", "true"},  {"cat:* <-> sit", "true"},  {"cat:*A <-> sit", "false"},
      {"cat <-> sit", "false"},   {"cat | (a & b) <-> c", "true"},
      {"!(dog | (a & b) <-> c)", "unsupported: tsquery: AND/OR/NOT inside phrase operator not supported"},
      {"cat:D", "false"},         {"cat:AD", "true"},
  };
  for (const Case& c : cases) {
    const std::string q = *encode_tsquery(**parse_tsquery(c.query, nullptr));
    auto r = tsvector_matches_tsquery(vec, q, nullptr);
    const std::string got = r.ok() ? (r->as_bool() ? "true" : "false") : r.error().message();
    EXPECT_EQ(got, c.result) << c.query;
  }
}

TEST(Headline, MarksWholeWordsAndCopiesTheRest) {
  // Words are compared as lexemes but copied as written, so Cats and CATS both match cat and keep
  // their spelling, with punctuation outside the marks. A stop word in the document is not marked
  // under config 1 even when the query names it; config 0 marks it.
  struct Case {
    std::uint8_t config;
    const char* document;
    const char* query;
    const char* expected;
  } cases[] = {
      {1, "Cats, dogs and CATS!", "cat", "<b>Cats</b>, dogs and <b>CATS</b>!"},
      {1, "the cat", "the & cat", "the <b>cat</b>"},
      {0, "the cat", "the & cat", "<b>the</b> <b>cat</b>"},
      {1, "no words here ...", "zebra", "no words here ..."},
      {1, "", "cat", ""},
  };
  for (const Case& c : cases) {
    // parse_tsquery gets no config, so the query text has to give lexemes in their stemmed form
    // already, such as cat rather than cats for config 1.
    const std::string q = *encode_tsquery(**parse_tsquery(c.query, nullptr));
    auto r = build_headline(c.config, c.document, q, nullptr);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.expected) << c.document;
  }
}

}  // namespace
}  // namespace viduvurar::sql
