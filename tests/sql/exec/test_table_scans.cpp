// Table and index scans over real in-memory databases: tables made by
// CREATE TABLE, rows written through the write transaction with the row
// encoder, indexes filled by the catalog's index build.
#include <gtest/gtest.h>

#include "sql/catalog/constraint_indexes.hpp"
#include "sql/catalog/index_build.hpp"
#include "sql/convert/render.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/plan/decode_plans.hpp"
#include "sql/exec/scan/table_scan.hpp"
#include "sql/plan/plan_fixture.hpp"
#include "sql/plan/index_paths.hpp"
#include "sql/plan/planner.hpp"
#include "sql/plan/scan_projection.hpp"
#include "storage/buffer/btree.hpp"

namespace viduvurar::exec {
namespace {

using plan::testing::parse_where;
using plan::build_decode_plan;
using plan::RowDecoder;
using sql::ByteBuffer;
using sql::Value;

class TableScans : public plan::testing::PlanTest {
 protected:
  const sql::TableSchema& def(std::string_view name) { return *catalog::find_table(catalog_, name); }

  // Writes rows (every column in logical order; VIRTUAL slots ignored) and
  // fills the table's indexes, in one committed transaction. `stored`
  // limits the record to its first cells (rows written before later
  // columns were added).
  void insert(std::string_view table, const std::vector<Row>& rows, std::optional<std::size_t> stored = {}) {
    const sql::TableSchema& t = def(table);
    storage::WriteTxn w = begin_write();
    write_rows(w, t, rows, stored);
    for (const sql::IndexSchema& ix : t.indexes) {
      auto in = catalog::build_index(t, ix, nullptr);
      ASSERT_TRUE(in.ok()) << in.error().message();
      auto p = catalog::populate_index(*in, w, catalog::index_tree_name(t.name, ix.name));
      ASSERT_TRUE(p.ok()) << p.error().message();
    }
    ASSERT_TRUE(w.commit().ok());
  }

  static void write_rows(storage::WriteTxn& w, const sql::TableSchema& t, const std::vector<Row>& rows,
                         std::optional<std::size_t> stored = {}) {
    plan::testing::write_table_rows(w, t, rows, stored);
  }

  std::uint64_t read_count() { return db_->txn_manager().entries_read().load(); }

  Result<ScanOutput, sql::SqlError> scan(std::string_view table, std::string_view where,
                                         std::optional<std::uint64_t> limit = {}) {
    const sql::TableSchema& t = def(table);
    std::optional<sql::Expr> e;
    if (!where.empty()) e = parse_where(where);
    storage::ReadTxn r = db_->begin_read();
    const sql::Expr* f = e ? &*e : nullptr;
    return scan_index_keys(r, t, f, {}, limit, plan::plan_access_path(t, f, false, {}));
  }

