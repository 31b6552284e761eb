// The deletion queue of row mutation over real index trees: entries stay in
// their trees until the flush, which leaves the trees as removing each row's
// entries one by one does (a partial index only for the rows in it, an
// inverted index's every term), empties the queue, and writes the inverted
// entries an INSERT left queued before removing any.
#include <gtest/gtest.h>

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/pending_inverted.hpp"
#include "sql/catalog/table_definition.hpp"
#include "sql/catalog/table_record.hpp"
#include "sql/exec/index/index_entries.hpp"
#include "sql/exec/write/index_deletion_queue.hpp"
#include "../catalog/catalog_fixture.hpp"

namespace viduvurar::exec {
namespace {

using sql::Value;

class TwoTerms final : public InvertedEntrySource {
 public:
  Result<void, sql::SqlError> items(ByteView, const Value& value, const sql::InvertedKind&, const CancelTokenRef&,
                                    sql::InvertedEntryList& out) override {
    out.clear();
    const char* first[] = {"t-2", "t-1", "t0", "t1", "t2"};
    const char* second[] = {"u-1", "u0", "u1"};
    out.add_term(first[value.as_int() % 3 + 2]);
    out.add_term(second[value.as_int() % 2 + 1]);
    return {};
  }
};

class IndexDeletionQueueTest : public catalog::testing::CatalogTest {
 protected:
  // t(id, x, y): unique on y, partial on x WHERE x > 0, GIN-kind "g" on x
  // (its terms from TwoTerms).
  sql::TableSchema table() {
    EXPECT_EQ(create({"CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER UNIQUE)"}), "");
    sql::TableSchema t = *catalog::find_table(catalog_, "t");
    auto pred = catalog::parse_stored_expr("x > 0");
    EXPECT_TRUE(pred.ok());
    t.indexes.push_back(
        catalog::index_on_columns("px", {1}, {sql::Collation::Binary}, false, "x > 0", std::move(pred).value()));
    sql::IndexSchema gin = catalog::index_on_columns("g", {1}, {sql::Collation::Binary}, false);
    gin.kind.inverted = true;
    gin.kind.inv.kind = sql::InvertedKind::Kind::Gin;
    t.indexes.push_back(std::move(gin));
    t = catalog::rebuild_table_schema(std::move(t));
    scope_ = eval::build_column_scope(t.columns);
    exprs_.emplace(t, scope_);
    return t;
  }
  static std::vector<Value> row(std::int64_t id) {
    return {Value::integer(id), Value::integer(id % 4 - 1), Value::integer(100 + id)};
  }
  std::vector<std::uint64_t> counts(storage::WriteTxn& w, const sql::TableSchema& t) {
    std::vector<std::uint64_t> out;
    for (const sql::IndexSchema& ix : t.indexes) {
      auto n = w.table_entry_count(catalog::index_tree_name(t.name, ix.name));
      EXPECT_TRUE(n.ok());
      out.push_back(n.ok() ? *n : 0);
    }
    return out;
  }
  // The index contents after inserting rows 1..20 and removing `removed`
  // one row at a time, or through the queue.
  std::vector<std::uint64_t> after_removing(const sql::TableSchema& t, const std::vector<std::int64_t>& removed,
                                            bool queued) {
    storage::WriteTxn w = begin_write();
    for (const char* tree : {"__idx_t_px", "__idx_t_g"}) EXPECT_TRUE(w.create_table(tree).ok());
    for (std::int64_t id = 1; id <= 20; ++id) {
      const std::vector<Value> r = row(id);
      EXPECT_TRUE(insert_index_entries(w, t, &*exprs_, r, std::span(r).first(1), cancel_).ok());
    }
    IndexDeletionQueue queue;
    for (std::int64_t id : removed) {
      const std::vector<Value> r = row(id);
      if (queued)
        EXPECT_TRUE(queue.gather(w, t, &*exprs_, r, std::span(r).first(1), cancel_).ok());
      else
        EXPECT_TRUE(remove_index_entries(w, t, &*exprs_, r, std::span(r).first(1), cancel_).ok());
    }
    if (queued) {
      EXPECT_EQ(queue.holds("t"), !removed.empty());
      EXPECT_FALSE(queue.holds("u"));
      // Nothing is removed before the flush (the INSERT's inverted entries
      // are still queued too: the flush writes them first).
      EXPECT_EQ(counts(w, t)[0], 20u);
      EXPECT_TRUE(catalog::has_deferred_inverted_entries(w));
      EXPECT_TRUE(queue.flush(w).ok());
      EXPECT_TRUE(queue.empty());
      EXPECT_FALSE(queue.holds("t"));
    }
    EXPECT_TRUE(catalog::flush_inverted_entries(w).ok());
    return counts(w, t);
  }
  eval::ColumnScope scope_;
  std::optional<IndexExpressions> exprs_;
  CancelTokenRef cancel_;
};

TEST_F(IndexDeletionQueueTest, FlushLeavesTheTreesOfRowByRowRemoval) {
  const sql::TableSchema t = table();
  TwoTerms terms;
  InvertedEntrySource* before = set_inverted_entry_source(&terms);
  struct Case {
    const char* name;
    std::vector<std::int64_t> removed;
  };
  const Case cases[] = {
      {"nothing", {}},
      {"one row inside the partial index", {2}},
      {"rows in and out of the partial index, out of order", {17, 3, 4, 12, 1, 8}},
      {"every row", {20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint64_t> one_by_one = after_removing(t, c.removed, false);
    EXPECT_EQ(after_removing(t, c.removed, true), one_by_one);
  }
  // The sizes themselves: 20 unique entries, 10 rows with x > 0, two terms a row.
  EXPECT_EQ(after_removing(t, {}, true), (std::vector<std::uint64_t>{20, 10, 40}));
  EXPECT_EQ(after_removing(t, {17, 3, 4, 12, 1, 8}, true), (std::vector<std::uint64_t>{14, 9, 28}));
  set_inverted_entry_source(before);
}

}  // namespace
}  // namespace viduvurar::exec
