// The SQL side of the ANN index that does not depend on the query plan:
// rows and fingerprints from a table scan, the cache entries and their
// currency, and the persisted record's header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "sql/catalog/lookup.hpp"
#include "sql/catalog/state_registry.hpp"
#include "sql/connection/connection_fixture.hpp"
#include "sql/exec/ann/ann_cache.hpp"
#include "sql/exec/ann/ann_record.hpp"
#include "sql/exec/ann/ann_rows.hpp"
#include "storage/crypto/blake3.hpp"

namespace viduvurar::exec {
namespace {

using connection::testing::ConnectionTest;

// Checks the path from a table scan to a usable index: the scan yields rows, filter dictionaries
// and a content fingerprint, a build turns them into a cache entry, and a persisted record can
// stand in for the build. Entries live in the database's state registry under a key, tagged with
// the generation they were read at, and later commits decide whether they may still be taken. The
// fixture's rows are picked for the edges: a negative key, two spellings equal under NOCASE, and a
// NULL vector.
class AnnSql : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    run("CREATE TABLE docs (id INTEGER PRIMARY KEY, cat TEXT COLLATE NOCASE, emb VECTOR(2))");
    run("INSERT INTO docs VALUES (1, 'a', CAST('[0,0]' AS VECTOR(2))), (2, 'A', CAST('[1,0]' AS VECTOR(2))), "
        "(3, 'b', NULL), (4, 'c', CAST('[5,5]' AS VECTOR(2))), (-1, 'b', CAST('[2,2]' AS VECTOR(2)))");
  }
  const sql::TableSchema& docs() { return *catalog::find_table(conn_->catalog, "docs"); }
  // The table has no ANN index of its own, so the declaration is put together by hand: column 1 is
  // cat, column 2 is emb, and the metric keeps its default.
  AnnIndexDecl decl(bool filters = true) {
    AnnIndexDecl d;
    if (filters) d.filter_columns = {1};
    d.vector_column = 2;
    d.dimension = 2;
    return d;
  }
  AnnScanOutput scan(const AnnIndexDecl& d) {
    storage::ReadTxn snap = db_->begin_read();
    return ann_segment_fingerprint(snap, docs(), d).value();
  }
};

