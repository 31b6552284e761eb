// Persisting an ANN index: the write refuses a table whose tree changed since
// the rows were read, and the connection's refusals that SQL cannot reach
// from Python alone.
#include <gtest/gtest.h>

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/state_registry.hpp"
#include "sql/connection/ann_methods.hpp"
#include "sql/connection/connection_fixture.hpp"
#include "sql/exec/ann/ann_persist.hpp"
#include "sql/exec/ann/ann_record.hpp"

namespace viduvurar::exec {
namespace {

using connection::testing::ConnectionTest;

// Takes rows from a scan of one snapshot through a build to a record write, and checks where these
// steps refuse. The root stamp taken with the rows ties the write to the tree they came from. The
// fixture holds a three-row table whose third vector is NULL, so two rows are indexed; the first
// test calls the exec steps by hand and the second goes through the connection's functions.
class AnnPersist : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    run("CREATE TABLE docs (id INTEGER PRIMARY KEY, cat TEXT, emb VECTOR(2))");
    run("INSERT INTO docs VALUES (1, 'a', CAST('[0,0]' AS VECTOR(2))), (2, 'b', CAST('[1,0]' AS VECTOR(2))), "
        "(3, 'a', NULL)");
    run("CREATE INDEX docs_ann ON docs USING ann (emb) WITH (filters = 'cat')");
  }
  const sql::TableSchema& docs() { return *catalog::find_table(conn_->catalog, "docs"); }
  AnnIndexDecl decl() { return ann_index_decl(docs(), docs().indexes.at(0)); }
};

TEST_F(AnnPersist, BuildThenWriteChecksTheRootStamp) {
  AnnPersistBuild build;
  {
    // The stamp and the rows have to come from the same snapshot, and the block ends it before the
    // UPDATE below commits.
    storage::ReadTxn snap = db_->begin_read();
    const auto root = snap.table_root("docs").value().value();
    AnnScanOutput scan = ann_segment_fingerprint(snap, docs(), decl()).value();
    build = build_ann_persist(std::move(scan), decl(), AnnRootStamp{root.first, root.second}, nullptr).value();
  }
  // Row 3 has no vector, so 2 of the 3 rows count; their filter values 'a' and 'b' make the two
  // dictionary entries below.
  EXPECT_EQ(build.manifest.n, 2u);
  EXPECT_EQ(build.manifest.dimension, 2);
  EXPECT_EQ(build.manifest.chunk_count, 1u);
  EXPECT_EQ(parse_ann_segment_header(build.header).value().dictionaries.at(0).size(), 2u);
  // Another commit changes the table before the write.
  run("UPDATE docs SET cat = 'c' WHERE id = 3");
  {
    // The UPDATE touched just the filter value of row 3, which is not indexed; the write is still
    // refused, since the check is on the tree's root and not on the indexed values.
    storage::WriteTxn txn = db_->begin_write().value();
    auto w = write_ann_segment(txn, docs(), build);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().message(),
              "invalid value: table changed while the ANN index was being built; retry persistence");
  }
  // No rows: nothing to persist.
  auto none = build_ann_persist(AnnScanOutput{}, decl(), AnnRootStamp{}, nullptr);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "invalid value: nothing to persist: the table has no indexable (non-NULL) vectors");
  // A tripped token stops it before the build.
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  storage::ReadTxn snap = db_->begin_read();
  auto cancelled = build_ann_persist(ann_segment_fingerprint(snap, docs(), decl()).value(), decl(), AnnRootStamp{},
                                     token.get());
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is_interrupted());
}

TEST_F(AnnPersist, ConnectionRefusals) {
  run("CREATE TEMP TABLE docs_t (id INTEGER PRIMARY KEY, emb VECTOR(2))");
  auto temp = connection::persist_ann_index(*conn_, "docs_t", "emb");
  ASSERT_FALSE(temp.ok());
  EXPECT_EQ(temp.error().message(), "invalid value: persist_ann_index: TEMP tables are not persistable");
  // The error names the column, so 'DOCS' was already matched to docs without regard to case.
  auto column = connection::ann_cache_status(*conn_, "DOCS", "nope");
  ASSERT_FALSE(column.ok());
  EXPECT_EQ(column.error().message(), "column 'nope' not found");
  // Persisting caches the built index under the commit's generation.
  const exec::AnnSegmentManifest m = connection::persist_ann_index(*conn_, "Docs", "EMB").value();
  EXPECT_EQ(m.n, 2u);
  const auto status = connection::ann_cache_status(*conn_, "docs", "emb").value();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->origin.loaded);
  EXPECT_FALSE(status->origin.refusal);
  storage::ReadTxn snap = db_->begin_read();
  // This snapshot was opened after persisting, with no commit between, so its generation is that
  // of the persist commit.
  EXPECT_EQ(status->generation, snap.generation());
}

}  // namespace
}  // namespace viduvurar::exec
