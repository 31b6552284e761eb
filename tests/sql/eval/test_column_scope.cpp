// Name resolution, the special qualifiers, input slots and hashed IN sets.
#include "eval_test_util.hpp"

namespace viduvurar::eval::testing {

namespace {

// The order of the names fixes the index that resolution returns: in {"id", "Name"} the second
// column is 1. Collation plays no part in name lookup here, so all are Binary.
ColumnScope scope_of(std::initializer_list<std::string_view> names) {
  ColumnScope s;
  for (auto n : names) s.add_column(n, sql::Collation::Binary);
  return s;
}

std::string resolved(const Result<std::uint32_t, sql::SqlError>& r) {
  return r.ok() ? std::to_string(*r) : "ERROR: " + r.error().message();
}

}  // namespace

// Runs a table of short layouts, then two layouts long enough to be hashed, then a scope that
// learns a qualifier before its columns, and last the collation flag. The long layouts repeat the
// rules of the table, because both ways of lookup must give the same answers.
TEST(ColumnScope, Resolution) {
  struct ScopeCase {
    std::initializer_list<std::string_view> layout;
    std::string_view qualifier;  // empty: a bare name
    std::string_view name;
    std::string_view expected;
  };
  // Column names are matched in lower case while the searched bare name is taken as given, so
  // "name" finds "Name" but "Name" finds nothing. An exact match comes before a match on the last
  // part: with {"a", "t.a"}, "a" is 0 and not ambiguous. A qualifier that the layout does not know
  // falls back to the bare name, so v.a over {"a", "t.b"} is 0. If that bare name is ambiguous,
  // the error is "not found" with the qualifier shown.
  const ScopeCase cases[] = {
      {{"id", "Name"}, "", "name", "1"},
      {{"id", "Name"}, "", "Name", "ERROR: column 'Name' not found"},
      {{"t.a", "u.a"}, "", "a", "ERROR: column 'a' is ambiguous"},
      {{"t.a", "u.a"}, "", "t.a", "0"},
      {{"t.a", "u.a"}, "u", "a", "1"},
      {{"t.a", "u.a"}, "v", "a", "ERROR: column 'v.a' not found"},
      {{"a", "b"}, "anything", "a", "0"},
      {{"t.a", "t.a"}, "", "t.a", "ERROR: column 't.a' is ambiguous"},
      {{"t.a", "t.a"}, "t", "a", "ERROR: column 't.a' is ambiguous"},
      {{"a", "t.a"}, "", "a", "0"},
      {{"a", "t.a"}, "t", "a", "1"},
      {{"T.Col"}, "", "t.col", "0"},
      {{"T.Col"}, "", "col", "0"},
      {{"s.t.c"}, "", "c", "0"},
      // A qualifier of the layout names its own source's columns only.
      {{"x.a", "x.ts", "y.a"}, "y", "ts", "ERROR: column 'y.ts' not found"},
      {{"x.a", "x.ts", "y.a"}, "Y", "ts", "ERROR: column 'Y.ts' not found"},
      {{"x.a", "x.ts", "y.a"}, "x", "ts", "1"},
      {{"x.ts", "y.a"}, "z", "ts", "0"},
      {{"s.t.c", "s.id"}, "s", "c", "0"},
      {{"s.t.c", "u.id"}, "u", "c", "ERROR: column 'u.c' not found"},
      {{"ts", "y.a"}, "y", "ts", "0"},
      // A qualifier whose columns are not one run (a source named twice)
      // spans nothing, so its bare fallback stays.
      {{"x.a", "y.b", "x.c"}, "x", "b", "1"},
      {{"x.a", "y.b", "x.c"}, "y", "c", "ERROR: column 'y.c' not found"},
      // Names without a dot first (a table's own columns), then dotted ones:
      // the bare names count both.
      {{"a", "t.b", "u.b"}, "", "b", "ERROR: column 'b' is ambiguous"},
      {{"a", "t.b", "u.b"}, "t", "b", "1"},
      {{"a", "t.b", "u.b"}, "", "a", "0"},
      {{"a", "t.b"}, "", "b", "1"},
      {{"a", "t.b"}, "v", "a", "0"},
      {{"a", "a", "t.b"}, "", "a", "ERROR: column 'a' is ambiguous"},
      {{"b", "t.b"}, "", "b", "0"},
      {{"b", "t.b"}, "t", "b", "1"},
  };
  for (const auto& c : cases) {
    const ColumnScope s = scope_of(c.layout);
    const auto r =
        c.qualifier.empty() ? resolve_column(s, c.name) : resolve_qualified_column(s, c.qualifier, c.name);
    EXPECT_EQ(resolved(r), c.expected) << c.qualifier << "." << c.name;
  }
  // Past the short list's length the names are hashed; spans hold the same.
  ColumnScope wide;
  // x.c0 to x.c19 take 0 to 19, so y.a is 20 and y.c3 is 21. y.c4 must fail although x.c4 exists,
  // because y has columns of its own. The unknown z falls back to the bare name, and only y.a ends
  // in a.
  for (int i = 0; i < 20; ++i) wide.add_column("x.c" + std::to_string(i), sql::Collation::Binary);
  wide.add_column("y.a", sql::Collation::Binary);
  wide.add_column("y.c3", sql::Collation::Binary);
  EXPECT_EQ(resolved(resolve_qualified_column(wide, "y", "c4")), "ERROR: column 'y.c4' not found");
  EXPECT_EQ(resolved(resolve_qualified_column(wide, "x", "c19")), "19");
  EXPECT_EQ(resolved(resolve_qualified_column(wide, "y", "c3")), "21");
  EXPECT_EQ(resolved(resolve_qualified_column(wide, "z", "a")), "20");
  // The same past the short list with names without a dot first.
  ColumnScope plain_first;
  // c0 to c19 take 0 to 19, x.k is 20 and y.k is 21. The second c3 comes after the dotted names,
  // at 22, and must still be counted, which makes c3 ambiguous at the end.
  for (int i = 0; i < 20; ++i) plain_first.add_column(std::string("c").append(std::to_string(i)), sql::Collation::Binary);
  plain_first.add_column("x.k", sql::Collation::Binary);
  plain_first.add_column("y.k", sql::Collation::Binary);
  plain_first.add_column("c3", sql::Collation::Binary);
  EXPECT_EQ(resolved(resolve_column(plain_first, "k")), "ERROR: column 'k' is ambiguous");
  EXPECT_EQ(resolved(resolve_qualified_column(plain_first, "x", "k")), "20");
  EXPECT_EQ(resolved(resolve_qualified_column(plain_first, "y", "k")), "21");
  EXPECT_EQ(resolved(resolve_column(plain_first, "c19")), "19");
  EXPECT_EQ(resolved(resolve_qualified_column(plain_first, "z", "c5")), "5");
  EXPECT_EQ(resolved(resolve_column(plain_first, "c3")), "ERROR: column 'c3' is ambiguous");

  // A qualifier known with no column: no other source's column serves it,
  // and columns given to it later make an ordinary span.
  ColumnScope bare = scope_of({"x.k", "x.id"});
  // Registered in upper case and searched in lower case, so qualifiers are compared without regard
  // to case. The unregistered t still falls back to x.k, which shows that registration alone is
  // what blocks the fallback for s.
  bare.add_qualifier("S");
  EXPECT_EQ(resolved(resolve_qualified_column(bare, "s", "k")), "ERROR: column 's.k' not found");
  EXPECT_EQ(resolved(resolve_qualified_column(bare, "x", "k")), "0");
  EXPECT_EQ(resolved(resolve_qualified_column(bare, "t", "k")), "0");
  // Takes index 2, after x.k and x.id. The fallback for s.k stays blocked once s has a column.
  bare.add_column("s.v", sql::Collation::Binary);
  bare.add_qualifier("s");  // known already: no change
  EXPECT_EQ(resolved(resolve_qualified_column(bare, "s", "v")), "2");
  EXPECT_EQ(resolved(resolve_qualified_column(bare, "s", "k")), "ERROR: column 's.k' not found");
  EXPECT_EQ(resolved(resolve_column(bare, "v")), "2");

  ColumnScope mixed;
  mixed.add_column("a", sql::Collation::Binary);
  EXPECT_FALSE(mixed.has_nonbinary_collation());
  // IntervalLength does not count as a nonbinary collation; NoCase does, and one such column is
  // enough to set the flag for the scope.
  mixed.add_column("b", sql::Collation::IntervalLength);
  EXPECT_FALSE(mixed.has_nonbinary_collation());
  mixed.add_column("c", sql::Collation::NoCase);
  EXPECT_TRUE(mixed.has_nonbinary_collation());
}

namespace {

// Adds 100 to the position, so a value from this source cannot be mistaken for the 7 and 8 held in
// the excluded row.
class FixedExcluded : public ExcludedRowSource {
 public:
  Result<sql::Value, sql::SqlError> excluded_value(std::uint32_t position) override {
    return sql::Value::integer(100 + position);
  }
};

// Serves slot 5 alone. An empty optional means the provider has no value for the slot, which
// leaves it to the row: slot 0 then reads the row's 1, and slot 3, which neither has, is an error.
class SlotProvider : public InputSlotProvider {
 public:
  Result<std::optional<sql::Value>, sql::SqlError> slot_value(std::uint64_t slot,
                                                              const RowContext&) override {
    if (slot == 5) return std::optional<sql::Value>(sql::Value::text("from provider"));
    return std::optional<sql::Value>();
  }
};

sql::ColumnDef column(std::string name) {
  sql::ColumnDef c;
  c.name = std::move(name);
  return c;
}

}  // namespace

// Builds the node directly instead of parsing SQL, so the qualifier and name reach the evaluator
// in the letter case written in the test.
std::string eval_qualified(std::string table, std::string name, const RowContext& row) {
  const sql::Expr e{sql::ex::QualifiedColumn{std::move(table), std::move(name)}};
  return outcome(eval_expr(e, EvalContext{row, nullptr}));
}

struct QualifiedCase {
  std::string table, name;
  std::string_view expected;
};

void expect_qualified(std::initializer_list<QualifiedCase> cases, const RowContext& row) {
  for (const auto& c : cases)
    EXPECT_EQ(eval_qualified(c.table, c.name, row), c.expected) << c.table << "." << c.name;
}

// Goes through the sources a special qualifier can read: the excluded row, a source object for it,
// the trigger rows installed for the thread, and a trigger scope in the context itself.
TEST(ColumnScope, ExcludedNewOldAndPlainQualifiers) {
  const ColumnScope table = scope_of({"x", "y"});
  const ColumnScope excluded = scope_of({"col", "other"});
  const std::vector<sql::Value> row = {sql::Value::integer(1), sql::Value::integer(2)};
  const std::vector<sql::Value> excluded_row = {sql::Value::integer(7), sql::Value::integer(8)};
  RowContext ctx;
  // The context keeps pointers to the scopes, so they have to outlive it.
  ctx.scope = &table;
  ctx.row = row;
  ctx.excluded_scope = &excluded;
  ctx.excluded_row = excluded_row;
  // The table's columns have no dots, so t.y resolves by the bare name. An unknown excluded column
  // is reported without its qualifier.
  expect_qualified({{"EXCLUDED", "Col", "Integer(7)"},
                    {"excluded", "col", "Integer(7)"},
                    {"ExClUdEd", "OTHER", "Integer(8)"},
                    {"excluded", "nope", "ERROR: column 'nope' not found"},
                    {"t", "y", "Integer(2)"},
                    {"new", "x", "Integer(1)"}},  // no trigger rows: an ordinary qualifier
                   ctx);
  FixedExcluded source;
  // The source object takes precedence over excluded_row: "other" is at position 1, so 100 + 1 =
  // 101 comes back and not 8.
  ctx.excluded_source = &source;
  EXPECT_EQ(eval_qualified("excluded", "other", ctx), "Integer(101)");

  // The thread's trigger rows of an INSERT trigger: NEW only.
  TriggerRows rows;
  // old_row is left unset although its columns are known, so OLD.x reads as Null. An unknown
  // column such as new.z is an error all the same.
  rows.old_columns = {column("x"), column("y")};
  rows.new_columns = {column("x"), column("y")};
  rows.new_row = std::vector<sql::Value>{sql::Value::integer(10), sql::Value::integer(20)};
  {
    const TriggerRowsScope installed(rows);
    // This context has no scope and no row, so the values can come only from the installed trigger
    // rows.
    RowContext plain;
    expect_qualified({{"NEW", "Y", "Integer(20)"},
                      {"new", "y", "Integer(20)"},
                      {"OLD", "x", "Null"},
                      {"new", "z", "ERROR: column 'z' not found"}},
                     plain);
    // A nested trigger sees its own rows and hands the outer ones back.
    TriggerRows inner = rows;
    // The copy keeps the column lists and changes the values, so 11 or 10 tells which rows are in
    // force.
    inner.new_row = std::vector<sql::Value>{sql::Value::integer(11), sql::Value::integer(21)};
    {
      const TriggerRowsScope nested(inner);
      EXPECT_EQ(eval_qualified("new", "x", plain), "Integer(11)");
    }
    // The nested guard has ended, and its destructor must have put the outer rows back.
    EXPECT_EQ(eval_qualified("new", "x", plain), "Integer(10)");
  }
  // Rows left installed would make NEW and OLD special for whatever runs later on this thread.
  EXPECT_FALSE(trigger_rows_installed());

  // An explicit trigger scope in the row context (a DELETE: no NEW row).
  const std::vector<sql::Value> old_row = {sql::Value::integer(3), sql::Value::integer(4)};
  RowContext trig;
  trig.trigger_scope = &table;
  // The context only views old_row, so the vector must live until the evaluation is done. new_row
  // stays unset, which makes NEW.y Null.
  trig.old_row = std::span<const sql::Value>(old_row);
  expect_qualified({{"OLD", "y", "Integer(4)"}, {"NEW", "y", "Null"}}, trig);
}

TEST(ColumnScope, InputSlots) {
  const std::vector<sql::Value> row = {sql::Value::integer(1)};
  RowContext ctx;
  ctx.row = row;
  SlotProvider provider;
  auto slot = [](std::uint64_t i) { return sql::Expr{sql::ex::InputRef{i, std::nullopt}}; };
  EXPECT_EQ(outcome(eval_expr(slot(0), EvalContext{ctx, &provider})), "Integer(1)");
  EXPECT_EQ(outcome(eval_expr(slot(5), EvalContext{ctx, &provider})), "Text(\"from provider\")");
  EXPECT_EQ(outcome(eval_expr(slot(3), EvalContext{ctx, &provider})),
            "ERROR: plan error: internal input slot 3 is outside the execution row");
  CancelToken token;
  // The token is cancelled before evaluation, so slot 0, which gave 1 above, now reports the
  // interruption.
  token.cancel();
  ctx.cancel = &token;
  EXPECT_EQ(outcome(eval_expr(slot(0), EvalContext{ctx, &provider})),
            "ERROR: " + sql::SqlError::interrupted().message());
  EXPECT_EQ(outcome(eval_expr(slot(0), EvalContext{ctx, nullptr})),
            "Integer(1)");  // polled only with a provider
}

TEST(InSet, HashProbeAgreesWithTheListRules) {
  using sql::Value;
  // The tested expression is a placeholder, because eval_in_set gets the probe value directly. A
  // NULL goes in as an ordinary member, and build_in_set has to account for it.
  auto in_set = [](std::vector<Value> members, bool has_null, bool negated) {
    if (has_null) members.push_back(Value::null());
    return build_in_set(sql::make_literal(Value::null()), members, negated, sql::Collation::Binary);
  };
  struct SetCase {
    Value probe;
    sql::ex::InSet set;
    OptCollation collation;
    std::string expected;
  };
  // An empty set answers false, or true when negated, even for a NULL probe. Otherwise a NULL
  // probe gives Null, and so does a miss in a set with a NULL member: 3 NOT IN (1, NULL) cannot be
  // decided. Numbers match across INTEGER and REAL, text matches a date (day 19723 after
  // 1970-01-01 is 2024-01-01), and one month matches thirty days.
  const SetCase cases[] = {
      {Value::null(), in_set({}, false, false), std::nullopt, "Boolean(false)"},
      {Value::null(), in_set({}, false, true), std::nullopt, "Boolean(true)"},
      {Value::null(), in_set({Value::integer(1)}, false, false), std::nullopt, "Null"},
      {Value::integer(2), in_set({}, true, false), std::nullopt, "Null"},
      {Value::integer(1), in_set({Value::real(1.0)}, false, false), std::nullopt, "Boolean(true)"},
      {Value::real(1.0), in_set({Value::integer(1), Value::integer(2)}, false, false), std::nullopt,
       "Boolean(true)"},
      {Value::integer(3), in_set({Value::integer(1)}, true, true), std::nullopt, "Null"},
      {Value::text("2024-01-01"), in_set({Value::date(19723)}, false, false), std::nullopt, "Boolean(true)"},
      {Value::interval(1, 0, 0), in_set({Value::interval(0, 30, 0)}, false, false), std::nullopt,
       "Boolean(true)"},
      {Value::text("A"), in_set({Value::text("a")}, false, false), std::nullopt, "Boolean(false)"},
      {Value::text("A"), in_set({Value::text("a")}, false, false), sql::Collation::NoCase, "Boolean(true)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome(eval_in_set(c.probe, c.set, c.collation)), c.expected) << sql::debug_string(c.probe);

  // A large set answers by hash: every member is found, non-members are not.
  sql::ex::InSet big;
  // The members are the multiples of 3 from 0 to 299997.
  for (std::int64_t i = 0; i < 100'000; ++i) big.values.insert(Value::integer(i * 3));
  EXPECT_EQ(big.values.size(), 100'000u);
  EXPECT_FALSE(big.values.insert(Value::real(3.0)));  // equal to the INTEGER 3 already present
  // 7 shares no factor with 3, so the probes meet every remainder: 0 and 21 are members, 7 and 14
  // are not.
  for (std::int64_t i = 0; i < 300'000; i += 7)
    EXPECT_EQ(outcome(eval_in_set(Value::integer(i), big, std::nullopt)),
              i % 3 == 0 ? "Boolean(true)" : "Boolean(false)")
        << i;
}

TEST(InSet, ValuesEqualAndHashAgree) {
  using sql::Value;
  // Values that compare equal must hash alike, or a hashed set would miss them. 0.0 and -0.0
  // differ in their bits, so the hash cannot be taken from the raw bits. Inside arrays a NULL
  // equals a NULL, unlike in an SQL comparison.
  const std::pair<Value, Value> equal[] = {
      {Value::integer(1), Value::real(1.0)},
      {Value::real(0.0), Value::real(-0.0)},
      {Value::integer(0), Value::real(-0.0)},
      {Value::array(std::vector<Value>{Value::integer(1), Value::null()}),
       Value::array(std::vector<Value>{Value::real(1.0), Value::null()})},
      {Value::text(std::string(100, 'x')), Value::text(std::string(100, 'x'))},
  };
  for (const auto& [a, b] : equal) {
    EXPECT_TRUE(sql::values_equal(a, b)) << sql::debug_string(a);
    EXPECT_EQ(sql::hash_value(a), sql::hash_value(b)) << sql::debug_string(a);
  }
  // One month and thirty days are unequal here although the IN test above matches them, so plain
  // value equality is stricter than the IN rules. The date and the timestamp hold the same number
  // and differ only by type. NaN is unequal even to itself.
  const std::pair<Value, Value> unequal[] = {
      {Value::interval(1, 0, 0), Value::interval(0, 30, 0)},
      {Value::text("a"), Value::json("a")},
      {Value::real(std::nan("")), Value::real(std::nan(""))},
      {Value::date(1), Value::timestamp(1)},
  };
  for (const auto& [a, b] : unequal) EXPECT_FALSE(sql::values_equal(a, b)) << sql::debug_string(a);
}

}  // namespace viduvurar::eval::testing

namespace viduvurar::eval::testing {

// The rows hold "ABC" and the members "abc", so a match shows that NOCASE was applied. Here the
// set goes through eval_expr, which has to find the collation itself, while the tests above hand
// it to eval_in_set.
TEST(InSet, CollationFromTheTestedExpressionOrTheNode) {
  using sql::Value;
  ColumnScope scope;
  scope.add_column("n", sql::Collation::NoCase);
  scope.add_column("b", sql::Collation::Binary);
  const std::vector<Value> row = {Value::text("ABC"), Value::text("ABC")};
  RowContext ctx;
  ctx.scope = &scope;
  ctx.row = row;
  const std::vector<Value> members = {Value::text("abc"), Value::text("x")};
  struct NodeCase {
    sql::Expr tested;
    sql::Collation node_collation;
    std::string_view expected;
  };
  // A column's own collation decides, even when it is Binary and the node says NoCase. A literal
  // has none, so the node's collation applies to it.
  const NodeCase cases[] = {
      {sql::make_column("n"), sql::Collation::Binary, "Boolean(true)"},   // the column's NOCASE
      {sql::make_column("b"), sql::Collation::NoCase, "Boolean(false)"},  // the column's BINARY comes first
      {sql::make_literal(Value::text("ABC")), sql::Collation::NoCase, "Boolean(true)"},  // the node's
      {sql::make_literal(Value::text("ABC")), sql::Collation::Binary, "Boolean(false)"},
  };
  for (const auto& c : cases) {
    const sql::Expr node{build_in_set(c.tested, members, false, c.node_collation)};
    EXPECT_EQ(outcome(eval_expr(node, EvalContext{ctx, nullptr})), c.expected);
  }
}

}  // namespace viduvurar::eval::testing