TEST_F(AnnSql, RowsDictionariesAndFingerprint) {
  const AnnScanOutput out = scan(decl());
  ASSERT_EQ(out.rows.size(), 4u);  // the NULL vector is left out
  // Key order: -1, 1, 2, 4; 'a' and 'A' share a code under NOCASE.
  EXPECT_EQ(out.rows[0].row_id, static_cast<std::uint64_t>(-1));
  // Codes follow first appearance in key order: row -1 brings 'b' as 0, row 1 brings 'a' as 1, row
  // 2 reuses 1 for 'A', and row 4 brings 'c' as 2. That makes three dictionary entries for four
  // rows.
  EXPECT_EQ(out.rows[0].attributes, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(out.rows[1].attributes, out.rows[2].attributes);
  EXPECT_EQ(out.rows[3].attributes, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(out.dictionaries[0].size(), 3u);
  EXPECT_EQ(scan(decl()).content_fingerprint, out.content_fingerprint);
  // The fingerprint tells the plain values apart and covers every change.
  const auto before = out.content_fingerprint;
  EXPECT_NE(scan(decl(false)).content_fingerprint, before);
  // 'b' and 'B' are equal under NOCASE and row 3 has no vector, so the indexed rows and their
  // codes stay as they were; the fingerprint has to move all the same.
  run("UPDATE docs SET cat = 'B' WHERE id = 3");
  EXPECT_NE(scan(decl()).content_fingerprint, before);  // a NULL-vector row still counts
  AnnIndexDecl bad = decl();
  bad.vector_column = 0;
  storage::ReadTxn snap = db_->begin_read();
  EXPECT_EQ(ann_segment_fingerprint(snap, docs(), bad).error().message(),
            "invalid value: vector column must be non-PK for ANN build");
  // The INTEGER key as a filter value.
  AnnIndexDecl by_key = decl();
  by_key.filter_columns = {0};
  const AnnScanOutput keyed = scan(by_key);
  // Keys do not repeat, so the four indexed rows give four entries.
  EXPECT_EQ(keyed.dictionaries[0].size(), 4u);
}

TEST_F(AnnSql, CacheEntriesAndCurrency) {
  auto registry = catalog::state_registry_of(*db_);
  storage::ReadTxn snap = db_->begin_read();
  const catalog::CommitCounter g{snap.generation()};
  auto entry = build_ann_index(snap, docs(), decl(), std::nullopt, g).value();
  ASSERT_TRUE(entry);
  // Keys -1, 1, 2, 4: the covered bound is the largest signed key.
  EXPECT_EQ(entry->max_covered_key, 4);
  // As an unsigned row id, -1 is 2^64 - 1, the largest there is. It could not serve as a bound for
  // appended keys, which is why the entry holds the signed bound 4 beside it.
  EXPECT_EQ(entry->index->max_row_id(), static_cast<std::uint64_t>(-1));
  const std::string key = ann_cache_key("DOCS", 2, vector::DistanceMetric::L2);
  EXPECT_EQ(key, "ann:docs:2:l2");
  auto installed = install_ann_state(*registry, entry, key, "docs").value();
  EXPECT_EQ(installed, entry);
  const AnnStateConfig config = ann_build_config(decl(), docs());
  EXPECT_EQ(ann_cache_take(*registry, key, "docs", config, g).value(), entry);
  const auto status = ann_cache_status(*registry, "docs", 2);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->origin.loaded);
  EXPECT_EQ(status->generation, g.value);
  // An append above the bound keeps it; a write below it drops it.
  run("INSERT INTO docs VALUES (10, 'a', CAST('[9,9]' AS VECTOR(2)))");
  // Key 10 lies above the bound 4, so the entry is still handed out for the newer generation,
  // although it does not hold the new row.
  storage::ReadTxn later = db_->begin_read();
  EXPECT_EQ(ann_cache_take(*registry, key, "docs", config, catalog::CommitCounter{later.generation()}).value(), entry);
  // Key 0 is new too, but it falls below the bound 4, in the range the entry claims to cover.
  // Taking it now gives a null pointer, and the status below shows that the entry has left the
  // registry.
  run("INSERT INTO docs VALUES (0, 'a', CAST('[9,9]' AS VECTOR(2)))");
  storage::ReadTxn last = db_->begin_read();
  EXPECT_EQ(ann_cache_take(*registry, key, "docs", config, catalog::CommitCounter{last.generation()}).value(), nullptr);
  EXPECT_FALSE(ann_cache_status(*registry, "docs", 2));
  // A value of another type under the key.
  {
    auto lock = registry->lock();
    registry->insert(key, catalog::RegistryValue::of(std::make_shared<const int>(7)));
  }
  // A foreign value under the key is reported as an error, not passed off as a miss.
  EXPECT_EQ(ann_cache_take(*registry, key, "docs", config, g).error().message(),
            "invalid value: ANN cache type mismatch for ann:docs:2:l2");
  // An overlay-read state is never installed.
  auto overlay = build_ann_index(last, docs(), decl(), std::nullopt, kOverlayGeneration).value();
  {
    // The int from the step above has to go first, so that the empty status below can be put down
    // to the overlay state not being installed.
    auto lock = registry->lock();
    registry->remove(key);
  }
  // The caller gets its state back and can use it, while the registry stays without an entry.
  EXPECT_EQ(install_ann_state(*registry, overlay, key, "docs").value(), overlay);
  EXPECT_FALSE(ann_cache_status(*registry, "docs", 2));
  // Only NULL vectors: no entry.
  run("CREATE TABLE e (id INTEGER PRIMARY KEY, emb VECTOR(2))");
  run("INSERT INTO e VALUES (1, NULL)");
  storage::ReadTxn empty = db_->begin_read();
  AnnIndexDecl e_decl;
  e_decl.vector_column = 1;
  e_decl.dimension = 2;
  // Having nothing to index is a success that holds a null pointer, not an error.
  EXPECT_EQ(build_ann_index(empty, *catalog::find_table(conn_->catalog, "e"), e_decl, std::nullopt, g).value(), nullptr);
}

// A cached index stays in use across an UPDATE that changes no row id,
// vector or filter value of the indexed rows, and the top-k still reads the
// rows as updated; any other UPDATE drops it, and the next top-k sees the
// change.
TEST(AnnCacheAcrossUpdates, KeptOnlyWhenNoIndexedValueCanChange) {
  struct Case {
    const char* setup;   // run after the index is built, before the cached read
    const char* update;
    bool kept;
    std::vector<std::int64_t> ids;  // the top-2 of 'a' nearest [0,0] afterwards
    double score_of_first;
  };
  // Rows 1 to 3 are 'a' at distances 0, 1 and 2 from the query point. Moving row 1 to [100,100] or
  // to 'b' leaves 2 and 3 in front, the first with score 2.0; renaming key 2 to 10 gives 1 and 10.
  // In the last case the UPDATE sets a score as in the first, yet the BEFORE UPDATE trigger alone
  // is enough to drop the entry, though it writes just to log.
  const Case cases[] = {
      {"", "UPDATE t SET score = 9 WHERE id = 1", true, {1, 2}, 9.0},
      {"", "UPDATE t SET score = score + 1, note = 'x' WHERE cat = 'a'", true, {1, 2}, 2.0},
      {"", "UPDATE t SET emb = CAST('[100,100]' AS VECTOR(2)) WHERE id = 1", false, {2, 3}, 2.0},
      {"", "UPDATE t SET cat = 'b' WHERE id = 1", false, {2, 3}, 2.0},
      {"", "UPDATE t SET id = 10 WHERE id = 2", false, {1, 10}, 1.0},
      {"CREATE TRIGGER tr BEFORE UPDATE ON t FOR EACH ROW UPDATE log SET n = n + 1", "UPDATE t SET score = 9 WHERE id = 1",
       false, {1, 2}, 9.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.update);
    auto db = connection::testing::memory_database();
    auto conn = connection::testing::open(db);
    // A failed statement is recorded and yields an empty result, so the test can go on to its own
    // checks without reading the value of an error.
    const auto run = [&](const std::string& sql) {
      auto r = conn->execute(sql, {});
      EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().message());
      return r.ok() ? std::move(r).value() : connection::ExecutionResult::empty();
    };
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, cat TEXT, score REAL, note TEXT, emb VECTOR(2))");
    run("CREATE INDEX t_ann ON t USING ann (emb) WITH (metric = 'l2', filters = 'cat')");
    run("CREATE TABLE log (id INTEGER PRIMARY KEY, n INTEGER)");
    run("INSERT INTO log VALUES (1, 0)");
    // Row 4 sits right on the query point but in 'b': it would show up in the top two if the
    // filter were not applied.
    run("INSERT INTO t VALUES (1, 'a', 1.0, NULL, CAST('[0,0]' AS VECTOR(2))), (2, 'a', 2.0, NULL, CAST('[1,0]' AS "
        "VECTOR(2))), (3, 'a', 3.0, NULL, CAST('[2,0]' AS VECTOR(2))), (4, 'b', 4.0, NULL, CAST('[0,0]' AS VECTOR(2)))");
    // The trigger is made before the first top-k, so that the UPDATE is the one statement between
    // the two status reads.
    if (*c.setup) run(c.setup);
    const std::string top = "SELECT id, score FROM t WHERE cat = 'a' ORDER BY emb <-> CAST('[0,0]' AS VECTOR(2)) LIMIT 2";
    run(top);
    auto registry = catalog::state_registry_of(*db);
    const auto before = ann_cache_status(*registry, "t", 4);
    ASSERT_TRUE(before);
    run(c.update);
    // Read before the second top-k, since that query may cache an index again and hide the drop.
    // Column 4 is emb.
    const auto after = ann_cache_status(*registry, "t", 4);
    EXPECT_EQ(after.has_value(), c.kept);
    if (after) {
      // The same generation as before means that the old entry was kept and not replaced by a new
      // build.
      EXPECT_EQ(after->generation, before->generation);
    }
    const auto result = run(top);
    ASSERT_TRUE(result.rows());
    const auto& got = result.rows()->rows;
    ASSERT_EQ(got.size(), c.ids.size());
    for (std::size_t i = 0; i < c.ids.size(); ++i) EXPECT_EQ(got[i].at(0).as_int(), c.ids[i]);
    EXPECT_EQ(got[0].at(1).as_real(), c.score_of_first);
  }
}

