// The schema cache across snapshots and commits: when a load reads the
// catalog trees, when it keeps the definitions, what a failed load leaves,
// and how snapshots and replacements move `generation`.
#include <gtest/gtest.h>

#include "sql/catalog/catalog_fixture.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/record_reader.hpp"

namespace viduvurar::catalog::testing {
namespace {

class SchemaCache : public CatalogTest {
 protected:
  // Commits raw records into a catalog tree, bypassing the encoders.
  void put_raw(std::string_view tree, std::initializer_list<std::pair<std::string_view, std::string>> records) {
    storage::WriteTxn w = begin_write();
    auto created = w.create_table(tree);
    ASSERT_TRUE(created.ok() || created.error().is(storage::StorageError::Kind::TableAlreadyExists));
    for (const auto& [key, value] : records) ASSERT_TRUE(w.insert(tree, as_bytes_of(key), as_bytes_of(value)).ok());
    ASSERT_TRUE(w.commit().ok());
  }
  Result<void, sql::SqlError> reload() {
    storage::ReadTxn r = db_->begin_read();
    return reload_catalog(catalog_, *db_, r);
  }
};

TEST_F(SchemaCache, EmptyDatabaseAndTheCheapRepeat) {
  EXPECT_TRUE(catalog_.tables.empty());
  ASSERT_TRUE(catalog_.tree_fingerprints.has_value());
  for (const CatalogTreeFingerprint& f : *catalog_.tree_fingerprints) EXPECT_FALSE(f.present);

  ASSERT_EQ(create({"CREATE TABLE t (id INTEGER PRIMARY KEY)"}), "");
  ASSERT_TRUE(reload().ok());
  const std::uint64_t generation = catalog_.generation;
  // Nothing committed since: the repeat touches no tree, so even a snapshot
  // whose token is tripped answers at once.
  storage::ReadTxn r = db_->begin_read();
  auto token = std::make_shared<CancelToken>();
  token->cancel();
  r.set_cancel(token);
  EXPECT_TRUE(reload_catalog(catalog_, *db_, r).ok());
  EXPECT_EQ(catalog_.generation, generation);
  // After a commit the same snapshot kind must fingerprint, and the token stops it.
  storage::WriteTxn w = begin_write();
  ASSERT_TRUE(w.create_table("plain").ok());
  ASSERT_TRUE(w.commit().ok());
  storage::ReadTxn r2 = db_->begin_read();
  r2.set_cancel(token);
  auto stopped = reload_catalog(catalog_, *db_, r2);
  ASSERT_FALSE(stopped.ok());
  EXPECT_TRUE(stopped.error().is_interrupted());
}

TEST_F(SchemaCache, CommitsOfAnotherConnection) {
  Catalog other = catalog_;
  ASSERT_TRUE(reload().ok());
  const std::uint64_t before = catalog_.generation;

  // A commit that touches no catalog tree: counter moves, definitions and generation stay.
  storage::WriteTxn w = begin_write();
  ASSERT_TRUE(w.create_table("plain").ok());
  ASSERT_TRUE(w.commit().ok());
  ASSERT_TRUE(reload().ok());
  EXPECT_EQ(catalog_.generation, before);
  EXPECT_EQ(catalog_.loaded_commit_count, db_->txn_manager().generation());

  // Another connection creates a table: the next statement rebuilds.
  std::swap(other, catalog_);
  ASSERT_EQ(create({"CREATE TABLE Foo (x INTEGER PRIMARY KEY)"}), "");
  std::swap(other, catalog_);
  ASSERT_TRUE(reload().ok());
  EXPECT_GT(catalog_.generation, before);
  ASSERT_NE(find_table(catalog_, "FOO"), nullptr);
  EXPECT_EQ(find_table(catalog_, "FOO")->name, "foo");
}

TEST_F(SchemaCache, UndecodableRecordsFailTheLoadAndKeepTheOldCatalog) {
  ASSERT_EQ(create({"CREATE TABLE t (id INTEGER PRIMARY KEY)"}), "");
  ASSERT_TRUE(reload().ok());
  const std::uint64_t generation = catalog_.generation;
  put_raw("_views", {{"a", std::string("\x02", 1)}, {"b", std::string("\x01\x01", 2)}});
  auto failed = reload();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "invalid value: truncated schema metadata");  // the later record's error
  EXPECT_NE(find_table(catalog_, "t"), nullptr);
  EXPECT_EQ(catalog_.generation, generation);
  // The catalog still answers, and tries again on the next statement.
  EXPECT_FALSE(reload().ok());
}

TEST_F(SchemaCache, TriggersAreOrderedByName) {
  std::string records[3];
  const char* names[] = {"b_trig", "a_trig", "a"};
  for (int i = 0; i < 3; ++i) {
    TriggerDefinition t;
    t.name = names[i];
    t.target = "T";
    t.events = {sql::TriggerEvent{}};
    records[i] = *encode_trigger_record(t);
  }
  put_raw("_triggers", {{"1", records[0]}, {"2", records[1]}, {"3", records[2]}});
  ASSERT_TRUE(reload().ok());
  const std::vector<TriggerDefinition>& list = catalog_.triggers.at("t");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "a");
  EXPECT_EQ(list[1].name, "a_trig");
  EXPECT_EQ(list[2].name, "b_trig");
  auto found = find_trigger_by_name(catalog_, "A_TRIG");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first, "t");
}

