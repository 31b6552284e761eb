// CREATE TABLE run from SQL text against a real in-memory database: the
// refusals, what a refused or undone statement leaves behind, reserved names,
// and the constraint indexes with their names.
#include <gtest/gtest.h>

#include "sql/catalog/catalog_fixture.hpp"
#include "sql/catalog/constraint_indexes.hpp"
#include "sql/catalog/lookup.hpp"
#include "sql/catalog/record_reader.hpp"
#include "sql/catalog/table_definition.hpp"
#include "sql/encoding/key.hpp"
#include "sql/encoding/row_record.hpp"

namespace viduvurar::catalog::testing {
namespace {

// Runs CREATE TABLE through the fixture and compares two views of the result: the in-memory
// catalog and the trees and schema records that were committed. The first group of tests covers
// refusals, rollback, reload and the naming of constraint indexes. The second group writes schema
// records directly, without the indexes that CREATE TABLE would have added, and checks that
// load_catalog builds them inside the next write transaction. Storage and catalog are undone
// separately, so many tests check both after a failure.
class CreateTable : public CatalogTest {
 protected:
  // Whether a committed tree exists, and whether "_schema" holds a record for `name`.
  bool tree_exists(std::string_view tree) {
    // A new read transaction sees committed state only, so a tree made in a write transaction that
    // is still open does not count.
    storage::ReadTxn r = db_->begin_read();
    return r.table_root(tree)->has_value();
  }
  bool schema_record_exists(std::string_view name) {
    storage::ReadTxn r = db_->begin_read();
    auto v = r.get("_schema", as_bytes_of(name));
    // A failed read and a missing record both give false.
    return v.ok() && v->has_value();
  }
  // Brings the catalog up to date with the last commit.
  void settle() {
    storage::ReadTxn r = db_->begin_read();
    ASSERT_TRUE(reload_catalog(catalog_, *db_, r).ok());
  }
  // Names come in the order the schema holds them, which the callers' comparisons depend on. An
  // unknown table gives an empty list, just like a table without indexes.
  std::vector<std::string> index_names(std::string_view table) {
    std::vector<std::string> out;
    if (const sql::TableSchema* t = find_table(catalog_, table))
      for (const sql::IndexSchema& ix : t->indexes) out.push_back(ix.name);
    return out;
  }
};

TEST_F(CreateTable, Refusals) {
  // Created as T with column A, yet the rows below refer to t and a: identifiers are folded to
  // lower case, which is why creating "t" collides.
  ASSERT_EQ(create({"CREATE TABLE T (A INTEGER PRIMARY KEY)"}), "");
  struct Case {
    std::string_view sql;
    std::string message;
  } cases[] = {
      {"CREATE TABLE u (a INTEGER)", "primary key required"},
      {"CREATE TABLE u (x INTEGER PRIMARY KEY, X INTEGER)", "duplicate column: X"},
      {"CREATE TABLE u (a INTEGER, PRIMARY KEY (zz))", "column 'zz' not found"},
      {"CREATE TABLE u (a INTEGER, PRIMARY KEY (a, a))", "duplicate column: a"},
      {"CREATE TABLE u (a INTEGER PRIMARY KEY, b INTEGER, FOREIGN KEY (b) REFERENCES p (id))",
       "unsupported: FOREIGN KEY references non-existent table 'p'"},
      {"CREATE TABLE u (a INTEGER PRIMARY KEY, FOREIGN KEY (zz) REFERENCES t (a))", "column 'zz' not found"},
      {"CREATE TABLE u (a INTEGER PRIMARY KEY, b INTEGER, FOREIGN KEY (b) REFERENCES t (nope))",
       "column 'nope' not found"},
      {"CREATE TABLE u (a INTEGER PRIMARY KEY, b INTEGER, c INTEGER, FOREIGN KEY (b) REFERENCES u (c))",
       "unsupported: no compatible unique index backs the referenced columns in 'u'"},
      {"CREATE TABLE u (a INTEGER PRIMARY KEY, g INTEGER GENERATED ALWAYS AS (a) VIRTUAL,"
       " h INTEGER GENERATED ALWAYS AS (g + 1) STORED)",
       "GENERATED column 'h' cannot reference another generated column"},
      {"CREATE TABLE t (b INTEGER PRIMARY KEY)", "table 't' already exists"},
      {"CREATE TABLE _views (id INTEGER PRIMARY KEY)",
       "unsupported: table name '_views' is reserved: it names the engine's catalog tree \"_views\""},
      {"CREATE TABLE _Schema (id INTEGER PRIMARY KEY)",
       "unsupported: table name '_Schema' is reserved: it names the engine's catalog tree \"_schema\""},
      {"CREATE TABLE __annseg_t (id INTEGER PRIMARY KEY)",
       "unsupported: table name '__annseg_t' is reserved: names beginning with \"__\" belong to the engine"},
      {"CREATE TABLE r7__memory_atoms_d8_cosine_enc (id INTEGER PRIMARY KEY)",
       "unsupported: table name 'r7__memory_atoms_d8_cosine_enc' is reserved: \"__annseg_r7__memory_atoms_d8_cosine_enc\" "
       "would name a memory region's ANN segment"},
      {"CREATE TABLE \"R-12__X\" (id INTEGER PRIMARY KEY)",
       "unsupported: table name 'R-12__X' is reserved: \"__annseg_r-12__x\" would name a memory region's ANN segment"},
      {"CREATE TABLE \"r+0__\" (id INTEGER PRIMARY KEY)",
       "unsupported: table name 'r+0__' is reserved: \"__annseg_r+0__\" would name a memory region's ANN segment"},
  };
  for (const Case& c : cases) {
    // The catalog must already match the last commit, so that the load inside create() has nothing
    // new to take in and the generation check measures the refused statement alone.
    settle();
    const std::uint64_t generation = catalog_.generation;
    EXPECT_EQ(create({c.sql}), c.message) << c.sql;
    // Holds because create() puts back the snapshot it took after loading and before running the
    // statement.
    EXPECT_EQ(catalog_.generation, generation) << c.sql;
    EXPECT_EQ(find_table(catalog_, "u"), nullptr) << c.sql;
  }
  // The catalog checks in the loop say nothing about storage; these confirm that no refused
  // statement committed a tree or a record.
  EXPECT_FALSE(tree_exists("u"));
  EXPECT_FALSE(tree_exists("_views"));
  EXPECT_FALSE(tree_exists("__annseg_t"));
  EXPECT_FALSE(schema_record_exists("u"));

  // IF NOT EXISTS over the existing table succeeds without change.
  settle();
  const std::uint64_t generation = catalog_.generation;
  EXPECT_EQ(create({"CREATE TABLE IF NOT EXISTS t (b INTEGER PRIMARY KEY)"}), "");
  EXPECT_EQ(catalog_.generation, generation);
  // The statement named its column b, so finding a shows that the existing definition was kept and
  // not replaced.
  EXPECT_EQ(find_table(catalog_, "t")->columns[0].name, "a");
  // A TEMP table arrives under its internal name and passes.
  EXPECT_EQ(create({"CREATE TEMP TABLE __temp_7_x (id INTEGER PRIMARY KEY)"}), "");
  // "__annseg_t" was refused above for the same "__" prefix; being a TEMP table is what lets this
  // name through.
  EXPECT_TRUE(tree_exists("__temp_7_x"));
}

TEST_F(CreateTable, ViewOfTheSameNameWinsOverIfNotExists) {
  // The view is placed in the in-memory catalog only, under its lower-case key; no record is
  // stored for it.
  catalog_.views["v"] = ViewDefinition{"v", "SELECT 1", {}};
  // IF NOT EXISTS excuses an existing table, not a view. The lookup ignores case, while the
  // message keeps the spelling from the statement.
  EXPECT_EQ(create({"CREATE TABLE IF NOT EXISTS V (a INTEGER PRIMARY KEY)"}), "view 'V' already exists");
}

TEST_F(CreateTable, StoredDefinitionSurvivesAReload) {
  ASSERT_EQ(create({"CREATE TABLE Foo (Id INTEGER PRIMARY KEY, s TEXT DEFAULT 'x' CHECK (length(s) < 9),"
                    " y INTEGER NOT NULL DEFAULT 7) STRICT"}),
            "");
  EXPECT_TRUE(tree_exists("foo"));
  // A separate, empty catalog is filled from storage, so nothing remembered in catalog_ can
  // satisfy the checks below.
  Catalog fresh;
  storage::ReadTxn r = db_->begin_read();
  ASSERT_TRUE(reload_catalog(fresh, *db_, r).ok());
  const sql::TableSchema* t = find_table(fresh, "FOO");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->columns[0].name, "id");
  // The default is kept as SQL text, quotes included, not as an evaluated value.
  EXPECT_EQ(t->columns[1].default_sql, "'x'");
  EXPECT_TRUE(t->columns[1].check_expr.has_value());
  EXPECT_FALSE(t->columns[2].nullable);
  EXPECT_TRUE(t->strict);
  EXPECT_EQ(find_table(fresh, "nosuch"), nullptr);
}

TEST_F(CreateTable, RolledBackToASavepointLeavesNothing) {
  storage::WriteTxn w = begin_write();
  ASSERT_TRUE(load_catalog(catalog_, *db_, w).ok());
  storage::Savepoint sp = *w.savepoint();
  // Taken after the load and before the statement, so it describes the same state as the
  // savepoint.
  CatalogSnapshot before = clone_catalog(catalog_);
  ASSERT_TRUE(execute_create_table(w, catalog_, create_stmt("CREATE TABLE x (a INTEGER PRIMARY KEY)")).ok());
  EXPECT_NE(find_table(catalog_, "x"), nullptr);
  // This undoes the storage changes only. catalog_ still lists x until the snapshot is installed
  // on the next line, so a caller has to do both.
  ASSERT_TRUE(w.rollback_to_savepoint(std::move(sp)).ok());
  install_catalog(catalog_, std::move(before));
  ASSERT_TRUE(w.commit().ok());
  // Checked before the reload to prove the snapshot alone removed x; the same check after the
  // reload proves that storage does not bring it back.
  EXPECT_EQ(find_table(catalog_, "x"), nullptr);
  storage::ReadTxn r = db_->begin_read();
  ASSERT_TRUE(reload_catalog(catalog_, *db_, r).ok());
  EXPECT_EQ(find_table(catalog_, "x"), nullptr);
  EXPECT_FALSE(tree_exists("x"));
  EXPECT_FALSE(schema_record_exists("x"));
}

TEST_F(CreateTable, ConstraintIndexNames) {
  // The last statement is refused, so the four tables before it must vanish too. Running the same
  // four again below succeeds only if none of them was kept.
  ASSERT_EQ(create({"CREATE TABLE t (id INTEGER PRIMARY KEY, b INTEGER, UNIQUE (b), UNIQUE (b), UNIQUE (id))",
                    "CREATE TABLE n (k TEXT COLLATE NOCASE PRIMARY KEY)",
                    "CREATE TABLE p (id INTEGER PRIMARY KEY, code TEXT COLLATE NOCASE UNIQUE)",
                    "CREATE TABLE c (id INTEGER PRIMARY KEY, a INTEGER, b TEXT,"
                    " FOREIGN KEY (a) REFERENCES p (id), FOREIGN KEY (a) REFERENCES t (id),"
                    " CONSTRAINT fk_parent FOREIGN KEY (b) REFERENCES p (code))",
                    "CREATE TABLE __pk_q (id INTEGER PRIMARY KEY)"}) ,
            "unsupported: table name '__pk_q' is reserved: names beginning with \"__\" belong to the engine");
  ASSERT_EQ(create({"CREATE TABLE t (id INTEGER PRIMARY KEY, b INTEGER, UNIQUE (b), UNIQUE (b), UNIQUE (id))",
                    "CREATE TABLE n (k TEXT COLLATE NOCASE PRIMARY KEY)",
                    "CREATE TABLE p (id INTEGER PRIMARY KEY, code TEXT COLLATE NOCASE UNIQUE)",
                    "CREATE TABLE c (id INTEGER PRIMARY KEY, a INTEGER, b TEXT,"
                    " FOREIGN KEY (a) REFERENCES p (id), FOREIGN KEY (a) REFERENCES t (id),"
                    " CONSTRAINT fk_parent FOREIGN KEY (b) REFERENCES p (code))"}),
            "");
  // Three UNIQUE constraints yield one index: the second UNIQUE (b) repeats the first, and UNIQUE
  // (id) is already covered by the integer primary key.
  EXPECT_EQ(index_names("t"), std::vector<std::string>{"__uq_t_0"});
  // A primary key with a NOCASE collation gets a unique index of its own, because keys that differ
  // only in case are different keys in the table's tree.
  EXPECT_EQ(index_names("n"), std::vector<std::string>{"__pk_n"});
  EXPECT_TRUE(find_table(catalog_, "n")->indexes[0].unique);
  // Two keys over column a share one index; the named key over b gets its own, under NOCASE.
  EXPECT_EQ(index_names("c"), (std::vector<std::string>{"__fk_c_0", "__fk_c_fk_parent"}));
  // Column b of c is declared as plain TEXT; NOCASE comes from the referenced column p.code, so
  // the index compares values the way the parent does.
  EXPECT_EQ(find_table(catalog_, "c")->indexes[1].key_parts[0].collation, sql::Collation::NoCase);
  // The tree name is "__idx_", the table, "_" and the index name: c and "__fk_c_0" give
  // "__idx_c___fk_c_0".
  EXPECT_TRUE(tree_exists("__idx_c___fk_c_0"));
  EXPECT_TRUE(tree_exists("__idx_n___pk_n"));
  // Empty notes mean CREATE TABLE made all the required indexes itself and left none for a later
  // load to build.
  EXPECT_FALSE(catalog_.constraint_index_note.has_value());
  EXPECT_FALSE(catalog_.primary_key_index_note.has_value());

  // A primary-key index name taken by another table's index gets a counter.
  ASSERT_EQ(create({"CREATE TABLE q (id INTEGER PRIMARY KEY, b INTEGER, CONSTRAINT __pk_m UNIQUE (b))",
                    "CREATE TABLE m (k TEXT COLLATE RTRIM PRIMARY KEY)"}),
            "");
  // Order matters here: q takes "__pk_m" through a named constraint before m exists, so m's own
  // index moves on to "__pk_m_1". The "__" prefix that is refused for table names is accepted for
  // this constraint.
  EXPECT_EQ(index_names("q"), std::vector<std::string>{"__pk_m"});
  EXPECT_EQ(index_names("m"), std::vector<std::string>{"__pk_m_1"});
}

// A table stored by an older version: a NOCASE primary key without its index.
class LegacyCatalog : public CatalogTest {
 protected:
  // Goes around execute_create_table, which would add the primary-key index, and writes the schema
  // record, the table's tree and one row per key by hand. Keys must differ as bytes, but may be
  // equal under NOCASE.
  void store_legacy_table(std::initializer_list<std::string_view> keys, std::vector<sql::IndexSchema> indexes = {}) {
    sql::ColumnDef k;
    k.name = "k";
    k.data_type = sql::DataType::of(sql::ValueTag::Text);
    k.collation = sql::Collation::NoCase;
    k.nullable = false;
    sql::TableSchema t = *new_table_schema("t", {k}, {0}, std::move(indexes), {}, {}, {});
    storage::WriteTxn w = begin_write();
    // The database is new and SetUp only reads, so the "_schema" tree has to be made before a
    // record can be stored in it.
    ASSERT_TRUE(w.create_table("_schema").ok());
    ASSERT_TRUE(store_table_schema(w, t).ok());
    ASSERT_TRUE(w.create_table("t").ok());
    sql::ByteBuffer record;
    // The only column is the key, so the row record has no values and every row can share it.
    sql::encode_row_record({}, record);
    for (std::string_view key : keys) {
      sql::ByteBuffer kb;
      sql::encode_key_value(sql::Value::text(key), kb);
      ASSERT_TRUE(w.insert("t", kb, record).ok());
    }
    ASSERT_TRUE(w.commit().ok());
  }
};

TEST_F(LegacyCatalog, MissingPrimaryKeyIndexIsBuiltOnTheNextWrite) {
  store_legacy_table({"a", "b"});
  storage::ReadTxn r = db_->begin_read();
  // Loading through a read transaction cannot build anything, so the missing index is only noted,
  // by table name.
  ASSERT_TRUE(reload_catalog(catalog_, *db_, r).ok());
  EXPECT_EQ(catalog_.primary_key_index_note, "t");
  storage::WriteTxn w = begin_write();
  auto loaded = load_catalog(catalog_, *db_, w);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_TRUE(loaded->has_value());  // the snapshot from before the rebuild
  EXPECT_FALSE(catalog_.primary_key_index_note.has_value());
  ASSERT_EQ(catalog_.tables.at("t").indexes.size(), 1u);
  EXPECT_EQ(catalog_.tables.at("t").indexes[0].name, "__pk_t");
  // One entry for each stored row, "a" and "b". The count is read through w because the new tree
  // is not committed yet.
  EXPECT_EQ(*w.table_entry_count("__idx_t___pk_t"), 2u);
  // The next load in the same transaction finds the catalog current.
  EXPECT_FALSE(load_catalog(catalog_, *db_, w)->has_value());
}

TEST_F(LegacyCatalog, ATakenNameGetsACounter) {
  // An index named __pk_t that does not back the key (not unique).
  store_legacy_table({"a"}, {index_on_columns("__pk_t", {0}, {sql::Collation::NoCase}, false)});
  storage::WriteTxn w = begin_write();
  ASSERT_TRUE(load_catalog(catalog_, *db_, w).ok());
  const std::vector<sql::IndexSchema>& indexes = catalog_.tables.at("t").indexes;
  // The index that was there stays first, and the one that backs the key is appended after it.
  ASSERT_EQ(indexes.size(), 2u);
  EXPECT_EQ(indexes[1].name, "__pk_t_1");
  EXPECT_TRUE(indexes[1].unique);
  EXPECT_EQ(*w.table_entry_count("__idx_t___pk_t_1"), 1u);
}

TEST_F(LegacyCatalog, ForeignKeyIndexesAreAddedPerKey) {
  auto integer = [](std::string name, std::uint16_t pos) {
    sql::ColumnDef c;
    c.name = std::move(name);
    c.data_type = sql::DataType::of(sql::ValueTag::Integer);
    // Must equal the column's place in the list given to new_table_schema, since foreign keys
    // refer to columns by this number: fk(1, ...) means column a.
    c.position = pos;
    return c;
  };
  auto fk = [](std::uint16_t column, std::string parent, std::optional<std::string> name) {
    sql::ForeignKeySchema f;
    f.columns = {column};
    f.foreign_table = std::move(parent);
    f.referred_columns = {"id"};
    f.name = std::move(name);
    return f;
  };
  // In the first row the third key covers column 1 again and shares "__fk_c_0", so its name
  // "again" yields no index. In the last row the parent is absent, so the load fails and c gains
  // nothing.
  struct Case {
    std::vector<sql::ForeignKeySchema> fks;
    std::string error;
    std::vector<std::string> indexes;
  } cases[] = {
      {{fk(1, "p", std::nullopt), fk(2, "p", std::nullopt), fk(1, "p", "again")}, "", {"__fk_c_0", "__fk_c_1"}},
      {{fk(1, "p", "fk_parent")}, "", {"__fk_c_fk_parent"}},
      {{fk(1, "gone", std::nullopt)}, "table 'gone' not found", {}},
  };
  for (const Case& c : cases) {
    // Gives each row a new database and a newly loaded catalog; otherwise tables p and c from the
    // row before would still be there.
    SetUp();
    storage::WriteTxn w = begin_write();
    ASSERT_TRUE(w.create_table("_schema").ok());
    for (const char* name : {"p", "c"}) ASSERT_TRUE(w.create_table(name).ok());
    sql::TableSchema parent = *new_table_schema("p", {integer("id", 0)}, {0}, {}, {}, {}, {});
    sql::TableSchema child =
        *new_table_schema("c", {integer("id", 0), integer("a", 1), integer("b", 2)}, {0}, {}, {}, c.fks, {});
    ASSERT_TRUE(store_table_schema(w, parent).ok());
    ASSERT_TRUE(store_table_schema(w, child).ok());
    ASSERT_TRUE(w.commit().ok());
    // A second write transaction, so that the load meets the tables as committed data, with the
    // catalog still in its state from SetUp.
    storage::WriteTxn w2 = begin_write();
    auto loaded = load_catalog(catalog_, *db_, w2);
    EXPECT_EQ(loaded.ok() ? "" : loaded.error().message(), c.error);
    std::vector<std::string> names;
    // Table c must be in the catalog even when the load reports an error; at() would throw
    // otherwise.
    for (const sql::IndexSchema& ix : catalog_.tables.at("c").indexes) names.push_back(ix.name);
    EXPECT_EQ(names, c.indexes);
  }
}

TEST_F(LegacyCatalog, KeysEqualUnderTheCollationFailAndChangeNothing) {
  // "A" and "a" are different key bytes, so both inserts succeed, but they are equal under NOCASE
  // and cannot both enter a unique index.
  store_legacy_table({"A", "a"});
  storage::ReadTxn r = db_->begin_read();
  ASSERT_TRUE(reload_catalog(catalog_, *db_, r).ok());
  const std::uint64_t generation = catalog_.generation;
  storage::WriteTxn w = begin_write();
  // Baselines for the catalog and the transaction are taken after the reload, so any later
  // difference comes from the failed load.
  const std::uint64_t mutations = w.mutations();
  auto failed = load_catalog(catalog_, *db_, w);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), sql::SqlError::Kind::UniqueViolation);
  EXPECT_EQ(failed.error().message(), "unique constraint violated on index 'primary key of 't' under its declared collation'");
  // Looked up through w itself, where a partly built tree would show even without a commit.
  EXPECT_FALSE(w.table_root("__idx_t___pk_t")->has_value());
  EXPECT_EQ(w.mutations(), mutations);
  EXPECT_TRUE(catalog_.tables.at("t").indexes.empty());
  // The note stays set, so the catalog still records that the index of t is missing.
  EXPECT_EQ(catalog_.primary_key_index_note, "t");
  EXPECT_EQ(catalog_.generation, generation);
}

}  // namespace
}  // namespace viduvurar::catalog::testing