// Writes the table's record by hand, as persisting does: the header of the
// index built from `snap` and its body in chunks.
void write_record(storage::Database& db, storage::ReadTxn& snap, const sql::TableSchema& t, const AnnIndexDecl& d,
                  std::uint16_t version = kAnnSegmentVersion) {
  AnnScanOutput scan = ann_segment_fingerprint(snap, t, d).value();
  // The count must be taken here, because the next line moves the rows out of the scan; its
  // dictionaries and fingerprint stay in place for the header.
  const std::uint64_t n = scan.rows.size();
  auto ix = vector::AnnIndex::build(std::move(scan.rows), d.filter_columns.size(), d.metric, d.dimension).value();
  const auto body = vector::encode_segment(ix, nullptr).value();
  AnnSegmentHeader h;
  h.version = version;
  h.config_fingerprint = vector::ann_config_fingerprint(vector::AnnIndex::fixed_build_params(d.metric));
  h.dimension = d.dimension;
  h.metric = static_cast<std::uint8_t>(d.metric);
  h.n = n;
  h.max_row_id = ix.max_row_id();
  // The root is read from the snapshot that gave the rows, so the header describes the tree they
  // came from.
  const auto root = snap.table_root(t.name).value().value();
  h.root_page = root.first;
  h.root_txn = root.second;
  h.vector_column = d.vector_column;
  for (std::uint16_t c : d.filter_columns) h.filter_columns.push_back(c);
  for (const AnnDictionary& dict : scan.dictionaries) {
    std::vector<std::pair<std::string, std::uint32_t>> entries(dict.begin(), dict.end());
    // The header lists entries by code, which is not the order of the texts: for docs it is 'b' 0,
    // 'a' 1, 'c' 2.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    h.dictionaries.push_back(std::move(entries));
  }
  h.content_fingerprint = scan.content_fingerprint;
  h.segment_b3 = storage::blake3(body);
  h.chunk_count = ann_chunk_count(body.size());
  storage::WriteTxn txn = db.begin_write().value();
  const std::string tree = ann_segment_table(t.name);
  (void)txn.drop_table(tree);
  // The drop's result is ignored because the first record has no tree to drop. When a test writes
  // a second record, the drop is what lets this create succeed.
  ASSERT_TRUE(txn.create_table(tree).ok());
  const auto header = write_ann_segment_header(h);
  const auto k0 = ann_record_key(0);
  ASSERT_TRUE(txn.insert(tree, ByteView(k0.data(), 4), header).ok());
  const auto k1 = ann_record_key(1);
  // The whole body goes under key 1, with the header under key 0. This holds for a body of at most
  // 2^20 bytes, which counts as one chunk; a larger one would need to be split.
  ASSERT_TRUE(txn.insert(tree, ByteView(k1.data(), 4), ByteView(body.data(), body.size())).ok());
  ASSERT_TRUE(txn.commit().ok());
}