  static std::vector<std::int64_t> column(const ScanOutput& out, std::size_t c) {
    std::vector<std::int64_t> v;
    for (const Row& r : out.rows) v.push_back(r.at(c).is_null() ? -1 : r.at(c).as_int());
    return v;
  }
};

Row ints(std::initializer_list<std::optional<std::int64_t>> v) {
  Row r;
  for (const auto& x : v) r.push_back(x ? Value::integer(*x) : Value::null());
  return r;
}

TEST_F(TableScans, DefaultsOfRowsPredatingAColumnAndVirtualColumns) {
  ASSERT_EQ(create({"CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c INTEGER DEFAULT 7,"
                    " v INTEGER GENERATED ALWAYS AS (a * 3 + 1) VIRTUAL)"}),
            "");
  insert("t", {ints({1, 10, std::nullopt, std::nullopt})}, 1);  // written before c existed
  insert("t", {ints({2, 20, std::nullopt, std::nullopt})});      // c stored as NULL

  auto out = scan("t", "");
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(column(*out, 2), (std::vector<std::int64_t>{7, -1}));
  EXPECT_EQ(column(*out, 3), (std::vector<std::int64_t>{31, 61}));
  EXPECT_FALSE(out->filter_applied);

  // Through a plan for c alone, and one for v alone (which also decodes a).
  const sql::TableSchema& t = def("t");
  storage::ReadTxn r = db_->begin_read();
  const RowDecoder only_c = build_decode_plan(t, {2});
  const RowDecoder only_v = build_decode_plan(t, {3});
  EXPECT_EQ(only_v.needed, (std::vector<std::uint16_t>{1, 3}));
  EXPECT_EQ(only_v.plan.generated.at(0).form.kind, sql::GeneratedForm::Kind::ScaleOffset);
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;  // (c, v)
  ASSERT_TRUE(r.for_each_from("t", {}, [&](ByteView k, ByteView rec) {
                 auto c = decode_row_with_plan(only_c, k, rec, nullptr);
                 auto v = decode_row_with_plan(only_v, k, rec, nullptr);
                 EXPECT_TRUE(c.ok() && v.ok());
                 EXPECT_TRUE((*c)[1].is_null()) << "a slot outside the plan";
                 seen.emplace_back((*c)[2].is_null() ? -1 : (*c)[2].as_int(), (*v)[3].as_int());
                 return storage::ScanStep::Continue;
               }).ok());
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{7, 31}, {-1, 61}}));

  // The same from the table definition alone.
  const eval::ColumnScope scope = eval::build_column_scope(t.columns);
  seen.clear();
  Row reused;
  ASSERT_TRUE(r.for_each_from("t", {}, [&](ByteView k, ByteView rec) {
                 EXPECT_TRUE(plan::decode_row_into(t, scope, k, rec, reused, nullptr).ok());
                 seen.emplace_back(reused[2].is_null() ? -1 : reused[2].as_int(), reused[3].as_int());
                 return storage::ScanStep::Continue;
               }).ok());
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{{7, 31}, {-1, 61}}));
  const ByteBuffer key = [] {
    ByteBuffer k;
    sql::encode_key_value(Value::integer(1), k);
    return k;
  }();
  struct Bad {
    ByteBuffer record;
    std::string message;
  } bad[] = {{{0x01}, "invalid value: row data too short"}, {{0x09, 0x00}, "invalid value: truncated null bitmap"}};
  for (const Bad& b : bad) {
    auto got = plan::decode_row_values(t, scope, key, b.record, nullptr);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), b.message);
  }

  // The caller's decode plans: the filter's columns first, then the rest.
  for (std::string_view where : {"c * 1 = 7", "c = 7"}) {
    const sql::SelectStmt select = *sql::parse_single_statement("SELECT v FROM t WHERE " + std::string(where), false)
                                        ->as<sql::SelectQuery>()
                                        ->body.as<sql::SelectStmt>();
    auto plans = plan::plan_query_decoding(t, select, nullptr);
    ASSERT_TRUE(plans.ok() && plans->has_value());
    const ScanFilterPlan sfp{&*(*plans)->needed, &*(*plans)->filter, &*(*plans)->rest, nullptr};
    const sql::Expr* f = &**select.where_clause;
    for (bool in_write : {false, true}) {
      Result<ScanOutput, sql::SqlError> got = Err{sql::SqlError::interrupted()};
      if (in_write) {
        storage::WriteTxn w = begin_write();
        got = scan_index_keys(w, t, f, {}, std::nullopt, plan::plan_access_path(t, f, false, {}), &sfp);
      } else {
        got = scan_index_keys(r, t, f, {}, std::nullopt, plan::plan_access_path(t, f, false, {}), &sfp);
      }
      ASSERT_TRUE(got.ok()) << got.error().message();
      ASSERT_EQ(got->rows.size(), 1u) << where;
      EXPECT_EQ(got->rows[0][3].as_int(), 31) << where;
      EXPECT_EQ(got->rows[0][0].as_int(), 1) << where;
      EXPECT_TRUE(got->filter_applied);
    }
  }

  // A pushed-down test on the column uses the DEFAULT for the old row.
  out = scan("t", "c = 7");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(column(*out, 0), (std::vector<std::int64_t>{1}));
  EXPECT_TRUE(out->filter_applied);
}

