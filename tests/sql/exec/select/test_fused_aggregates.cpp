// The running states of the fused aggregate scans against the general
// aggregate arithmetic over the same values: folded as Values (a decoded
// row), folded in place from stored records, and folded in two halves whose
// states are merged (the parallel scan's chunks).
#include <gtest/gtest.h>

#include <cstring>

#include "../exec_test_util.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/exec/aggregate/aggregate_values.hpp"
#include "sql/exec/select/fused_aggregates.hpp"

namespace viduvurar::exec {
namespace {

using namespace test;

// The reference result: each kind is computed over the whole vector at once. COUNT(*) is the
// number of values, NULLs included, and the collation matters to MIN and MAX alone.
AggResult general(AggregateKind kind, const std::vector<Value>& values, sql::Collation collation) {
  switch (kind) {
    case AggregateKind::CountStar:
      return Value::integer(static_cast<std::int64_t>(values.size()));
    case AggregateKind::Count:
      return aggregate_count(values, nullptr);
    case AggregateKind::Sum:
      return aggregate_sum(values, nullptr);
    case AggregateKind::Avg:
      return aggregate_avg(values, nullptr);
    case AggregateKind::Min:
    case AggregateKind::Max:
      return aggregate_min_max(values, kind == AggregateKind::Min, collation, nullptr);
  }
  return Value::null();
}

// Feeds the values one at a time into a single state. The first value that is refused ends the
// fold with its error, so finishing happens only after all values were accepted.
AggResult folded_values(AggregateKind kind, const std::vector<Value>& values, sql::Collation collation) {
  const AggregateSpec spec{kind, collation, 1};
  std::vector<AggregateState> st = init_aggregate_states(std::span(&spec, 1));
  for (const Value& v : values) VIDU_TRY(aggregate_state_update_value(st[0], v));
  return aggregate_state_finish(st[0]);
}

// One stored record per value (a second record column past the first
// stores nothing: records that predate the column read its default).
AggResult folded_records(AggregateKind kind, const std::vector<Value>& values, sql::Collation collation,
                         std::optional<Value> missing_default = std::nullopt) {
  // COUNT(*) takes no argument, so its source is None. Otherwise the source is record column 0, or
  // column 1 when a default is given; since each record stores one value, column 1 is missing from
  // it and the default is folded instead.
  const AggregateSpec spec{kind, collation, 1};
  std::vector<AggregateState> st = init_aggregate_states(std::span(&spec, 1));
  const ArgumentSource src{kind == AggregateKind::CountStar ? ArgumentSource::Kind::None : ArgumentSource::Kind::Record,
                           missing_default ? 1u : 0u};
  const std::optional<Value> defaults[] = {missing_default};
  const StoredRowArguments args{std::span(&src, 1), defaults, 1};
  // The same key serves for every record: no source here is of kind Key, so the key does not
  // affect the result.
  const std::uint8_t key[] = {4, 0x80, 0, 0, 0, 0, 0, 0, 1};
  for (const Value& v : values) {
    // A fresh buffer per value, so that each record holds exactly one row.
    sql::ByteBuffer record;
    const Value row[] = {v};
    sql::encode_row_record(row, record);
    VIDU_TRY(update_group_aggregates(args, ByteView(key), ByteView(record), st));
  }
  return aggregate_state_finish(st[0]);
}

// The first half gets size / 2 values, rounded down: three values split into one and two, and an
// empty input merges two untouched states.
AggResult merged_halves(AggregateKind kind, const std::vector<Value>& values, sql::Collation collation) {
  const AggregateSpec spec{kind, collation, 1};
  std::vector<AggregateState> first = init_aggregate_states(std::span(&spec, 1));
  std::vector<AggregateState> second = init_aggregate_states(std::span(&spec, 1));
  for (std::size_t i = 0; i < values.size(); ++i)
    VIDU_TRY(aggregate_state_update_value(i < values.size() / 2 ? first[0] : second[0], values[i]));
  // The later half is merged into the earlier one, keeping scan order. The second state is moved
  // from and must not be used afterwards.
  merge_aggregate_state(first[0], std::move(second[0]));
  return aggregate_state_finish(first[0]);
}

// No expected results are listed, because the tests compare one way of computing with another; a
// new case is just a new row. The inputs cover no rows, only NULLs, sums that pass kMax and come
// back (kMax, 1, -2) or stay beyond it (kMax, 1), text differing only in case for the two
// collations, and integers mixed with intervals in either order.
const std::vector<std::vector<Value>> kInputs = {
    {},
    {N(), N()},
    {I(1), N(), I(3)},
    {I(1), R(2.5)},
    {I(kMax), I(1), I(-2)},
    {I(kMax), I(1)},
    {I(kMin), I(-1), I(5)},
    {I(kMax), I(kMax), R(0.0)},
    {I(1), T("x")},
    {T("b"), T("B"), T("a"), T("A")},
    {N(), I(1), IV(0, 1, 0)},
    {N(), IV(0, 1, 0), I(1)},
    {IV(1, 0, 0), N(), IV(2, 0, 0)},
    {IV(0, 1, 0), IV(0, 2, 0)},
    {IV(2147483647, 0, 0), IV(1, 0, 0)},
    {B(true), B(false)},
    {R(2.0), I(2), R(1.5), I(3)},
};

// The three tests that loop over kinds take them from here, so a kind left out of this list is not
// covered by them.
const AggregateKind kKinds[] = {AggregateKind::CountStar, AggregateKind::Count, AggregateKind::Sum,
                                AggregateKind::Avg,       AggregateKind::Min,   AggregateKind::Max};

TEST(FusedAggregates, DecodedValuesFoldLikeTheGeneralAggregates) {
  for (const sql::Collation collation : {sql::Collation::Binary, sql::Collation::NoCase})
    for (const AggregateKind kind : kKinds)
      for (const auto& values : kInputs) {
        // The case number is the distance of values from the start of kInputs, so the loop
        // variable has to stay a reference; a copy would have an unrelated address.
        SCOPED_TRACE(::testing::Message() << "kind " << int(kind) << ", case " << (&values - kInputs.data()));
        // Errors are rendered as text too, so both sides must fail with the same message, not
        // merely both fail.
        EXPECT_EQ(outcome(folded_values(kind, values, collation)), outcome(general(kind, values, collation)));
      }
}

TEST(FusedAggregates, StoredRecordsFoldLikeTheGeneralAggregatesButNameNoType) {
  for (const sql::Collation collation : {sql::Collation::Binary, sql::Collation::NoCase})
    for (const AggregateKind kind : kKinds)
      for (const auto& values : kInputs) {
        SCOPED_TRACE(::testing::Message() << "kind " << int(kind) << ", case " << (&values - kInputs.data()));
        // Folding from a stored record reports a wrong type only as non-numeric. The expected text
        // is adjusted to that: for the sum of 1 and 'x', "got TEXT" becomes "got non-numeric".
        // Outcomes without such a phrase are compared unchanged.
        std::string want = outcome(general(kind, values, collation));
        for (const char* type : {"got TEXT", "got BOOLEAN"})
          if (auto at = want.find(type); at != std::string::npos) want.replace(at, std::strlen(type), "got non-numeric");
        EXPECT_EQ(outcome(folded_records(kind, values, collation)), want);
      }
}

// The stored values 1, 2, 3 would sum to 6, so 21, three times the default 7, proves that the
// default was folded. A NULL default is not counted, and a text default is named as TEXT in the
// error, unlike a stored one.
TEST(FusedAggregates, RecordsThatPredateTheColumnFoldItsDefault) {
  const std::vector<Value> rows = {I(1), I(2), I(3)};
  EXPECT_EQ(outcome(folded_records(AggregateKind::Sum, rows, sql::Collation::Binary, I(7))), "Integer(21)");
  EXPECT_EQ(outcome(folded_records(AggregateKind::Count, rows, sql::Collation::Binary, N())), "Integer(0)");
  EXPECT_EQ(outcome(folded_records(AggregateKind::Sum, rows, sql::Collation::Binary, T("d"))),
            "ERROR: type mismatch: expected numeric, got TEXT");
}

TEST(FusedAggregates, MergedChunksEqualOneScan) {
  for (const sql::Collation collation : {sql::Collation::Binary, sql::Collation::NoCase})
    for (const AggregateKind kind : kKinds) {
      if (kind == AggregateKind::Avg) continue;  // never scanned in chunks
      for (const auto& values : kInputs) {
        SCOPED_TRACE(::testing::Message() << "kind " << int(kind) << ", case " << (&values - kInputs.data()));
        // Compared with the fold in one pass, which the first test in turn ties to the general
        // aggregates.
        const std::string whole = outcome(folded_values(kind, values, collation));
        if (whole.rfind("ERROR", 0) == 0) continue;  // a chunk's error ends the scan before any merge
        // REAL sums may round differently in halves: the plans only chunk SUM over INTEGER columns.
        bool real = false;
        for (const Value& x : values) real = real || x.is(sql::ValueTag::Real);
        // Only SUM is skipped for inputs with a REAL; COUNT, MIN and MAX are still merged and
        // compared on them.
        if (real && kind == AggregateKind::Sum) continue;
        EXPECT_EQ(outcome(merged_halves(kind, values, collation)), whole);
      }
    }
}

// All three updates share one state. The final sum of exactly 5 shows that the two refused keys
// left nothing behind in it.
TEST(FusedAggregates, KeyArgumentsMustBeIntegerKeys) {
  const AggregateSpec spec{AggregateKind::Sum, sql::Collation::Binary, 0};
  std::vector<AggregateState> st = init_aggregate_states(std::span(&spec, 1));
  const ArgumentSource src{ArgumentSource::Kind::Key, 0};
  const StoredRowArguments one{std::span(&src, 1), {}, 1};
  const std::uint8_t text_key[] = {2, 'a', 0, 1};
  // VIDU_TRY returns from the enclosing function, so the update is wrapped in a lambda that
  // returns an AggResult; the error then reaches outcome as a value.
  EXPECT_EQ(outcome([&]() -> AggResult {
              VIDU_TRY(update_group_aggregates(one, ByteView(text_key), ByteView(), st));
              return Value::null();
            }()),
            "ERROR: invalid value: not an integer key");
  sql::ByteBuffer two;
  const Value parts[] = {T("a"), I(5)};
  for (const Value& p : parts) sql::encode_key_value(p, two);
  // The last field is the number of key parts. With two parts, a text value in the chosen one
  // gives a different message than a one-part key that is not an integer.
  const StoredRowArguments first_of_two{std::span(&src, 1), {}, 2};
  EXPECT_EQ(outcome([&]() -> AggResult {
              VIDU_TRY(update_group_aggregates(first_of_two, ByteView(two), ByteView(), st));
              return Value::null();
            }()),
            "ERROR: invalid value: PK not integer");
  const ArgumentSource second{ArgumentSource::Kind::Key, 1};
  const StoredRowArguments second_of_two{std::span(&second, 1), {}, 2};
  // Picks part 1, so the text 'a' in front has to be stepped over to reach the 5. The record is
  // empty because a key argument does not need one.
  ASSERT_TRUE(update_group_aggregates(second_of_two, ByteView(two), ByteView(), st).ok());
  EXPECT_EQ(outcome(aggregate_state_finish(st[0])), "Integer(5)");
}

}  // namespace
}  // namespace viduvurar::exec
