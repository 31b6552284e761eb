// Backward walks (Cursor::seek_last / seek_for_prev / prev, for_each_back)
// checked against the forward walk of the same tree reversed: trees of one,
// two and three levels, leaves emptied and thinned by deletes, bounds before
// the first key, after the last, on a key and between keys, in read snapshots
// and in a write transaction that sees its own uncommitted changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "storage/support/engine.hpp"

namespace viduvurar::testing_support {
namespace {

// A key between key_of(i) and key_of(i + 1).
std::string key_after(std::uint64_t i) { return key_of(i) + "+"; }

template <class Txn>
std::vector<std::string> forward_keys(Txn& t) {
  std::vector<std::string> keys;
  auto done = t.for_each_from("t", ByteView(), [&](ByteView k, ByteView) {
    keys.emplace_back(as_text(k));
    return ScanStep::Continue;
  });
  EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().message());
  return keys;
}

template <class Txn>
std::vector<std::string> backward_keys(Txn& t, const BackwardStart& start,
                                       std::size_t stop_after = ~std::size_t{0}) {
  std::vector<std::string> keys;
  auto done = t.for_each_back("t", start, [&](ByteView k, ByteView v) {
    EXPECT_FALSE(v.empty());
    keys.emplace_back(as_text(k));
    return keys.size() >= stop_after ? ScanStep::Stop : ScanStep::Continue;
  });
  EXPECT_TRUE(done.ok()) << (done.ok() ? "" : done.error().message());
  return keys;
}

// The forward keys at or below `bound` (below it unless `inclusive`), last first.
std::vector<std::string> expected_back(const std::vector<std::string>& forward, const std::string* bound,
                                       bool inclusive) {
  std::vector<std::string> out;
  for (const std::string& k : forward) {
    if (bound) {
      const int c = compare_keys(bytes_of(k), bytes_of(*bound));
      if (c > 0 || (c == 0 && !inclusive)) continue;
    }
    out.push_back(k);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Every start against the reversed forward walk: the end, and both bound
// kinds on each of `probes` (keys present, absent, outside the range).
template <class Txn>
void check_backward(Txn& t, const std::vector<std::string>& probes) {
  const std::vector<std::string> forward = forward_keys(t);
  EXPECT_EQ(backward_keys(t, BackwardStart::at_end()), expected_back(forward, nullptr, true));
  for (const std::string& p : probes) {
    EXPECT_EQ(backward_keys(t, BackwardStart::at_most(bytes_of(p))), expected_back(forward, &p, true))
        << "at most " << p.size();
    EXPECT_EQ(backward_keys(t, BackwardStart::below(bytes_of(p))), expected_back(forward, &p, false))
        << "below " << p.size();
  }
  // A visitor that stops ends the walk where it says.
  const std::vector<std::string> all = expected_back(forward, nullptr, true);
  const std::size_t part = std::min<std::size_t>(all.size(), 3);
  EXPECT_EQ(backward_keys(t, BackwardStart::at_end(), part),
            std::vector<std::string>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(part)));
}

std::vector<std::string> probes_for(std::uint64_t n) {
  std::vector<std::string> p = {"", "a", "key:", "z", key_of(0), key_of(n), key_after(n)};
  for (std::uint64_t i = 0; i < n; i += std::max<std::uint64_t>(1, n / 37)) {
    p.push_back(key_of(i));
    p.push_back(key_after(i));
  }
  p.push_back(key_of(n - 1));
  p.push_back(key_after(n - 1));
  return p;
}

std::size_t tree_depth(ReadTxn& r) {
  ShapeCheck shape(r);
  shape.walk(take(r.open_table("t")).root, std::nullopt, std::nullopt, 1, true);
  EXPECT_EQ(shape.fault, "");
  return shape.max_depth;
}

struct Shape {
  std::uint64_t keys;
  std::size_t value_len;
  std::size_t depth;
};

TEST(BackwardScan, MatchesTheForwardWalkReversed) {
  // One leaf, two levels, three levels.
  for (const Shape s : {Shape{5, 100, 1}, Shape{300, 100, 2}, Shape{20000, 600, 3}}) {
    SCOPED_TRACE(s.keys);
    TestDb db = TestDb::memory();
    {
      WriteTxn w = take(db.m().begin_write());
      ASSERT_OK(w.create_table("t"));
      for (std::uint64_t i = 0; i < s.keys; ++i)
        ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i, s.value_len))));
      ASSERT_OK(w.commit());
    }
    const std::vector<std::string> probes = probes_for(s.keys);
    {
      ReadTxn r = db.m().begin_read();
      EXPECT_EQ(tree_depth(r), s.depth);
      check_backward(r, probes);
    }
    // Deletes: a run that empties whole leaves, every third key elsewhere
    // (thin leaves), and the first and last keys.
    {
      WriteTxn w = take(db.m().begin_write());
      const std::uint64_t run_from = s.keys / 4, run_to = s.keys / 2;
      for (std::uint64_t i = 0; i < s.keys; ++i) {
        const bool in_run = i >= run_from && i < run_to;
        if (in_run || i % 3 == 1 || i == 0 || i + 1 == s.keys)
          ASSERT_OK(w.delete_key("t", bytes_of(key_of(i))));
      }
      ASSERT_OK(w.commit());
    }
    {
      ReadTxn r = db.m().begin_read();
      check_backward(r, probes);
    }
    // A write transaction sees its own inserts and deletes, not yet committed.
    {
      WriteTxn w = take(db.m().begin_write());
      for (std::uint64_t i = 1; i < s.keys; i += 7)
        ASSERT_OK(w.insert("t", bytes_of(key_after(i)), bytes_of("new")));
      for (std::uint64_t i = 2; i < s.keys; i += 5) ASSERT_OK(w.delete_key("t", bytes_of(key_of(i))));
      check_backward(w, probes);
    }
  }
}