TEST_F(TableScans, PathsAndFilters) {
  ASSERT_EQ(create({"CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)"}), "");
  std::vector<Row> rows;
  for (std::int64_t i = 1; i <= 30; ++i) rows.push_back({Value::integer(i), Value::integer(i % 7), Value::text("s")});
  rows[8][1] = Value::integer(9);    // id 9: a = 9
  rows[9][1] = Value::integer(10);   // id 10: a = 10
  insert("t", rows);
  auto ids = [&](std::string_view where, std::optional<std::uint64_t> limit = {}) {
    auto out = scan("t", where, limit);
    EXPECT_TRUE(out.ok()) << where << ": " << out.error().message();
    return out.ok() ? column(*out, 0) : std::vector<std::int64_t>{};
  };
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(ids("id > 10 AND id < 20"), (V{11, 12, 13, 14, 15, 16, 17, 18, 19}));
  EXPECT_EQ(ids("id = 5.0"), (V{5}));
  EXPECT_EQ(ids("id = 5.5"), V{});
  EXPECT_EQ(ids("id > 2.5 AND id < 4"), (V{3}));
  EXPECT_EQ(ids("id = 1 AND id = 2"), V{});  // the path is not exact: the filter still applies
  EXPECT_EQ(ids("id = 31"), V{});
  EXPECT_EQ(ids("a + 1 > 10"), (V{10}));
  EXPECT_EQ(ids("10 < a + 1"), (V{10}));
  EXPECT_EQ(ids("a * 2 = 18"), (V{9}));
  EXPECT_EQ(ids("a BETWEEN 9 AND 10"), (V{9, 10}));
  EXPECT_EQ(ids("id >= 25", 3), (V{25, 26, 27}));

  // An overflow in a pushed-down offset is the operator's error.
  storage::WriteTxn w = begin_write();
  write_rows(w, def("t"), {{Value::integer(31), Value::integer(INT64_MAX), Value::text("x")}});
  ASSERT_TRUE(w.commit().ok());
  auto out = scan("t", "a + 1 > 10");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message(), "integer overflow");
}

// A plan that brings only the table's column scope reads whole rows: the
// same rows (every column, VIRTUAL ones computed) and the same errors as a
// scan without plans, on a table whose rows the cell layout reads and on
// ones it refuses (a VIRTUAL column, a DEFAULT), in both transactions,
// through the first rows' evaluator and past them through the program.
TEST_F(TableScans, ScopeOnlyPlanReadsWholeRowsAsNoPlan) {
  ASSERT_EQ(create({"CREATE TABLE p (id INTEGER PRIMARY KEY, a INTEGER, s TEXT)",
                    "CREATE TABLE q (id INTEGER PRIMARY KEY, a INTEGER, d INTEGER GENERATED ALWAYS AS (a * 2) VIRTUAL)",
                    "CREATE TABLE r (id INTEGER PRIMARY KEY, a INTEGER DEFAULT 5, s TEXT)"}),
            "");
  for (const char* name : {"p", "q", "r"}) {
    std::vector<Row> rows;
    for (std::int64_t i = 1; i <= 40; ++i) rows.push_back({Value::integer(i), Value::integer(i % 9), Value::null()});
    rows.push_back({Value::integer(41), Value::integer(INT64_MAX), Value::null()});
    insert(name, rows);
  }
  const char* const filters[] = {"id = 3", "id = 99", "id > 30 AND a < 5", "a = 2", "a + 0 >= 0 AND id < 41",
                                 "a + 1 > 3", ""};
  for (const char* name : {"p", "q", "r"}) {
    const sql::TableSchema& t = def(name);
    const ScanFilterPlan scope_only{nullptr, nullptr, nullptr,
                                    std::make_shared<const eval::ColumnScope>(eval::build_column_scope(t.columns))};
    for (const char* where : filters) {
      std::optional<sql::Expr> e;
      if (*where) e = parse_where(where);
      const sql::Expr* f = e ? &*e : nullptr;
      for (bool in_write : {false, true}) {
        auto run = [&](const ScanFilterPlan* plans) -> Result<ScanOutput, sql::SqlError> {
          if (in_write) {
            storage::WriteTxn w = begin_write();
            return scan_index_keys(w, t, f, {}, std::nullopt, plan::plan_access_path(t, f, false, {}), plans);
          }
          storage::ReadTxn r = db_->begin_read();
          return scan_index_keys(r, t, f, {}, std::nullopt, plan::plan_access_path(t, f, false, {}), plans);
        };
        const auto plain = run(nullptr);
        const auto scoped = run(&scope_only);
        const std::string at = std::string(name) + " WHERE " + where + (in_write ? " (write)" : " (read)");
        ASSERT_EQ(plain.ok(), scoped.ok()) << at;
        if (!plain.ok()) {
          EXPECT_EQ(plain.error().message(), scoped.error().message()) << at;
          continue;
        }
        EXPECT_EQ(plain->filter_applied, scoped->filter_applied) << at;
        ASSERT_EQ(plain->rows.size(), scoped->rows.size()) << at;
        for (std::size_t i = 0; i < plain->rows.size(); ++i) {
          ASSERT_EQ(plain->rows[i].size(), scoped->rows[i].size()) << at;
          for (std::size_t c = 0; c < plain->rows[i].size(); ++c)
            EXPECT_EQ(sql::render_value(plain->rows[i][c]), sql::render_value(scoped->rows[i][c])) << at;
        }
      }
    }
  }
}