TEST_F(SchemaCache, StoredTriggerAndMatviewRecordsReplaceByFoldedName) {
  TriggerDefinition t;
  t.name = "Audit_Log";
  t.target = "Items";
  t.events = {sql::TriggerEvent{}};
  t.body_sql = "SELECT 1";
  MatviewDefinition m{"Totals", "SELECT 1", "totals", 5, true};
  storage::WriteTxn w = begin_write();
  ASSERT_TRUE(store_trigger_record(w, t).ok());  // creates "_triggers"
  t.enabled = false;
  ASSERT_TRUE(store_trigger_record(w, t).ok());  // replaces the record under audit_log
  ASSERT_TRUE(store_matview_record(w, m).ok());
  EXPECT_EQ(*w.table_entry_count("_triggers"), 1u);
  EXPECT_TRUE(w.get("_triggers", as_bytes_of("audit_log"))->has_value());
  ASSERT_TRUE(w.commit().ok());
  ASSERT_TRUE(reload().ok());
  ASSERT_EQ(catalog_.triggers.at("items").size(), 1u);
  EXPECT_FALSE(catalog_.triggers.at("items")[0].enabled);
  ASSERT_NE(find_matview(catalog_, "TOTALS"), nullptr);
  EXPECT_EQ(find_matview(catalog_, "TOTALS")->created_at, 5u);
}

TEST_F(SchemaCache, TransactionOfAnotherDatabaseIsRefused) {
  std::shared_ptr<storage::Database> elsewhere = memory_database();
  storage::ReadTxn r = elsewhere->begin_read();
  auto refused = reload_catalog(catalog_, *db_, r);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "invalid value: transaction belongs to a different database manager");
}

TEST_F(SchemaCache, SnapshotsAndGenerations) {
  ASSERT_EQ(create({"CREATE TABLE t (id INTEGER PRIMARY KEY)"}), "");
  ASSERT_TRUE(reload().ok());
  const std::uint64_t g = catalog_.generation;
  install_catalog(catalog_, clone_catalog(catalog_));
  EXPECT_EQ(catalog_.generation, g);  // nothing changed since the snapshot

  CatalogSnapshot before = clone_catalog(catalog_);
  catalog_put_table(catalog_, catalog_.tables.at("t"));
  EXPECT_EQ(catalog_.generation, g + 1);  // also for an identical definition
  catalog_.tables.clear();
  install_catalog(catalog_, std::move(before));
  EXPECT_EQ(catalog_.generation, g + 2);  // above both
  EXPECT_NE(find_table(catalog_, "t"), nullptr);
}

TEST_F(SchemaCache, TempAliasesFollowTheirTables) {
  ASSERT_EQ(create({"CREATE TEMP TABLE __temp_1_x (id INTEGER PRIMARY KEY)", "CREATE TEMP TABLE __temp_1_y (id INTEGER PRIMARY KEY)"}),
            "");
  ASSERT_TRUE(reload().ok());
  catalog_.table_aliases["x"] = "__temp_1_x";
  catalog_.table_aliases["y"] = "__temp_1_y";
  ++catalog_.generation;
  EXPECT_EQ(find_table(catalog_, "X")->name, "__temp_1_x");
  storage::WriteTxn w = begin_write();
  ASSERT_TRUE(load_catalog(catalog_, *db_, w).ok());
  ASSERT_TRUE(delete_schema_record(w, "__temp_1_y").ok());
  ASSERT_TRUE(w.commit().ok());
  ASSERT_TRUE(reload().ok());
  EXPECT_EQ(catalog_.table_aliases.count("x"), 1u);
  EXPECT_EQ(catalog_.table_aliases.count("y"), 0u);
}

}  // namespace
}  // namespace viduvurar::catalog::testing