TEST(BackwardScan, EmptyTableAndTableEmptiedByDeletes) {
  TestDb db = TestDb::memory();
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    ASSERT_OK(w.commit());
  }
  {
    ReadTxn r = db.m().begin_read();
    EXPECT_TRUE(backward_keys(r, BackwardStart::at_end()).empty());
    EXPECT_TRUE(backward_keys(r, BackwardStart::at_most(bytes_of("k"))).empty());
  }
  WriteTxn w = take(db.m().begin_write());
  for (std::uint64_t i = 0; i < 2000; ++i)
    ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i))));
  for (std::uint64_t i = 0; i < 2000; ++i) ASSERT_OK(w.delete_key("t", bytes_of(key_of(i))));
  EXPECT_TRUE(backward_keys(w, BackwardStart::at_end()).empty());
  EXPECT_TRUE(backward_keys(w, BackwardStart::below(bytes_of(key_of(1000)))).empty());
  ASSERT_OK(w.insert("t", bytes_of(key_of(7)), bytes_of("v")));
  EXPECT_EQ(backward_keys(w, BackwardStart::at_end()), std::vector<std::string>{key_of(7)});
  const std::vector<std::string> seven = {key_of(7)};
  EXPECT_EQ(backward_keys(w, BackwardStart::at_most(bytes_of(key_of(7)))), seven);
  EXPECT_TRUE(backward_keys(w, BackwardStart::below(bytes_of(key_of(7)))).empty());
}

// Values kept in overflow chains are read whole on the way back.
TEST(BackwardScan, ReadsOverflowValues) {
  TestDb db = TestDb::memory();
  {
    WriteTxn w = take(db.m().begin_write());
    ASSERT_OK(w.create_table("t"));
    for (std::uint64_t i = 0; i < 40; ++i)
      ASSERT_OK(w.insert("t", bytes_of(key_of(i)), bytes_of(value_of(i, i % 2 ? 9000 : 20))));
    ASSERT_OK(w.commit());
  }
  ReadTxn r = db.m().begin_read();
  std::uint64_t i = 30;
  auto done = r.for_each_back("t", BackwardStart::at_most(bytes_of(key_of(30))), [&](ByteView k, ByteView v) {
    EXPECT_EQ(as_text(k), key_of(i));
    EXPECT_EQ(as_text(v), value_of(i, i % 2 ? 9000 : 20));
    return i-- == 0 ? ScanStep::Stop : ScanStep::Continue;
  });
  ASSERT_OK(done);
  EXPECT_EQ(i, ~std::uint64_t{0});
}

}  // namespace
}  // namespace viduvurar::testing_support