TEST_F(TableScans, FullScanWithALimitReservesAndReadsOnlyTheLimit) {
  ASSERT_EQ(create({"CREATE TABLE big (id INTEGER PRIMARY KEY, a INTEGER)"}), "");
  std::vector<Row> rows;
  for (std::int64_t i = 0; i < 100'000; ++i) rows.push_back(ints({i, i}));
  insert("big", rows);
  const std::uint64_t before = read_count();
  auto out = scan("big", "", 10);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->rows.size(), 10u);
  EXPECT_LE(out->rows.capacity(), 10u) << "room for the limit only";
  EXPECT_EQ(read_count() - before, 10u) << "the walk stops after the tenth row";
  EXPECT_EQ(column(*out, 0).back(), 9);
}

TEST_F(TableScans, SecondaryIndexScansInBatches) {
  // g's column b is in no index entry, so each row is fetched by its key; h's
  // rows are built from the entries, which hold all of them.
  ASSERT_EQ(create({"CREATE TABLE u (id INTEGER PRIMARY KEY, x INTEGER UNIQUE)",
                    "CREATE TABLE g (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, UNIQUE (a, id))",
                    "CREATE TABLE h (id INTEGER PRIMARY KEY, a INTEGER, UNIQUE (a, id))"}),
            "");
  insert("u", {ints({1, std::nullopt}), ints({2, 1}), ints({3, 7})});
  auto u_ids = [&](std::string_view where) {
    auto out = scan("u", where);
    EXPECT_TRUE(out.ok()) << out.error().message();
    return column(*out, 0);
  };
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(u_ids("x < 5"), (V{2}));
  EXPECT_EQ(u_ids("x = NULL"), V{});
  EXPECT_EQ(u_ids("x IS NULL"), (V{1}));

  std::vector<Row> rows, narrow;
  for (std::int64_t i = 0; i < 2000; ++i) {
    rows.push_back(ints({i, i % 2, i}));
    narrow.push_back(ints({i, i % 2}));
  }
  insert("g", rows);
  insert("h", narrow);
  const sql::Expr where = parse_where("a = 0");

  struct Case {
    std::string_view table;
    std::uint64_t limit;
    std::uint64_t index_entries;  // visited by the index walks
  } cases[] = {
      {"g", 10, 10},                       // no filter: a first batch of the keys wanted
      {"g", 1000, 256 + 257 + 257 + 233},  // 256-key batches resuming at (and passing over) the last key
      {"h", 10, 10},                       // rows from the entries: batches of the rows wanted
      {"h", 1000, 1000},
  };
  for (const Case& c : cases) {
    const sql::TableSchema& g = def(c.table);
    const plan::AccessPath path = plan::plan_access_path(g, &where, false, {});
    ASSERT_TRUE(std::holds_alternative<plan::IndexScan>(path));
    ASSERT_TRUE(plan::index_path_on_pk_column(g, std::get<plan::IndexScan>(path)));
    storage::ReadTxn r = db_->begin_read();
    const std::uint64_t before = read_count();
    auto out = scan_index_keys(r, g, &where, {}, c.limit, path);
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_EQ(out->rows.size(), c.limit);
    const V got = column(*out, 0);
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<std::int64_t>(2 * i)) << i;
    EXPECT_EQ(read_count() - before, c.index_entries) << c.table << " limit " << c.limit;
  }
}

