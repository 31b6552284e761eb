// Posting-list walks over real index trees: the order lists are intersected
// in, cancellation of the list sort, and phrases decided from positions.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>

#include "sql/encoding/inverted_entries.hpp"
#include "sql/encoding/key.hpp"
#include "sql/exec/scan/inverted_scan.hpp"
#include "sql/exec/scan/phrase_postings.hpp"
#include "sql/fts/lexeme_map.hpp"
#include "sql/fts/query_parser.hpp"
#include "../../catalog/catalog_fixture.hpp"

namespace viduvurar::exec {
namespace {

using sql::Value;

ByteBuffer posting_walks_bytes_of(std::string_view s) { return ByteBuffer(s.begin(), s.end()); }

std::unique_ptr<sql::TsQueryNode> query(std::string_view text) {
  auto q = sql::parse_tsquery(text, nullptr);
  EXPECT_TRUE(q.ok()) << text;
  return std::move(q).value();
}

TEST(PostingLists, ListsSortShortestFirstAndIntersectInKeyOrder) {
  const PostingKeys three = {posting_walks_bytes_of("a"), posting_walks_bytes_of("b"), posting_walks_bytes_of("c")};
  const PostingKeys one = {posting_walks_bytes_of("b")};
  const PostingKeys two = {posting_walks_bytes_of("b"), posting_walks_bytes_of("c")};
  const PostingKeys two_more = {posting_walks_bytes_of("a"), posting_walks_bytes_of("b")};
  CancelToken untripped;
  for (const CancelToken* token : {static_cast<const CancelToken*>(nullptr), static_cast<const CancelToken*>(&untripped)}) {
    auto sorted = sort_posting_lists(std::vector<PostingKeys>{three, one, two, two_more}, token);
    ASSERT_TRUE(sorted.ok());
    ASSERT_EQ(sorted->size(), 4u);
    EXPECT_EQ((*sorted)[0], one);
    EXPECT_EQ((*sorted)[1], two);  // equal lengths keep their order
    EXPECT_EQ((*sorted)[2], two_more);
    EXPECT_EQ((*sorted)[3], three);
  }
  // Row keys compare byte by byte, a proper prefix first.
  auto r = intersect_ascending(PostingKeys{posting_walks_bytes_of("a"), posting_walks_bytes_of("ab"), posting_walks_bytes_of("b")},
                               PostingKeys{posting_walks_bytes_of(""), posting_walks_bytes_of("ab"), posting_walks_bytes_of("b")}, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (PostingKeys{posting_walks_bytes_of("ab"), posting_walks_bytes_of("b")}));
}

// The keys of one list share a buffer: each stays what was pushed however
// the buffer grew after it (empty keys included), and the list answers the
// searches the key walks make of it (bounds, reverse walks, merges).
TEST(PostingLists, KeysInOneBufferKeepTheirBytesAndOrder) {
  const auto text = [](ByteView k) { return std::string(k.begin(), k.end()); };
  std::vector<std::string> want;
  PostingKeys keys;
  for (int i = 0; i < 3000; ++i) {
    // Lengths 1..7 in turn after an empty first key, so the ends follow no
    // fixed stride; short keys repeat.
    std::string k;
    if (i != 0) {
      k.push_back(static_cast<char>('a' + i / 1000));
      k.append(std::to_string(100000 + i), 0, static_cast<std::size_t>(i % 7));
    }
    want.push_back(k);
    keys.push_back(posting_walks_bytes_of(k));
  }
  ASSERT_EQ(keys.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(text(keys[i]), want[i]) << i;
  EXPECT_EQ(text(keys.front()), "");
  EXPECT_EQ(text(keys.back()), want.back());
  std::size_t walked = 0;
  for (auto it = std::make_reverse_iterator(keys.end()); it != std::make_reverse_iterator(keys.begin()); ++it)
    EXPECT_EQ(text(*it), want[want.size() - 1 - walked++]);
  EXPECT_EQ(walked, want.size());

  // Ascending keys: the bounds of std:: searches land where they do over strings.
  PostingKeys sorted;
  std::vector<std::string> ordered = want;
  std::sort(ordered.begin(), ordered.end());
  for (const std::string& k : ordered) sorted.push_back(posting_walks_bytes_of(k));
  for (const char* text_probe : {"", "a", "a1000", "b10", "c1", "z"}) {
    const std::string probe = text_probe;
    const ByteBuffer p = posting_walks_bytes_of(probe);
    const auto lower = std::lower_bound(sorted.begin(), sorted.end(), ByteView(p), row_key_bytes_before);
    const auto upper = std::upper_bound(sorted.begin(), sorted.end(), ByteView(p), row_key_bytes_before);
    EXPECT_EQ(lower - sorted.begin(), std::lower_bound(ordered.begin(), ordered.end(), probe) - ordered.begin()) << probe;
    EXPECT_EQ(upper - sorted.begin(), std::upper_bound(ordered.begin(), ordered.end(), probe) - ordered.begin()) << probe;
  }
  // A merge into another list, and equality by bytes and boundaries both.
  PostingKeys odd;
  for (std::size_t i = 1; i < ordered.size(); i += 2) odd.push_back(posting_walks_bytes_of(ordered[i]));
  PostingKeys both;
  std::set_intersection(sorted.begin(), sorted.end(), odd.begin(), odd.end(), std::back_inserter(both),
                        row_key_bytes_before);
  EXPECT_EQ(both.size(), odd.size());
  const auto r = intersect_ascending(sorted, odd, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, both);
  EXPECT_NE((PostingKeys{posting_walks_bytes_of("ab")}), (PostingKeys{posting_walks_bytes_of("a"), posting_walks_bytes_of("b")}));
}

// A list whose length is read once per comparison side; the token is tripped
// at a chosen read.
struct CountedList {
  std::size_t length = 0;
  std::uint64_t* reads = nullptr;
  std::uint64_t trip_at = 0;
  CancelToken* token = nullptr;
  std::size_t size() const {
    if (++*reads == trip_at) token->cancel();
    return length;
  }
};

TEST(PostingLists, ATrippedTokenStopsTheListSortWithin256Comparisons) {
  std::mt19937 rng(5);
  std::uint64_t reads = 0;
  CancelToken token;
  std::vector<CountedList> lists(3000);
  for (CountedList& l : lists) l = CountedList{rng() % 5000, &reads, 0, &token};
  // An untripped run counts the reads; the merges of 1,024 and 2,048 runs
  // come last, so tripping 4,000 reads before the end falls inside them.
  ASSERT_TRUE(sort_posting_lists(lists, &token).ok());
  const std::uint64_t total = reads;
  ASSERT_GT(total, 8000u);
  reads = 0;
  for (CountedList& l : lists) l.trip_at = total - 4000;
  auto r = sort_posting_lists(lists, &token);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "storage error: the operation was cancelled");
  EXPECT_LE(reads - (total - 4000), 2u * 256u);
}

class PhraseWalks : public catalog::testing::CatalogTest {
 protected:
  // Documents of one full-text index: (row key, value), entries written as
  // the index maintenance writes them.
  void write_index(const std::vector<std::pair<ByteBuffer, Value>>& docs, std::uint8_t config) {
    storage::WriteTxn w = begin_write();
    ASSERT_TRUE(w.create_table(kTree).ok());
    ByteBuffer key;
    for (const auto& [row_key, value] : docs) {
      auto entries = sql::maintain_fts_index(value, sql::InvertedKind::Kind::Fts, config, nullptr);
      ASSERT_TRUE(entries.ok());
      for (const auto& e : *entries) {
        sql::inverted_entry_key(e.term, row_key, key);
        ASSERT_TRUE(w.insert(kTree, key, e.payload).ok());
      }
    }
    ASSERT_TRUE(w.commit().ok());
  }
  static ByteBuffer int_key(std::int64_t id) {
    ByteBuffer k;
    sql::encode_key_value(Value::integer(id), k);
    return k;
  }
  static ByteBuffer pair_key(std::int64_t id) {
    ByteBuffer k;
    sql::encode_key_value(Value::integer(id % 2), k);
    std::string name = "k";
    name += std::to_string(id);
    sql::encode_key_value(Value::text(name), k);
    return k;
  }
  static constexpr const char* kTree = "__idx_t_i";
};

TEST_F(PhraseWalks, PhrasesAreDecidedFromPositions) {
  std::string long_text = "umbrella";
  for (int i = 0; i < 16398; ++i) {
    long_text += " x";
    long_text += std::to_string(i % 50);
  }
  long_text += " walrus";
  sql::LexemeMap weighted;  // big:1A cat:2 big:4
  ASSERT_TRUE(sql::add_lexeme_position(weighted, "big", 1, 3).ok());
  ASSERT_TRUE(sql::add_lexeme_position(weighted, "cat", 2, 0).ok());
  ASSERT_TRUE(sql::add_lexeme_position(weighted, "big", 4, 0).ok());
  const std::vector<Value> values = {
      Value::text(long_text),
      Value::tsvector(sql::encode_tsvector(weighted)),
      Value::text("cat dog fish"),
      Value::text("dog dog cat"),
      Value::text("cat x dog fish"),
  };
  struct Case {
    const char* query;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"umbrella <-> x0", {1}},  // found before x0's words past the vector
      {"big <-> cat", {2}},
      {"cat <-> dog", {3}},
      {"cat <2> dog", {5}},
      {"cat <-> dog <-> fish", {3}},
      {"cat <2> dog <-> fish", {5}},
      {"dog <-> dog", {4}},
      {"dog <-> cat", {4}},
      {"fish <-> cat", {}},
  };
  for (bool integer_keys : {true, false}) {
    SetUp();
    std::vector<std::pair<ByteBuffer, Value>> docs;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const auto id = static_cast<std::int64_t>(i + 1);
      docs.emplace_back(integer_keys ? int_key(id) : pair_key(id), values[i]);
    }
    write_index(docs, 0);
    storage::ReadTxn r = db_->begin_read();
    for (const Case& c : cases) {
      const auto tree = query(c.query);
      if (integer_keys) {
        auto ids = phrase_match_ids(r, kTree, *tree, PhrasePositionRule{true});
        ASSERT_TRUE(ids.ok()) << c.query;
        ASSERT_TRUE(ids->has_value()) << c.query;
        EXPECT_EQ(**ids, c.ids) << c.query;
      } else {
        auto keys = phrase_match_keys(r, kTree, *tree, PhrasePositionRule{true});
        ASSERT_TRUE(keys.ok()) << c.query;
        ASSERT_TRUE(keys->has_value()) << c.query;
        // Key order: the even ids (first key part 0), then the odd ones.
        PostingKeys expected;
        for (std::int64_t parity : {0, 1})
          for (std::int64_t id : c.ids)
            if (id % 2 == parity) expected.push_back(pair_key(id));
        EXPECT_EQ(**keys, expected) << c.query;
      }
    }
    // walrus stands only past document 1's 16,383rd word (position 0): the
    // phrase is not found before it and might stand after it, so the walk
    // refuses it as a match over the row's vector does.
    const auto past = query("walrus <-> umbrella");
    const char* refused = "unsupported: tsvector position overflow; phrase queries unreliable";
    if (integer_keys) {
      auto ids = phrase_match_ids(r, kTree, *past, PhrasePositionRule{true});
      ASSERT_FALSE(ids.ok());
      EXPECT_EQ(ids.error().message(), refused);
    } else {
      auto keys = phrase_match_keys(r, kTree, *past, PhrasePositionRule{true});
      ASSERT_FALSE(keys.ok());
      EXPECT_EQ(keys.error().message(), refused);
    }
    // A lexeme without entries ends the walk before any document.
    auto none = phrase_match_ids(r, kTree, *query("cat <-> zebra"), PhrasePositionRule{});
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
  }
}

TEST(PhrasePrograms, WeightsDoNotChangeDistances) {
  const auto tree = query("a <-> b <-> c");
  const std::vector<std::string> lexemes = phrase_leaf_lexemes(*tree);
  ASSERT_EQ(lexemes, (std::vector<std::string>{"a", "b", "c"}));
  const PhraseNode program = build_phrase_program(*tree, lexemes);
  const std::uint16_t A = 3 << 14;
  std::uint64_t steps = 0;
  CancelToken token;
  auto hit = eval_phrase_program(program, {{5 | A}, {6}, {7 | A, 9}}, &token, steps);
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(*hit, (std::vector<std::uint16_t>{7 | A}));
  auto miss = eval_phrase_program(program, {{5}, {6}, {8}}, nullptr, steps);
  ASSERT_TRUE(miss.ok());
  EXPECT_TRUE(miss->empty());
  token.cancel();
  steps = 0;
  auto stopped = eval_phrase_program(program, {{5}, {6}, {7}}, &token, steps);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().is_interrupted());
}

}  // namespace
}  // namespace viduvurar::exec
