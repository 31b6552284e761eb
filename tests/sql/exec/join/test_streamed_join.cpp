// A join chain with a true cross product streamed to a sink gives the rows,
// order and error of the same chain joined whole.
#include <gtest/gtest.h>

#include <memory>

#include "../exec_test_util.hpp"
#include "join_test_util.hpp"
#include "sql/exec/join/index_probe_join.hpp"
#include "sql/exec/join/join_chain.hpp"
#include "sql/exec/join/streamed_join.hpp"
#include "sql/plan/plan_fixture.hpp"

namespace viduvurar::exec::test {
namespace {

// Keeps every row; after `stop_after` rows it asks for no more.
class Collect final : public JoinRowSink {
 public:
  explicit Collect(std::size_t stop_after = SIZE_MAX) : stop_after_(stop_after) {}
  Result<bool, sql::SqlError> take(std::vector<Row>& rows) override {
    for (Row& r : rows) {
      if (kept.size() == stop_after_) break;
      kept.push_back(std::move(r));
    }
    ++calls;
    return kept.size() < stop_after_;
  }
  std::vector<Row> kept;
  std::size_t calls = 0;

 private:
  std::size_t stop_after_;
};

std::string render(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& r : rows) {
    out += '(';
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (i) out += ',';
      out += render_join_value(r[i]);
    }
    out += ')';
  }
  return out;
}

class StreamedJoin : public plan::testing::PlanTest {
 protected:
  void SetUp() override {
    PlanTest::SetUp();
    ASSERT_EQ(create({"CREATE TABLE p (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER)",
                      "CREATE TABLE q (id INTEGER PRIMARY KEY, k INTEGER, x INTEGER)",
                      "CREATE TABLE s (id INTEGER PRIMARY KEY, name TEXT)",
                      "CREATE TABLE o (id INTEGER PRIMARY KEY, pid INTEGER, v INTEGER)",
                      "CREATE TABLE n (id INTEGER PRIMARY KEY)"}),
              "");
    storage::WriteTxn w = begin_write();
    put(w, "p", {{I(1), I(1), I(10)}, {I(2), I(2), I(20)}, {I(3), N(), I(30)}});
    put(w, "q", {{I(10), I(1), I(5)}, {I(11), I(3), I(25)}, {I(12), N(), I(35)}, {I(13), I(1), I(15)}});
    put(w, "s", {{I(1), T("x")}, {I(2), T("y")}});
    put(w, "o", {{I(10), I(1), I(0)}, {I(11), I(2), I(1)}, {I(12), I(1), I(2)}});
    // 1..64: a product of two is joined in several pieces.
    std::vector<JRow> ids;
    for (std::int64_t i = 1; i <= 64; ++i) ids.push_back({I(i)});
    put(w, "n", ids);
    ASSERT_TRUE(w.commit().ok());
  }
  void put(storage::WriteTxn& w, const char* table, const std::vector<JRow>& rows) {
    plan::testing::write_table_rows(w, *catalog::find_table(catalog_, table), rows);
  }

  struct Outcome {
    std::string error;
    std::string rows;
    bool streams = false;   // the chain has a streamed tail
    bool streamed = false;  // the rows went to the sink
  };
  // The block's chain joined whole, or streamed to `sink`, with the block's
  // WHERE decided by the join.
  Outcome run(std::string_view sql, JoinRowSink* sink) {
    Outcome o;
    const sql::SelectStmt block = parse_block(sql);
    auto sources = resolve_join_sources(catalog_, block);
    EXPECT_TRUE(sources.ok()) << sql;
    const std::optional<JoinColumnPlan> plan = prepare_join(block, *sources);
    storage::ReadTxn snapshot = db_->begin_read();
    const JoinProbePlan probes = plan_probe_joins(block.joins, *sources);
    auto joined = join_two_sources(RunView(snapshot, {}), block.joins, *sources, plan ? &*plan : nullptr, &probes,
                                   {}, where_decided_by_join(block), sink);
    o.streams = streamed_join_start(block.joins, *sources).has_value();
    if (!joined.ok()) {
      o.error = joined.error().message();
      return o;
    }
    o.streamed = joined->streamed;
    o.rows = render(joined->rows);
    return o;
  }
};

