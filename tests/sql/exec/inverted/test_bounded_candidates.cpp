// Term heads read in steps and the inverted scan's candidates under a
// bound, over real index and table trees: what they hand over is always the
// exact candidates, and a bound refuses answers that are (or are judged to
// be) larger than it.
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "sql/encoding/inverted_entries.hpp"
#include "sql/encoding/key.hpp"
#include "sql/exec/scan/inverted_scan.hpp"
#include "../../catalog/catalog_fixture.hpp"

namespace viduvurar::exec {
namespace {

using sql::Value;

ByteBuffer bytes_of(std::string_view s) { return ByteBuffer(s.begin(), s.end()); }

ByteBuffer int_key(std::int64_t id) {
  ByteBuffer k;
  sql::encode_key_value(Value::integer(id), k);
  return k;
}

class BoundedCandidates : public catalog::testing::CatalogTest {
 protected:
  // A table of rows 1..rows (empty records) and an index whose term `name`
  // holds the ids `holds` picks; terms "a" and "z" around them hold every
  // row, so no term's walk ends at the end of the tree.
  void write(std::int64_t rows, const std::vector<std::pair<std::string, std::function<bool(std::int64_t)>>>& terms) {
    storage::WriteTxn w = begin_write();
    ASSERT_TRUE(w.create_table(kTable).ok());
    ASSERT_TRUE(w.create_table(kTree).ok());
    ByteBuffer key;
    const ByteBuffer empty;
    for (std::int64_t id = 1; id <= rows; ++id) {
      ASSERT_TRUE(w.insert(kTable, int_key(id), empty).ok());
      for (const auto& [term, holds] : terms) {
        if (!holds(id)) continue;
        sql::inverted_entry_key(bytes_of(term), int_key(id), key);
        ASSERT_TRUE(w.insert(kTree, key, empty).ok());
      }
      for (const char* edge : {"a", "z"}) {
        sql::inverted_entry_key(bytes_of(edge), int_key(id), key);
        ASSERT_TRUE(w.insert(kTree, key, empty).ok());
      }
    }
    ASSERT_TRUE(w.commit().ok());
  }
  static plan::InvertedScan scan_of(std::initializer_list<const char*> terms) {
    plan::InvertedScan s;
    s.tree_name = kTree;
    for (const char* t : terms) s.lookup_keys.push_back(bytes_of(t));
    s.needs_recheck = true;
    return s;
  }
  static constexpr const char* kTable = "t";
  static constexpr const char* kTree = "__idx_t_i";
};

TEST_F(BoundedCandidates, HeadsReadInStepsAreTheTermsFirstKeys) {
  write(600, {{"m0", [](std::int64_t) { return false; }},
              {"m1", [](std::int64_t id) { return id == 7; }},
              {"m5", [](std::int64_t id) { return id % 100 == 0; }},
              {"m300", [](std::int64_t id) { return id % 2 == 0; }}});
  storage::ReadTxn r = db_->begin_read();
  constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  for (const char* term : {"m0", "m1", "m5", "m300"}) {
    auto whole = collect_term_keys(r, kTree, bytes_of(term), TermRows::AnyEntry);
    ASSERT_TRUE(whole.ok());
    for (const std::vector<std::size_t>& steps : std::vector<std::vector<std::size_t>>{
             {1, 2, 5, 299, 300, 301, kAll}, {0, 5, 5, 6}, {300}, {kAll}, {4, 3}}) {
      TermHead head;
      // The model: a head is read on only while incomplete and shorter than
      // asked, then holds min(term, most) keys, complete when that is all.
      std::size_t size = 0;
      bool complete = false;
      for (std::size_t most : steps) {
        ASSERT_TRUE(extend_term_head(r, kTree, bytes_of(term), TermRows::AnyEntry, most, head).ok());
        if (!complete && size < most) {
          size = std::min(whole->size(), most);
          complete = whole->size() <= most;
        }
        ASSERT_EQ(head.keys.size(), size) << term << " after " << most;
        EXPECT_TRUE(std::equal(head.keys.begin(), head.keys.end(), whole->begin(),
                               [](ByteView x, ByteView y) { return std::ranges::equal(x, y); }))
            << term;
        EXPECT_EQ(head.complete, complete) << term << " after " << most;
      }
    }
  }
}

TEST_F(BoundedCandidates, ABoundGivesTheExactCandidatesOrNone) {
  // 20,000 rows; the bound a twentieth of them.
  constexpr std::int64_t kRows = 20000;
  constexpr std::size_t kMost = 1000;
  write(kRows, {{"third", [](std::int64_t id) { return id % 3 == 0; }},
                {"fifth", [](std::int64_t id) { return id % 5 == 0; }},
                {"seventh", [](std::int64_t id) { return id % 7 == 0; }},
                {"few", [](std::int64_t id) { return id % 400 == 0; }},
                {"upper", [](std::int64_t id) { return id > kRows - 1500; }},
                {"lower_odd", [](std::int64_t id) { return id < 3000 && id % 2 == 1; }},
                {"upper_even", [](std::int64_t id) { return id > 4000 && id % 2 == 0; }},
                {"skew", [](std::int64_t id) { return id % 3 == 0 || id > kRows - 3000; }}});
  storage::ReadTxn r = db_->begin_read();
  struct Case {
    std::initializer_list<const char*> terms;
    bool given;  // whether the bound hands the candidates over
  } cases[] = {
      {{"few"}, true},                    // one term within the bound
      {{"fifth"}, false},                 // one term past it: read up to the bound only
      {{"third", "few"}, true},           // a short term's keys looked up in the other
      {{"third", "fifth"}, false},        // 1,333 candidates: judged from the heads
      {{"fifth", "seventh"}, true},       // 571 candidates
      {{"lower_odd", "upper_even"}, true},  // long terms without a common key
      {{"third", "upper"}, true},         // 500 candidates, all past the heads' stretch
      {{"seventh", "skew"}, false},       // judged small, then 1,238 found whole
      {{"third", "missing"}, true},       // a term without entries: none match
  };
  for (const Case& c : cases) {
    const plan::InvertedScan scan = scan_of(c.terms);
    auto whole = inverted_scan_candidates(r, scan);
    ASSERT_TRUE(whole.ok());
    auto bounded = inverted_scan_candidates_up_to(r, scan, kTable, kMost);
    ASSERT_TRUE(bounded.ok());
    EXPECT_EQ(bounded->has_value(), c.given) << *c.terms.begin() << " (" << whole->size() << " candidates)";
    if (bounded->has_value()) EXPECT_EQ(**bounded, *whole) << *c.terms.begin();
    else EXPECT_GT(whole->size(), 0u);
  }
}

}  // namespace
}  // namespace viduvurar::exec