// An index range holding more than a twentieth of the table is walked as
// the whole table by visit_path_entries (every entry, a superset for the
// visitor to test); visit_path_range_entries gives that up with nothing
// visited instead, and hands over exactly the range's rows otherwise, in
// either transaction.
TEST_F(TableScans, IndexRangesGivenUpForAWholeWalk) {
  ASSERT_EQ(create({"CREATE TABLE g (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, UNIQUE (a, id))"}), "");
  std::vector<Row> rows;
  for (std::int64_t i = 0; i < 2000; ++i) rows.push_back(ints({i, i % 100 == 7 ? 5 : i % 2, i}));
  insert("g", rows);
  const sql::TableSchema& g = def("g");
  using V = std::vector<std::int64_t>;
  struct Case {
    std::string_view where;
    bool range_kept;
    std::size_t entries;  // visit_path_entries hands over
    V first;              // the first keys visit_path_range_entries hands over
  } cases[] = {
      {"a = 0", false, 2000, {}},
      {"a = 5", true, 20, {7, 107, 207}},
      {"a = 9", true, 0, {}},
      {"a > 1", true, 20, {7, 107, 207}},
      {"a >= 1", false, 2000, {}},
  };
  for (const Case& c : cases) {
    const sql::Expr where = parse_where(c.where);
    const plan::AccessPath path = plan::plan_access_path(g, &where, false, {});
    ASSERT_TRUE(std::holds_alternative<plan::IndexScan>(path)) << c.where;
    V keys;
    const EntryVisitor collect = [&](ByteView key, ByteView) -> Result<storage::ScanStep, sql::SqlError> {
      keys.push_back((*sql::decode_key_value(key)).value.as_int());
      return storage::ScanStep::Continue;
    };
    {
      storage::ReadTxn r = db_->begin_read();
      ASSERT_TRUE(visit_path_entries(r, g, path, collect).ok());
      EXPECT_EQ(keys.size(), c.entries) << c.where;
      keys.clear();
      auto kept = visit_path_range_entries(r, g, path, collect);
      ASSERT_TRUE(kept.ok()) << kept.error().message();
      EXPECT_EQ(*kept, c.range_kept) << c.where;
    }
    const V read = keys;
    EXPECT_EQ(read.size(), c.range_kept ? c.entries : 0) << c.where;
    EXPECT_TRUE(std::equal(c.first.begin(), c.first.end(), read.begin(), read.begin() + std::min(read.size(), c.first.size())))
        << c.where;
    keys.clear();
    storage::WriteTxn w = begin_write();
    auto kept = visit_path_range_entries(w, g, path, collect);
    ASSERT_TRUE(kept.ok()) << kept.error().message();
    EXPECT_EQ(*kept, c.range_kept) << c.where;
    EXPECT_EQ(keys, read) << c.where;
  }
}

// The rows an OFFSET skips are counted on every path and dropped: the walk
// still reads every entry it passes (and charges the read budget for it),
// only rows that pass the filter count, and the limit counts them too.
TEST_F(TableScans, SkippedRowsAreCountedAndDropped) {
  ASSERT_EQ(create({"CREATE TABLE s (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, UNIQUE (a, id))"}), "");
  std::vector<Row> rows;
  for (std::int64_t i = 0; i < 1000; ++i) rows.push_back(ints({i, i % 10, i}));
  insert("s", rows);
  const sql::TableSchema& t = def("s");
  using V = std::vector<std::int64_t>;
  struct Case {
    std::string_view where;
    std::uint64_t limit, skip;
    V ids;
  } cases[] = {
      {"", 503, 500, V{500, 501, 502}},                 // full scan
      {"id >= 990", 8, 5, V{995, 996, 997}},            // primary-key range
      {"id >= 990", 100, 20, V{}},                      // the skip past the range's end
      {"a = 3", 13, 10, V{103, 113, 123}},              // index path: only its rows count
      {"b >= 100 AND a = 7", 12, 10, V{207, 217}},      // index path, filter beside it
      {"b % 100 = 1", 4, 2, V{201, 301}},                // evaluated filter on a full scan
      {"id = 4", 1, 1, V{}},                            // point lookup passed over
  };
  for (const Case& c : cases) {
    std::optional<sql::Expr> e;
    if (!c.where.empty()) e = parse_where(c.where);
    const sql::Expr* f = e ? &*e : nullptr;
    storage::ReadTxn r = db_->begin_read();
    auto out =
        scan_index_keys(r, t, f, {}, c.limit, plan::plan_access_path(t, f, false, {}), nullptr, c.skip);
    ASSERT_TRUE(out.ok()) << c.where << ": " << out.error().message();
    EXPECT_EQ(column(*out, 0), c.ids) << c.where;
  }
  // Entries passed over are read as before: the budget runs out in them.
  storage::ReadTxn r = db_->begin_read();
  r.swap_budget(std::make_shared<storage::ReadBudget>(40, 1 << 20));
  auto out = scan_index_keys(r, t, nullptr, {}, 510, plan::FullScan{}, nullptr, 500);
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().message().find("budget"), std::string::npos) << out.error().message();
}

