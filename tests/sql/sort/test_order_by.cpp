#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sort_test_util.hpp"
#include "sql/sort/column_sorts.hpp"
#include "sql/sort/partial_select.hpp"
#include "sql/sort/row_sorts.hpp"

namespace viduvurar::sort {
namespace {

using sql::ValueTag;
using testing::expect_interrupted;
using testing::TokenMode;

const Value N = Value::null();
Value I(std::int64_t v) { return Value::integer(v); }
Value R(double v) { return Value::real(v); }
Value T(std::string_view s) { return Value::text(s); }

OrderByItem item(bool descending = false, std::optional<bool> nulls_first = std::nullopt) {
  OrderByItem it;
  it.descending = descending;
  it.nulls_first = nulls_first;
  return it;
}

int sign(std::weak_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

TEST(CompareSortRows, OneKeyTable) {
  const Value nan = R(std::numeric_limits<double>::quiet_NaN());
  struct Case {
    Value a, b;
    bool descending;
    std::optional<bool> nulls_first;
    Collation collation;
    int expected;
  };
  const Case cases[] = {
      // NULL placement, never moved by the direction once written.
      {N, I(1), false, std::nullopt, Collation::Binary, -1},
      {N, I(1), true, std::nullopt, Collation::Binary, 1},
      {N, I(1), true, true, Collation::Binary, -1},
      {N, I(1), false, false, Collation::Binary, 1},
      {I(1), N, true, true, Collation::Binary, 1},
      {N, N, true, false, Collation::Binary, 0},
      // Kinds: INTEGER 1 and REAL 1.0 tie; INTEGER before TEXT, TEXT before BLOB, whatever the collation.
      {I(1), R(1.0), false, std::nullopt, Collation::Binary, 0},
      {I(5), T("0"), false, std::nullopt, Collation::NoCase, -1},
      {T("zzz"), Value::blob("a"), false, std::nullopt, Collation::Rtrim, -1},
      {I(5), T("0"), true, std::nullopt, Collation::NoCase, 1},
      // Collations.
      {T("abc"), T("ABC"), false, std::nullopt, Collation::NoCase, 0},
      {T("a"), T("a  "), false, std::nullopt, Collation::Rtrim, 0},
      {T("ABC"), T("abc"), false, std::nullopt, Collation::Binary, -1},
      {T("b"), T("A"), true, std::nullopt, Collation::NoCase, -1},
      {T("_x"), T("Ax"), false, std::nullopt, Collation::NoCase, -1},
      // An ARRAY of texts ignores the collation.
      {Value::array({T("ABC")}), Value::array({T("abc")}), false, std::nullopt, Collation::NoCase, -1},
      // NaN has one place above every number, so the order stays total.
      {nan, I(std::numeric_limits<std::int64_t>::max()), false, std::nullopt, Collation::Binary, 1},
      {nan, R(std::numeric_limits<double>::infinity()), false, std::nullopt, Collation::Binary, 1},
      {nan, nan, false, std::nullopt, Collation::Binary, 0},
      // Exact INTEGER/REAL comparison beyond 2^53.
      {I((std::int64_t{1} << 53) + 1), R(9007199254740992.0), false, std::nullopt, Collation::Binary, 1},
  };
  for (const Case& c : cases) {
    const OrderByItem items[] = {item(c.descending, c.nulls_first)};
    const Collation collations[] = {c.collation};
    const Value a[] = {c.a}, b[] = {c.b};
    EXPECT_EQ(sign(compare_sort_rows(a, b, items, collations)), c.expected)
        << sql::debug_string(c.a) << " vs " << sql::debug_string(c.b) << " desc=" << c.descending;
    EXPECT_EQ(sign(compare_sort_rows(b, a, items, collations)), -c.expected) << "not antisymmetric";
  }
}

// Over a mixed sample (NaN, integers beyond 2^53 beside nearby REALs, texts
// equal only under the collation, NULLs, other kinds) every item setting is a
// strict weak order: irreflexive, and both "less" and "equivalent" transitive.
TEST(CompareSortRows, StrictWeakOrderOverMixedValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Value> sample = {
      N,
      I(1),
      R(1.0),
      R(nan),
      R(-nan),
      I((std::int64_t{1} << 53) + 1),
      R(9007199254740992.0),
      I(std::int64_t{1} << 53),
      R(-0.0),
      R(0.0),
      I(0),
      T("abc"),
      T("ABC"),
      T("abc  "),
      T("b"),
      T(""),
      Value::blob("a"),
      Value::boolean(true),
      Value::array({T("A")}),
      Value::array({I(1)}),
  };
  for (Collation collation : {Collation::Binary, Collation::NoCase, Collation::Rtrim})
    for (bool desc : {false, true})
      for (std::optional<bool> nf :
           {std::optional<bool>{}, std::optional<bool>{true}, std::optional<bool>{false}}) {
        const OrderByItem items[] = {item(desc, nf)};
        const Collation collations[] = {collation};
        auto cmp = [&](const Value& a, const Value& b) {
          const Value x[] = {a}, y[] = {b};
          return sign(compare_sort_rows(x, y, items, collations));
        };
        for (const Value& a : sample) {
          ASSERT_EQ(cmp(a, a), 0);
          for (const Value& b : sample) {
            ASSERT_EQ(cmp(a, b), -cmp(b, a));
            for (const Value& c : sample) {
              if (cmp(a, b) < 0 && cmp(b, c) < 0) {
                ASSERT_LT(cmp(a, c), 0) << "less is not transitive";
              }
              if (cmp(a, b) == 0 && cmp(b, c) == 0) {
                ASSERT_EQ(cmp(a, c), 0) << "equivalence is not transitive";
              }
            }
          }
        }
      }
}

TEST(CompareSortRows, LaterKeysDecideTiesInTheirOwnDirection) {
  // NOCASE tie on key 0, key 1 descending with NULLs last decides.
  const OrderByItem items[] = {item(), item(true)};
  const Collation nocase[] = {Collation::NoCase};  // key 1 has no entry: BINARY
  const Value a[] = {T("abc"), T("B")}, b[] = {T("ABC"), T("a")}, c[] = {T("Abc"), N};
  EXPECT_EQ(sign(compare_sort_rows(b, a, items, nocase)), -1);  // 'a' > 'B' in bytes, DESC: 'a' first
  EXPECT_EQ(sign(compare_sort_rows(a, c, items, nocase)), -1);  // NULL last under DESC
  // Two NULLs on key 0 tie in every placement; key 1 decides.
  for (bool desc : {false, true})
    for (std::optional<bool> nf :
         {std::optional<bool>{}, std::optional<bool>{true}, std::optional<bool>{false}}) {
      const OrderByItem two[] = {item(desc, nf), item()};
      const Value x[] = {N, I(1)}, y[] = {N, I(2)};
      EXPECT_EQ(sign(compare_sort_rows(x, y, two, {})), -1);
    }
  // An empty key list ties everything; key rows longer than the list compare on the first keys only.
  const Value p[] = {I(1), I(9)}, q[] = {I(1), I(0)};
  EXPECT_EQ(sign(compare_sort_rows(p, q, {}, {})), 0);
  const OrderByItem one[] = {item()};
  EXPECT_EQ(sign(compare_sort_rows(p, q, one, {})), 0);
}

// Rows of (id, x) and their ids after ordering.
std::vector<Row> rows_of(std::initializer_list<Value> xs) {
  std::vector<Row> rows;
  std::int64_t id = 1;
  for (const Value& x : xs) rows.push_back({I(id++), x});
  return rows;
}
std::vector<std::int64_t> ordered_ids(const std::vector<Row>& rows) {
  std::vector<std::int64_t> out;
  for (const Row& r : rows) out.push_back(r[0].as_int());
  return out;
}
std::vector<Row> key_rows_of(const std::vector<Row>& rows, std::initializer_list<std::size_t> cols) {
  std::vector<Row> keys;
  for (const Row& r : rows) {
    Row k;
    for (std::size_t c : cols) k.push_back(r[c]);
    keys.push_back(std::move(k));
  }
  return keys;
}

// ORDER BY x over (1,3), (2,NULL), (3,1) by every route: the value form, the
// collated form and the key-row sort, each with and without a token.
TEST(OrderRows, NullPlacementAndDirectionByEveryRoute) {
  struct Case {
    bool descending;
    std::optional<bool> nulls_first;
    std::vector<std::int64_t> ids;  // x = 3, NULL, 1 for ids 1, 2, 3
  };
  const Case cases[] = {
      {false, std::nullopt, {2, 3, 1}},
      {true, std::nullopt, {1, 3, 2}},
      {false, false, {3, 1, 2}},
      {true, true, {2, 1, 3}},
  };
  for (const Case& c : cases) {
    const OrderByItem items[] = {item(c.descending, c.nulls_first)};
    for (bool with : {false, true}) {
      TokenMode mode(with);
      for (std::optional<Collation> form :
           {std::optional<Collation>{}, std::optional<Collation>{Collation::NoCase}}) {
        auto rows = rows_of({I(3), N, I(1)});
        ASSERT_TRUE(
            order_rows_by_column(rows, single_column_key(items[0], 1, Collation::Binary, form), 3, mode.get())
                .ok());
        EXPECT_EQ(ordered_ids(rows), c.ids) << mode.name() << (form ? " collated" : " value");
      }
      auto rows = rows_of({I(3), N, I(1)});
      const auto keys = key_rows_of(rows, {1});
      ASSERT_TRUE(sort_rows_by_keys(rows, keys, items, {}, mode.get()).ok());
      EXPECT_EQ(ordered_ids(rows), c.ids) << mode.name() << " key rows";
    }
  }
}

// One column of INTEGERs and NULLs (the dense-number comparison) against the
// key-row sort, which compares the values themselves: the same ids for
// duplicates (input order kept), the int64 extremes, NULL placement under
// either direction and every LIMIT; a column holding a REAL or a TEXT among
// the integers is compared by value and orders as the key rows do too.
TEST(OrderRows, IntegerColumnMatchesKeyRows) {
  constexpr std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  std::vector<Value> many;
  for (std::int64_t i = 0; i < 3000; ++i) many.push_back(i % 11 == 0 ? N : I((i * 7919) % 97 - 48));
  const std::vector<std::vector<Value>> columns = {
      {I(2), I(-1), N, I(2), I(hi), I(lo), I(0), N, I(-1), I(lo)},
      many,
      {I(3), R(2.5), I(2), N, I(3)},
      {I(3), T("a"), I(-7), N, I(3), R(-7.0)},
  };
  for (const std::vector<Value>& xs : columns) {
    for (const OrderByItem& it : {item(), item(true), item(false, false), item(true, true)}) {
      const OrderByItem items[] = {it};
      for (bool with : {false, true}) {
        TokenMode mode(with);
        for (std::uint64_t keep : {std::uint64_t{1}, std::uint64_t{4}, std::uint64_t{xs.size()}}) {
          std::vector<Row> expected, got;
          std::int64_t id = 1;
          for (const Value& x : xs) expected.push_back({I(id++), x});
          got = expected;
          const auto keys = key_rows_of(expected, {1});
          if (keep == xs.size())
            ASSERT_TRUE(sort_rows_by_keys(expected, keys, items, {}, mode.get()).ok());
          else
            ASSERT_TRUE(partial_sort_rows(expected, keys, items, {}, keep, mode.get()).ok());
          ASSERT_TRUE(
              order_rows_by_column(got, single_column_key(it, 1, Collation::Binary, std::nullopt), keep, mode.get())
                  .ok());
          EXPECT_EQ(ordered_ids(got), ordered_ids(expected))
              << xs.size() << " values, desc=" << it.descending << " keep=" << keep << " " << mode.name();
        }
      }
    }
  }
}

// Inputs already in order, or nearly so: the rows come out as a full sort
// puts them (ties in input order), whether a row is out of place at the
// front, the back or nowhere.
TEST(OrderRows, InputsThatAreNearlyInOrder) {
  struct Case {
    std::vector<std::int64_t> keys;  // the key of ids 1, 2, ...
    bool descending;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, false, {1, 2, 3, 4}},
      {{1, 1, 2, 2}, false, {1, 2, 3, 4}},
      {{1, 2, 3, 0}, false, {4, 1, 2, 3}},
      {{5, 1, 2, 3}, false, {2, 3, 4, 1}},
      {{1, 3, 2, 4}, false, {1, 3, 2, 4}},
      {{1, 2, 3, 4}, true, {4, 3, 2, 1}},
      {{2, 2, 1, 1}, true, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    const OrderByItem items[] = {item(c.descending)};
    for (bool with : {false, true}) {
      TokenMode mode(with);
      std::vector<Row> rows;
      for (std::size_t i = 0; i < c.keys.size(); ++i) rows.push_back({I(static_cast<std::int64_t>(i) + 1), I(c.keys[i])});
      const auto keys = key_rows_of(rows, {1});
      ASSERT_TRUE(sort_rows_by_keys(rows, keys, items, {}, mode.get()).ok());
      EXPECT_EQ(ordered_ids(rows), c.ids) << mode.name() << " first key " << c.keys[0];
    }
  }
}

TEST(OrderRows, CollationsOfOneColumn) {
  struct Case {
    Collation declared;
    std::optional<Collation> written;
    bool descending;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      // 'Apple', 'apple', 'APPLE', 'Banana': NOCASE ties keep input order.
      {Collation::NoCase, std::nullopt, false, {1, 2, 3, 4}},
      {Collation::NoCase, Collation::Binary, false, {3, 1, 4, 2}},
      {Collation::Binary, std::nullopt, false, {3, 1, 4, 2}},
      {Collation::NoCase, std::nullopt, true, {4, 1, 2, 3}},
      {Collation::Binary, Collation::NoCase, false, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    const OrderByItem it = item(c.descending);
    for (bool with : {false, true}) {
      TokenMode mode(with);
      auto rows = rows_of({T("Apple"), T("apple"), T("APPLE"), T("Banana")});
      ASSERT_TRUE(
          order_rows_by_column(rows, single_column_key(it, 1, c.declared, c.written), 4, mode.get()).ok());
      EXPECT_EQ(ordered_ids(rows), c.ids) << mode.name();
    }
  }
}

TEST(OrderRows, CollatedKeysAgainstOtherKindsAndTrimming) {
  struct Case {
    Collation collation;
    bool descending;
    std::vector<Value> xs;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {Collation::NoCase, false, {I(10), T("b"), N, T("A")}, {3, 1, 4, 2}},
      {Collation::NoCase, true, {I(10), T("b"), N, T("A")}, {2, 4, 1, 3}},
      // RTRIM: trailing spaces only; a text of spaces equals the empty text.
      {Collation::Rtrim, false, {T("abc\t"), T("abc   "), T("   "), T("abc"), T("")}, {3, 5, 2, 4, 1}},
      // NOCASE folds ASCII only: 'É' (C3 89) before 'é' (C3 A9).
      {Collation::NoCase, false, {T("é"), T("É")}, {2, 1}},
  };
  for (const Case& c : cases) {
    for (bool with : {false, true}) {
      TokenMode mode(with);
      std::vector<Row> rows;
      std::int64_t id = 1;
      for (const Value& x : c.xs) rows.push_back({I(id++), x});
      ASSERT_TRUE(order_rows_by_column(rows,
                                       single_column_key(item(c.descending), 1, c.collation, std::nullopt),
                                       rows.size(), mode.get())
                      .ok());
      EXPECT_EQ(ordered_ids(rows), c.ids) << mode.name();
    }
  }
}

std::vector<std::int64_t> xs(const std::vector<Row>& rows) {
  std::vector<std::int64_t> out;
  for (const Row& r : rows) out.push_back(r[1].as_int());
  return out;
}

// x = 5, 1, 4, 2, 3, 2 under LIMIT/OFFSET, by the value form and by key rows.
TEST(OrderRowsLimited, KeepsTheFirstRowsInOrder) {
  struct Case {
    std::optional<std::int64_t> limit;
    std::int64_t offset;
    std::vector<std::int64_t> after_offset;
  };
  const Case cases[] = {
      {3, 0, {1, 2, 2}}, {3, 1, {2, 2, 3}},
      {1, 0, {1}},       {std::numeric_limits<std::int64_t>::max(), 1, {2, 2, 3, 4, 5}},
      {0, 0, {}},
  };
  const OrderByItem items[] = {item()};
  for (const Case& c : cases) {
    const std::uint64_t keep = keep_count(c.limit, c.offset);
    for (bool with : {false, true}) {
      TokenMode mode(with);
      for (int route = 0; route < 2; ++route) {
        auto rows = rows_of({I(5), I(1), I(4), I(2), I(3), I(2)});
        if (route == 0) {
          ASSERT_TRUE(order_rows_by_column(rows,
                                           single_column_key(items[0], 1, Collation::Binary, std::nullopt),
                                           keep, mode.get())
                          .ok());
        } else {
          const auto keys = key_rows_of(rows, {1});
          ASSERT_TRUE(partial_sort_rows(rows, keys, items, {}, keep, mode.get()).ok());
        }
        std::vector<std::int64_t> got = xs(rows);
        got.erase(got.begin(), got.begin() + std::min<std::ptrdiff_t>(c.offset, std::ssize(got)));
        EXPECT_EQ(got, c.after_offset) << mode.name() << " route " << route;
      }
    }
  }
}

TEST(OrderRowsLimited, TwoKeysAndNullsUnderDescending) {
  // ORDER BY a DESC, b LIMIT 2 over (1,2), (1,1), (NULL,0): NULL last under DESC.
  const OrderByItem items[] = {item(true), item()};
  for (bool with : {false, true}) {
    TokenMode mode(with);
    std::vector<Row> rows = {{I(1), I(2)}, {I(1), I(1)}, {N, I(0)}};
    const auto keys = key_rows_of(rows, {0, 1});
    ASSERT_TRUE(partial_sort_rows(rows, keys, items, {}, 2, mode.get()).ok());
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][1].as_int(), 1);
    EXPECT_EQ(rows[1][1].as_int(), 2);
  }
}

// Large inputs: partial selection gives the values of the full sort's prefix,
// the full sort is stable, with and without a token.
TEST(OrderRowsLimited, LargeInputsMatchTheFullSort) {
  constexpr std::int64_t n = 5000;
  const OrderByItem items[] = {item()};
  std::vector<Row> base;
  for (std::int64_t i = 0; i < n; ++i) base.push_back({I(i), I((i * 7919) % 101)});
  std::vector<Row> full = base;
  std::stable_sort(full.begin(), full.end(),
                   [](const Row& a, const Row& b) { return a[1].as_int() < b[1].as_int(); });
  for (bool with : {false, true}) {
    TokenMode mode(with);
    for (std::uint64_t keep : {std::uint64_t{10}, std::uint64_t{2000}, std::uint64_t{n}}) {
      auto rows = base;
      const auto keys = key_rows_of(rows, {1});
      if (keep == static_cast<std::uint64_t>(n))
        ASSERT_TRUE(sort_rows_by_keys(rows, keys, items, {}, mode.get()).ok());
      else
        ASSERT_TRUE(partial_sort_rows(rows, keys, items, {}, keep, mode.get()).ok());
      ASSERT_EQ(rows.size(), keep);
      for (std::size_t i = 0; i < keep; ++i) {
        ASSERT_EQ(rows[i][1].as_int(), full[i][1].as_int()) << i << " " << mode.name();
        if (keep == static_cast<std::uint64_t>(n)) {
          ASSERT_EQ(rows[i][0].as_int(), full[i][0].as_int()) << "unstable";
        }
      }
    }
  }
}

TEST(OrderRows, TrippedTokenLeavesRowsAsTheyWere) {
  const OrderByItem items[] = {item()};
  std::vector<Row> base;
  for (std::int64_t i = 0; i < 5000; ++i) base.push_back({I(i), T(std::to_string((i * 31) % 977))});
  CancelToken token;
  token.cancel();
  for (int route = 0; route < 4; ++route) {
    auto rows = base;
    const auto keys = key_rows_of(rows, {1});
    switch (route) {
      case 0: expect_interrupted(sort_rows_by_keys(rows, keys, items, {}, &token)); break;
      case 1: expect_interrupted(partial_sort_rows(rows, keys, items, {}, 10, &token)); break;
      case 2:
        expect_interrupted(order_rows_by_column(
            rows, single_column_key(items[0], 1, Collation::Binary, std::nullopt), 10, &token));
        break;
      default:
        expect_interrupted(order_rows_by_column(
            rows, single_column_key(items[0], 1, Collation::NoCase, std::nullopt), rows.size(), &token));
    }
    ASSERT_EQ(rows.size(), base.size());
    for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_TRUE(rows[i][0].identical(base[i][0])) << route;
  }
}

TEST(OrderRows, NoRowsSucceedAndOneRowFailsUnderATrippedToken) {
  const OrderByItem items[] = {item()};
  CancelToken token;
  token.cancel();
  for (std::size_t n : {0, 1}) {
    std::vector<Row> rows(n, Row{I(1), I(2)});
    const auto keys = key_rows_of(rows, {1});
    const auto key = single_column_key(items[0], 1, Collation::Binary, std::nullopt);
    if (n == 0) {
      EXPECT_TRUE(sort_rows_by_keys(rows, keys, items, {}, &token).ok());
      EXPECT_TRUE(order_rows_by_column(rows, key, 5, &token).ok());
    } else {
      expect_interrupted(sort_rows_by_keys(rows, keys, items, {}, &token));
      expect_interrupted(order_rows_by_column(rows, key, 5, &token));
      expect_interrupted(partial_sort_rows(rows, keys, items, {}, 1, &token));
      EXPECT_EQ(rows.size(), 1u);
    }
  }
}

// SELECT a AS x, b ... ORDER BY x, b + 1: item 0 comes from the projected
// rows, item 1 was evaluated before projection and stays.
TEST(OrderRows, KeyRowsCompletedFromProjectedRows) {
  std::vector<Row> keys = {{N, I(11)}, {N, I(3)}, {N, I(7)}};
  const std::vector<Row> projected = {{I(2), I(10)}, {I(1), I(2)}, {I(2)}};
  const std::optional<std::size_t> columns[] = {0, std::nullopt};
  ASSERT_TRUE(fill_output_order_keys(keys, projected, columns, nullptr).ok());
  EXPECT_TRUE(keys[0][0].identical(I(2)));
  EXPECT_TRUE(keys[0][1].identical(I(11)));
  const std::optional<std::size_t> second[] = {1, std::nullopt};
  ASSERT_TRUE(fill_output_order_keys(keys, projected, second, nullptr).ok());
  EXPECT_TRUE(keys[2][0].is_null()) << "a projected row without the column gives NULL";

  keys = {{N, I(11)}, {N, I(3)}, {N, I(7)}};
  ASSERT_TRUE(fill_output_order_keys(keys, projected, columns, nullptr).ok());
  std::vector<Row> rows = projected;
  const OrderByItem items[] = {item(), item()};
  ASSERT_TRUE(sort_rows_by_keys(rows, keys, items, {}, nullptr).ok());
  EXPECT_EQ(rows[0][0].as_int(), 1);
  EXPECT_EQ(rows[1].size(), 1u);  // x = 2, b + 1 = 7
  EXPECT_EQ(rows[2][1].as_int(), 10);

  CancelToken token;
  token.cancel();
  expect_interrupted(fill_output_order_keys(keys, projected, columns, &token));
}

TEST(OrderRows, OrdinalsOutOfRange) {
  OrderByItem third = item();
  third.output_ordinal = 2;
  const OrderByItem items[] = {item(), third};
  auto r = check_output_ordinals(items, 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid value: ORDER BY position 3 out of range");
  EXPECT_TRUE(check_output_ordinals(items, 3).ok());
}

}  // namespace
}  // namespace viduvurar::sort
