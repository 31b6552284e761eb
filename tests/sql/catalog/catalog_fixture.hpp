// A real in-memory database and a catalog over it, with CREATE TABLE run
// from SQL text through the parser and translator.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "sql/catalog/catalog.hpp"
#include "sql/catalog/create_table.hpp"
#include "sql/catalog/state_registry.hpp"
#include "sql/translate/parse_pipeline.hpp"
#include "storage/db/open.hpp"

namespace viduvurar::catalog::testing {

inline std::shared_ptr<storage::Database> memory_database() {
  storage::DatabaseBuilder b{std::filesystem::path()};
  const std::string_view pass = "pw";
  b.passphrase(pass);
  b.argon2_profile(storage::Argon2ProfileId::Iot);
  auto db = storage::create_in_memory(std::move(b));
  if (!db.ok()) ADD_FAILURE() << db.error().message();
  return std::move(db).value();
}

inline sql::CreateTableStmt create_stmt(std::string_view sql_text) {
  auto s = sql::parse_single_statement(sql_text, false);
  if (!s.ok()) ADD_FAILURE() << sql_text << ": " << s.error().message();
  const auto* ct = s->as<sql::CreateTableStmt>();
  if (ct == nullptr) ADD_FAILURE() << sql_text << " is not CREATE TABLE";
  return *ct;
}

// A database with one connection's catalog, loaded from a first snapshot.
class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = memory_database();
    storage::ReadTxn r = db_->begin_read();
    auto c = refresh_catalog(state_registry_of(*db_), r);
    ASSERT_TRUE(c.ok()) << c.error().message();
    catalog_ = std::move(c).value();
  }

  storage::WriteTxn begin_write() {
    auto w = db_->begin_write();
    EXPECT_TRUE(w.ok());
    return std::move(w).value();
  }

  // Runs CREATE TABLE statements in one write transaction and commits it
  // when all succeed; the first failure's message otherwise (nothing kept).
  std::string create(std::initializer_list<std::string_view> statements) {
    storage::WriteTxn w = begin_write();
    auto loaded = load_catalog(catalog_, *db_, w);
    if (!loaded.ok()) return loaded.error().message();
    const CatalogSnapshot before = clone_catalog(catalog_);
    for (std::string_view text : statements) {
      auto r = execute_create_table(w, catalog_, create_stmt(text));
      if (!r.ok()) {
        install_catalog(catalog_, before);
        return r.error().message();
      }
    }
    auto committed = w.commit();
    if (!committed.ok()) return committed.error().message();
    return "";
  }

  std::shared_ptr<storage::Database> db_;
  Catalog catalog_;
};

}  // namespace viduvurar::catalog::testing
