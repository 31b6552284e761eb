// Index entry maintenance over real index trees: partial-index membership
// through updates, primary-key changes, unique refusals, the inverted-entry
// source, and the stored record layout.
#include <gtest/gtest.h>

#include "sql/catalog/pending_inverted.hpp"

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/table_definition.hpp"
#include "sql/catalog/table_record.hpp"
#include "sql/encoding/row_record.hpp"
#include "sql/exec/index/index_entries.hpp"
#include "sql/exec/insert/on_conflict.hpp"
#include "../catalog/catalog_fixture.hpp"

namespace viduvurar::exec {
namespace {

using sql::Value;

// Runs the index-maintenance functions against real trees in one write transaction, then checks
// their decisions and the entries they leave. table() adds its partial index only to an in-memory
// copy of the schema, so a test creates that index's tree itself before writing to it. table()
// also fills scope_, which exprs() reads, so it has to be called first. Inverted entries are
// queued rather than written at once, so tests count through entries().
class IndexEntries : public catalog::testing::CatalogTest {
 protected:
  // t(id, x, y) with a unique index on y and a partial index on x WHERE x > 0.
  sql::TableSchema table() {
    EXPECT_EQ(create({"CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER UNIQUE)"}), "");
    sql::TableSchema t = *catalog::find_table(catalog_, "t");
    auto pred = catalog::parse_stored_expr("x > 0");
    EXPECT_TRUE(pred.ok());
    // Column positions count from 0, so {1} is x. The new index lands behind the one made for
    // UNIQUE: indexes[0] is the unique index on y and indexes[1] is px, an order the tests below
    // rely on.
    t.indexes.push_back(
        catalog::index_on_columns("px", {1}, {sql::Collation::Binary}, false, "x > 0", std::move(pred).value()));
    t = catalog::rebuild_table_schema(std::move(t));
    scope_ = eval::build_column_scope(t.columns);
    return t;
  }
  // Entries in the tree once the queued inverted entries are written.
  std::uint64_t entries(storage::WriteTxn& w, const char* tree) {
    // Counting without this flush would miss the inverted entries still waiting in the
    // transaction's queue.
    EXPECT_TRUE(catalog::flush_inverted_entries(w).ok());
    auto n = w.table_entry_count(tree);
    EXPECT_TRUE(n.ok());
    return n.ok() ? *n : 0;
  }
  // The index expressions of `t` (which must outlive their use) over scope_.
  const IndexExpressions& exprs(const sql::TableSchema& t) {
    // Each call destroys the previous IndexExpressions and builds a new one in its place, so use
    // the result at once and don't keep it across another call.
    exprs_.emplace(t, scope_);
    return *exprs_;
  }
  eval::ColumnScope scope_;
  std::optional<IndexExpressions> exprs_;
  CancelTokenRef cancel_;
};

// Each step updates the row the previous step left, starting from x = 5, y = 10 with one entry in
// px. The order of the steps therefore matters: "enters the predicate" is an entry only because
// the row before it had x = -1.
TEST_F(IndexEntries, PartialIndexFollowsThePredicateThroughUpdates) {
  const sql::TableSchema t = table();
  storage::WriteTxn w = begin_write();
  ASSERT_TRUE(w.create_table("__idx_t_px").ok());
  std::vector<Value> row = {Value::integer(1), Value::integer(5), Value::integer(10)};
  ASSERT_TRUE(insert_index_entries(w, t, &exprs(t), row, std::span(row).first(1), cancel_).ok());
  EXPECT_EQ(entries(w, "__idx_t_px"), 1u);

  struct Step {
    const char* name;
    std::int64_t x, y;
    IndexUpdateDecision partial;
    IndexUpdateDecision unique;
    std::uint64_t partial_entries;
  };
  const Step steps[] = {
      {"leaves the predicate", -1, 10, {true, false}, {false, false}, 0},
      {"other column, still outside", -1, 11, {false, false}, {true, true}, 0},
      {"enters the predicate", 5, 11, {false, true}, {false, false}, 1},
      {"other column, still inside", 5, 12, {false, false}, {true, true}, 1},
  };
  std::vector<IndexUpdateDecision> decisions;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::vector<Value> next = {Value::integer(1), Value::integer(s.x), Value::integer(s.y)};
    ASSERT_TRUE(index_update_decisions(t, table_index_columns(t), &exprs(t), row, next, false, cancel_, decisions).ok());
    ASSERT_EQ(decisions.size(), 2u);
    // Decisions come in the order of t.indexes, so 0 is the unique index on y and 1 is px.
    EXPECT_EQ(decisions[0].remove_old, s.unique.remove_old);
    EXPECT_EQ(decisions[0].insert_new, s.unique.insert_new);
    EXPECT_EQ(decisions[1].remove_old, s.partial.remove_old);
    EXPECT_EQ(decisions[1].insert_new, s.partial.insert_new);
    // Removal needs the old row, since the entry's key is built from the old values; the insert
    // below uses the new one. In the first step px loses the entry for x = 5, and nothing replaces
    // it because -1 fails the predicate.
    for (std::size_t i = 0; i < 2; ++i) {
      if (decisions[i].remove_old) {
        ASSERT_TRUE(delete_index_entries(w, t, t.indexes[i], &exprs(t), row, std::span(row).first(1), cancel_).ok());
      }
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (!decisions[i].insert_new) continue;
      // insert_index_entries works through the indexes of the schema it is given. A copy holding
      // just this index keeps it away from the one whose decision was to stay as it is.
      sql::TableSchema only = t;
      only.indexes = {t.indexes[i]};
      ASSERT_TRUE(insert_index_entries(w, only, &exprs(only), next, std::span(next).first(1), cancel_).ok());
    }
    EXPECT_EQ(entries(w, "__idx_t_px"), s.partial_entries);
    row = next;
  }
}

// Only id changes, from 1 to 2, while x and y stay equal. Entries lead back to their row by its
// primary key, so comparing the indexed columns alone would leave entries that point at id 1. The
// true argument reports the key change and must force both halves of the rewrite.
TEST_F(IndexEntries, PrimaryKeyChangeRewritesEveryIndex) {
  const sql::TableSchema t = table();
  std::vector<Value> before = {Value::integer(1), Value::integer(5), Value::integer(10)};
  std::vector<Value> after = {Value::integer(2), Value::integer(5), Value::integer(10)};
  std::vector<IndexUpdateDecision> decisions;
  ASSERT_TRUE(index_update_decisions(t, table_index_columns(t), &exprs(t), before, after, true, cancel_, decisions).ok());
  for (const IndexUpdateDecision& d : decisions) {
    EXPECT_TRUE(d.remove_old);
    EXPECT_TRUE(d.insert_new);
  }
}

TEST_F(IndexEntries, UniqueIndexRefusesRepeatsButNotNulls) {
  sql::TableSchema t = table();
  // Drops px, whose tree is not created here, and leaves the unique index alone in the schema.
  t.indexes.pop_back();
  storage::WriteTxn w = begin_write();
  auto put = [&](std::int64_t id, Value y) -> std::string {
    std::vector<Value> row = {Value::integer(id), Value::integer(1), y};
    auto r = insert_index_entries(w, t, &exprs(t), row, std::span(row).first(1), cancel_);
    return r.ok() ? "" : r.error().message();
  };
  // NULLs do not count as equal to each other, so a second one is no repeat, while the second 7
  // below is.
  EXPECT_EQ(put(1, Value::null()), "");
  EXPECT_EQ(put(2, Value::null()), "");
  EXPECT_EQ(put(3, Value::integer(7)), "");
  EXPECT_EQ(put(4, Value::integer(7)), "unique constraint violated on index '__uq_t_0'");
  // The refused row did not take over the entry of the row it collided with.
  sql::ByteBuffer key;
  // The unique index's tree maps the encoded y to the encoded primary key. After id 4 is refused,
  // looking up 7 must still give 3.
  sql::encode_key_value(Value::integer(7), key);
  sql::ByteBuffer pk;
  sql::encode_key_value(Value::integer(3), pk);
  auto stored = w.get("__idx_t___uq_t_0", key);
  ASSERT_TRUE(stored.ok());
  ASSERT_TRUE(stored->has_value());
  EXPECT_EQ(**stored, pk);
}

// Gives the same two terms for whatever value it is asked about and keeps that value, so
// seen.size() is the number of times index maintenance called the source.
class RecordingSource final : public InvertedEntrySource {
 public:
  Result<void, sql::SqlError> items(ByteView, const Value& value, const sql::InvertedKind&, const CancelTokenRef&,
                                    sql::InvertedEntryList& out) override {
    seen.push_back(value);
    out.clear();
    out.add_term("a");
    out.add_term("b");
    return {};
  }
  std::vector<Value> seen;
};

// The fixture's table with one GIN index "g" on its second column instead of its own indexes.
sql::TableSchema gin_only_table(sql::TableSchema t) {
  t.indexes.clear();
  sql::IndexSchema gin = catalog::index_on_columns("g", {1}, {sql::Collation::Binary}, false);
  gin.kind.inverted = true;
  gin.kind.inv.kind = sql::InvertedKind::Kind::Gin;
  t.indexes.push_back(std::move(gin));
  return t;
}

TEST_F(IndexEntries, InvertedIndexesTakeTheirTermsFromOneSource) {
  // table() runs first and fills scope_; swapping the indexes leaves the columns alone, so the
  // scope still fits.
  const sql::TableSchema t = gin_only_table(table());
  RecordingSource source;
  // The source is a local object, so the previous one is put back before the test ends.
  InvertedEntrySource* previous = set_inverted_entry_source(&source);
  storage::WriteTxn w = begin_write();
  ASSERT_TRUE(w.create_table("__idx_t_g").ok());
  std::vector<Value> row = {Value::integer(1), Value::integer(5), Value::null()};
  ASSERT_TRUE(insert_index_entries(w, t, &exprs(t), row, std::span(row).first(1), cancel_).ok());
  EXPECT_EQ(entries(w, "__idx_t_g"), 2u);
  // Removal asks the source for the terms again to find which entries to delete. That makes two
  // calls in all, one for the insert and one here.
  ASSERT_TRUE(remove_index_entries(w, t, &exprs(t), row, std::span(row).first(1), cancel_).ok());
  EXPECT_EQ(entries(w, "__idx_t_g"), 0u);
  ASSERT_EQ(source.seen.size(), 2u);
  std::vector<Value> null_row = {Value::integer(2), Value::null(), Value::null()};
  ASSERT_TRUE(insert_index_entries(w, t, &exprs(t), null_row, std::span(null_row).first(1), cancel_).ok());
  // A NULL value has no terms to extract, so the source is not asked and the count stays at 2.
  EXPECT_EQ(source.seen.size(), 2u);
  set_inverted_entry_source(previous);
}

// Drives the same maintenance through insert_row_on_conflict, where the index must gain entries
// only if the row is really inserted.
TEST_F(IndexEntries, UpsertMaintainsInvertedIndexesThroughTheEntrySource) {
  const sql::TableSchema t = gin_only_table(table());
  RecordingSource source;
  InvertedEntrySource* previous = set_inverted_entry_source(&source);
  storage::WriteTxn w = begin_write();
  ASSERT_TRUE(w.create_table("__idx_t_g").ok());
  sql::OnConflictClause clause;
  auto plan = insert::resolve_conflict_target(clause, t);
  ASSERT_TRUE(plan.ok());
  insert::DoUpdateState state;
  insert::ConflictContext ctx;
  ctx.txn = &w;
  ctx.catalog = &catalog_;
  ctx.table = &t;
  // The context holds plain pointers, so the plan, state, scope and buffers must all stay alive
  // until the last write.
  ctx.plan = plan->get();
  ctx.state = &state;
  ctx.scope = &scope_;
  ctx.index_exprs = &exprs(t);
  std::vector<std::uint8_t> current, out;
  ctx.upsert_current = &current;
  ctx.upsert_out = &out;
  // Builds what an INSERT would propose: the encoded primary key, the stored record and the row's
  // values. An error is reported by the EXPECT and then returned as Skipped.
  auto write = [&](std::int64_t id) -> insert::ConflictOutcomeKind {
    std::vector<Value> row = {Value::integer(id), Value::integer(5), Value::null()};
    sql::ByteBuffer key, record;
    sql::encode_key_value(row[0], key);
    std::vector<Value> scratch;
    encode_stored_record(t, row, scratch, record);
    auto r = insert::insert_row_on_conflict(ctx, insert::ProposedRow{&key, &record, row, std::span(row).first(1)});
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->kind : insert::ConflictOutcomeKind::Skipped;
  };
  EXPECT_EQ(write(1), insert::ConflictOutcomeKind::Inserted);
  EXPECT_EQ(source.seen.size(), 1u);
  EXPECT_EQ(entries(w, "__idx_t_g"), 2u);
  // The second row with id 1 meets the first on the primary key and is skipped, so the tree keeps
  // its two entries.
  EXPECT_EQ(write(1), insert::ConflictOutcomeKind::Skipped);
  EXPECT_EQ(entries(w, "__idx_t_g"), 2u);
  set_inverted_entry_source(previous);
}

TEST_F(IndexEntries, StoredRecordLeavesVirtualAndDroppedSlotsNull) {
  ASSERT_EQ(create({"CREATE TABLE v (id INTEGER PRIMARY KEY, a INTEGER, g INTEGER GENERATED ALWAYS AS (a + 1) "
                    "VIRTUAL, b TEXT)"}),
            "");
  sql::TableSchema t = *catalog::find_table(catalog_, "v");
  t.dropped_positions = {3};
  t = catalog::rebuild_table_schema(std::move(t));
  // No value here is NULL, so the two NULLs counted below come from the encoding: one for the
  // virtual column g, one for the dropped slot.
  std::vector<Value> row = {Value::integer(1), Value::integer(2), Value::integer(3), Value::text("x")};
  std::vector<Value> scratch;
  sql::ByteBuffer out;
  encode_stored_record(t, row, scratch, out);
  ASSERT_EQ(scratch.size(), t.physical_columns.size());
  std::size_t nulls = 0;
  for (const Value& v : scratch) nulls += v.is_null() ? 1 : 0;
  EXPECT_EQ(nulls, 2u);
  auto header = sql::read_record_header(out);
  ASSERT_TRUE(header.ok());
  // The NULL slots still count in the record header, which keeps the stored columns at their
  // physical positions.
  EXPECT_EQ(header->count, t.physical_columns.size());
}

}  // namespace
}  // namespace viduvurar::exec