TEST_F(TableScans, TombstonesAndCancellation) {
  ASSERT_EQ(create({"CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)"}), "");
  std::vector<Row> rows;
  for (std::int64_t i = 1; i <= 5; ++i) rows.push_back(ints({i, i}));
  insert("t", rows);
  {
    storage::WriteTxn w = begin_write();
    ASSERT_TRUE(w.open_table("t").ok());
    storage::TreeState& s = *w.find_table_state("t");
    ByteBuffer key;
    sql::encode_key_value(Value::integer(3), key);
    auto loc = w.locate(s.root, key);
    ASSERT_TRUE(loc.ok());
    storage::TreePages tp = w.tree_pages();
    ASSERT_TRUE(storage::btree::put_at_leaf(s, tp, key, storage::ValueType::Tombstone, {}, std::move(loc->path),
                                            loc->leaf, {})
                    .ok());
    ASSERT_TRUE(w.commit().ok());
  }
  std::uint64_t before = read_count();
  auto out = scan("t", "");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(column(*out, 0), (std::vector<std::int64_t>{1, 2, 4, 5}));
  EXPECT_EQ(read_count() - before, 5u) << "the tombstone is counted";

  // The write transaction sees its own rows and none of the tombstone.
  {
    storage::WriteTxn w = begin_write();
    write_rows(w, def("t"), {ints({100, 0})});
    const sql::Expr where = parse_where("id > 4");
    auto in_txn = scan_index_keys(w, def("t"), &where, {}, std::nullopt,
                                  plan::plan_access_path(def("t"), &where, false, {}));
    ASSERT_TRUE(in_txn.ok()) << in_txn.error().message();
    EXPECT_EQ(column(*in_txn, 0), (std::vector<std::int64_t>{5, 100}));
    const sql::Expr point = parse_where("id = 100");
    EXPECT_EQ(column(*scan_index_keys(w, def("t"), &point, {}, std::nullopt,
                                      plan::plan_access_path(def("t"), &point, false, {})),
                     0),
              (std::vector<std::int64_t>{100}));
    EXPECT_EQ(column(*scan_index_keys(w, def("t"), nullptr, {}, 3, plan::FullScan{}), 0),
              (std::vector<std::int64_t>{1, 2, 4}));
  }

  // A token tripped before the call: Interrupted, nothing counted, on every path.
  const sql::TableSchema& t = def("t");
  for (std::string_view where : {"", "id = 2", "id > 1", "a = 2"}) {
    storage::ReadTxn r = db_->begin_read();
    auto token = std::make_shared<CancelToken>();
    token->cancel();
    r.set_cancel(token);
    std::optional<sql::Expr> e;
    if (!where.empty()) e = parse_where(where);
    before = read_count();
    const sql::Expr* f = e ? &*e : nullptr;
    auto res = scan_index_keys(r, t, f, {}, std::nullopt, plan::plan_access_path(t, f, false, {}));
    ASSERT_FALSE(res.ok()) << where;
    EXPECT_EQ(res.error().message(), "storage error: the operation was cancelled") << where;
    EXPECT_EQ(read_count(), before) << where;
  }
}

}  // namespace
}  // namespace viduvurar::exec