TEST_F(AnnSql, LoadingAPersistedRecord) {
  auto registry = catalog::state_registry_of(*db_);
  const std::string key = ann_cache_key("docs", 2, vector::DistanceMetric::L2);
  {
    storage::ReadTxn snap = db_->begin_read();
    write_record(*db_, snap, docs(), decl());
  }
  // Opened after the record was committed; a snapshot from before would not see it.
  storage::ReadTxn snap = db_->begin_read();
  auto loaded = load_ann_segment(snap, *registry, key, docs(), decl()).value();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->origin.loaded);
  EXPECT_EQ(loaded->index->len(), 4u);
  EXPECT_EQ(loaded->dictionaries[0].size(), 3u);
  // Loading also installs its result: the status reads back the hash of the very record that was
  // loaded.
  EXPECT_EQ(ann_cache_status(*registry, "docs", 2)->origin.segment_b3, loaded->origin.segment_b3);
  // A damaged body: rebuilt, with the refusal kept.
  {
    auto lock = registry->lock();
    registry->remove(key);
  }
  {
    storage::WriteTxn txn = db_->begin_write().value();
    const auto k1 = ann_record_key(1);
    auto chunk = txn.get(ann_segment_table("docs"), ByteView(k1.data(), 4)).value().value();
    // One bit of the body changes while the header stays as it was, so the body no longer matches
    // the hash stored there.
    chunk[100] ^= 1;
    ASSERT_TRUE(txn.insert(ann_segment_table("docs"), ByteView(k1.data(), 4), chunk).ok());
    ASSERT_TRUE(txn.commit().ok());
  }
  storage::ReadTxn after = db_->begin_read();
  ::testing::internal::CaptureStderr();
  auto rebuilt = load_ann_segment(after, *registry, key, docs(), decl()).value();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "reduvez-sql: ANN segment for `docs` REFUSED as corrupt (segment body BLAKE3 mismatch (corrupt)); "
            "rebuilding from scan - investigate before re-persisting\n");
  // The load still succeeds, with an index built from the table's rows; the refusal is kept on the
  // entry to tell why the record was not used.
  EXPECT_FALSE(rebuilt->origin.loaded);
  EXPECT_EQ(rebuilt->origin.refusal, "segment body BLAKE3 mismatch (corrupt)");
  // Version 5: refused without the notice.
  {
    auto lock = registry->lock();
    registry->remove(key);
  }
  {
    storage::ReadTxn s = db_->begin_read();
    // The helper replaces the whole tree, so the damaged chunk is gone and the version is the one
    // thing left to refuse.
    write_record(*db_, s, docs(), decl(), 5);
  }
  storage::ReadTxn v5 = db_->begin_read();
  ::testing::internal::CaptureStderr();
  auto refused = load_ann_segment(v5, *registry, key, docs(), decl()).value();
  // Another format version is not damage, so nothing is printed, but the reason is still kept on
  // the entry.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(refused->origin.refusal, "format v5 (this binary reads v4)");
}