TEST_F(StreamedJoin, SameRowsAndErrorsAsTheWholeChain) {
  struct Case {
    const char* sql;
    bool streams;
    const char* error;  // the error both give, or empty
  };
  const Case cases[] = {
      // Products of two, three and four items; a star keeps full rows.
      {"SELECT p.id, q.id FROM p, q", true, ""},
      {"SELECT * FROM p, q, s", true, ""},
      {"SELECT p.id, q.id, s.id, o.id FROM p, q, s, o", true, ""},
      // Only a non-equality, in ON or in WHERE; NULLs compare to nothing.
      {"SELECT p.id, q.id FROM p JOIN q ON p.x > q.x", true, ""},
      {"SELECT p.id, q.id, s.name FROM p, q, s WHERE p.k < q.k AND s.id <= p.id", true, ""},
      // Keyed and outer clauses after the product stream with it.
      {"SELECT p.id, q.id, o.id FROM p, q JOIN o ON o.pid = p.id", true, ""},
      {"SELECT p.id, q.id, o.id FROM p, q LEFT JOIN o ON o.pid = q.k AND o.v > 0", true, ""},
      {"SELECT p.id, s.id, q.id FROM p JOIN q ON p.k = q.k CROSS JOIN s", true, ""},
      // RIGHT after the product, or expression keys: joined whole.
      {"SELECT p.id, q.id, o.id FROM p, q RIGHT JOIN o ON o.pid = p.id", false, ""},
      {"SELECT p.id, q.id, o.id FROM p, q JOIN o ON o.pid = q.k + 0", false, ""},
      {"SELECT p.id, q.id FROM p JOIN q ON p.k = q.k", false, ""},
      // A clause's error found late wins over a later clause's found early
      // in the stream; the WHERE clause's error ranks after both.
      {"SELECT p.id FROM p, q JOIN s ON s.id > 10 / (p.id - 3) JOIN o ON CAST(o.id || 'z' AS INTEGER) > 0",
       true, "division by zero"},
      {"SELECT p.id FROM p, q JOIN o ON CAST(o.id || 'z' AS INTEGER) > 0 WHERE 1 / (q.id - 10) > 0", true,
       "invalid value: cannot cast '10z' to INTEGER"},
      {"SELECT p.id FROM p, q WHERE 1 / (q.id - 13) > 0", true, "division by zero"},
      // The same across the pieces of a larger product: the rows in order,
      // a WHERE error of the first piece lost to the clause's own error in
      // the last, a late error of an earlier clause winning over the early
      // one of a later clause.
      {"SELECT a.id, b.id FROM n a, n b WHERE a.id + b.id > 120 OR a.id * b.id = 64", true, ""},
      {"SELECT count(*) FROM n a, n b, p WHERE a.id < b.id", true, ""},
      {"SELECT a.id FROM n a JOIN n b ON 10 / (a.id - 60) <> 0 WHERE CAST(b.id || 'z' AS INTEGER) > 0", true,
       "division by zero"},
      {"SELECT a.id FROM n a, n b JOIN s ON 10 / (a.id - 64) <> 0 JOIN o ON CAST(o.id || 'z' AS INTEGER) > 0",
       true, "division by zero"},
      {"SELECT a.id FROM n a, n b WHERE 10 / (a.id - 64) <> 0", true, "division by zero"},
  };
  for (const Case& c : cases) {
    const Outcome whole = run(c.sql, nullptr);
    Collect sink;
    const Outcome streamed = run(c.sql, &sink);
    EXPECT_EQ(streamed.streams, c.streams) << c.sql;
    EXPECT_EQ(streamed.error, whole.error) << c.sql;
    EXPECT_EQ(whole.error, c.error) << c.sql;
    if (!whole.error.empty()) continue;
    EXPECT_EQ(streamed.streamed, c.streams) << c.sql;
    EXPECT_EQ(c.streams ? render(sink.kept) : streamed.rows, whole.rows) << c.sql;
    if (c.streams) {
      EXPECT_EQ(streamed.rows, "") << c.sql;
    }
  }
}

TEST_F(StreamedJoin, ASinkThatWantsNoMoreEndsAnErrorFreeStream) {
  // Nothing in a bare product can fail: the stream stops at the sink's word.
  Collect first_two(2);
  const Outcome o = run("SELECT p.id, q.id, s.id FROM p, q, s", &first_two);
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(render(first_two.kept), "(1,10,1)(1,10,2)");
  EXPECT_EQ(first_two.calls, 1u);

  // A WHERE that may still fail keeps the stream going to its end.
  Collect first_one(1);
  const Outcome failing = run("SELECT p.id FROM p, q WHERE 1 / (q.id - 13) > 0", &first_one);
  EXPECT_EQ(failing.error, "division by zero");
}

// Counts rows; takes counts in place of rows when offered.
class Count final : public JoinRowSink {
 public:
  Result<bool, sql::SqlError> take(std::vector<Row>& rows) override {
    rows_sent += rows.size();
    return true;
  }
  bool take_count(std::uint64_t n) override {
    counted += n;
    return true;
  }
  std::uint64_t rows_sent = 0;
  std::uint64_t counted = 0;
};

TEST_F(StreamedJoin, ABareProductIsCountedWithoutBuildingItsRows) {
  struct Case {
    const char* sql;
    std::uint64_t counted, sent;
  };
  const Case cases[] = {
      {"SELECT count(*) FROM n a, n b, p", 64 * 64 * 3, 0},
      // A keyed clause before the bare tail: its rows are built, the tail's counted.
      {"SELECT count(*) FROM n a JOIN p ON p.id = a.id CROSS JOIN n b, q", 3 * 64 * 4, 0},
      // A condition or a WHERE clause in the tail: every row is built.
      {"SELECT count(*) FROM n a, n b WHERE a.id < b.id", 0, 64 * 63 / 2},
      {"SELECT count(*) FROM n a, p LEFT JOIN q ON q.k = p.k", 0, 64 * 4},
      {"SELECT count(*) FROM n a, p JOIN q ON q.x > p.x", 0, 64 * 6},
  };
  for (const Case& c : cases) {
    Count sink;
    const Outcome o = run(c.sql, &sink);
    ASSERT_EQ(o.error, "") << c.sql;
    EXPECT_EQ(sink.counted, c.counted) << c.sql;
    EXPECT_EQ(sink.rows_sent, c.sent) << c.sql;
  }
}

TEST_F(StreamedJoin, ACancelledTokenEndsTheStream) {
  storage::ReadTxn snapshot = db_->begin_read();
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  snapshot.set_cancel(token);
  const sql::SelectStmt block = parse_block("SELECT p.id FROM p, q, s");
  auto sources = resolve_join_sources(catalog_, block);
  ASSERT_TRUE(sources.ok());
  Collect sink;
  const JoinProbePlan probes = plan_probe_joins(block.joins, *sources);
  auto joined = join_two_sources(RunView(snapshot, {}), block.joins, *sources, nullptr, &probes, {}, nullptr, &sink);
  ASSERT_FALSE(joined.ok());
  EXPECT_TRUE(joined.error().is_interrupted());
  EXPECT_TRUE(sink.kept.empty());
}

}  // namespace
}  // namespace viduvurar::exec::test