TEST(AnnRecord, HeaderLayoutAndRefusals) {
  AnnSegmentHeader h;
  h.dimension = 2;
  h.n = 1;
  h.chunk_count = 1;
  const auto bytes = write_ann_segment_header(h);
  EXPECT_EQ(bytes.size(), 209u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 6), "ANNSEG");
  EXPECT_EQ(bytes[7], 4);
  const auto back = parse_ann_segment_header(bytes).value();
  EXPECT_EQ(back.dimension, 2u);
  EXPECT_EQ(back.writer_tag, "reduvez-sql 2.7.0");
  // Any changed byte: the self-hash.
  auto flipped = bytes;
  flipped[50] ^= 1;
  EXPECT_EQ(parse_ann_segment_header(flipped).error().text,
            "header: invalid value: ANN segment header: self-hash mismatch (corrupt)");
  // Swaps the trailing 32-byte hash for one over the changed bytes. Without it an edited header
  // would stop at the self-hash check and not reach the check under test. The vector is taken by
  // value, so the caller's copy stays as it was.
  auto rehash = [](std::vector<std::uint8_t> b) {
    b.resize(b.size() - 32);
    const auto d = storage::blake3(b);
    b.insert(b.end(), d.begin(), d.end());
    return b;
  };
  auto magic = bytes;
  magic[0] = 'X';
  EXPECT_EQ(parse_ann_segment_header(rehash(magic)).error().text,
            "header: invalid value: ANN segment header: bad magic");
  AnnSegmentHeader dicts = h;
  dicts.filter_columns = {1};
  // Codes 0 and 2 leave a gap at 1. The writer does not refuse this and hashes what it is given,
  // so these dictionary cases need no rehash.
  dicts.dictionaries = {{{"a", 0}, {"b", 2}}};
  EXPECT_EQ(parse_ann_segment_header(write_ann_segment_header(dicts)).error().text,
            "header: invalid value: ANN segment header: dictionary codes are not canonical");
  // The codes 0 and 1 are in order here, which leaves the repeated key as the reason for the
  // refusal.
  dicts.dictionaries = {{{"a", 0}, {"a", 1}}};
  EXPECT_EQ(parse_ann_segment_header(write_ann_segment_header(dicts)).error().text,
            "header: invalid value: ANN segment header: dictionary contains duplicate keys");
  dicts.dictionaries = {};
  EXPECT_EQ(parse_ann_segment_header(write_ann_segment_header(dicts)).error().text,
            "header: invalid value: ANN segment header: dictionary count does not match filter columns");
  auto longer = bytes;
  // The extra byte goes in ahead of the hash, so rehash strips the old hash and not part of the
  // content.
  longer.insert(longer.end() - 32, 0);
  EXPECT_EQ(parse_ann_segment_header(rehash(longer)).error().text,
            "header: invalid value: ANN segment header: trailing bytes");
  EXPECT_EQ(parse_ann_segment_header(std::vector<std::uint8_t>(10, 0)).error().text,
            "header: invalid value: ANN segment header: truncated");
  EXPECT_EQ(ann_chunk_count(1u << 20), 1u);
  // The count rounds up: one byte over 2^20 opens a second chunk, and an empty body has none.
  EXPECT_EQ(ann_chunk_count((1u << 20) + 1), 2u);
  EXPECT_EQ(ann_chunk_count(0), 0u);
  EXPECT_EQ(ann_segment_error_to_sql(vector::SegmentError::named(vector::SegmentError::Kind::ReserveFailed, "segment body"))
                .message(),
            "invalid value: ANN segment allocation failed in segment body");
  // Cancelling must arrive as an interrupt, apart from the invalid-value errors that other segment
  // failures turn into.
  EXPECT_TRUE(ann_segment_error_to_sql(vector::SegmentError::cancelled()).is_interrupted());
}

}  // namespace
}  // namespace viduvurar::exec
