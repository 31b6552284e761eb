// Connections over a real in-memory database for the connection tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "sql/catalog/catalog_fixture.hpp"
#include "sql/connection/connection.hpp"

namespace viduvurar::connection::testing {

using catalog::testing::memory_database;

inline std::unique_ptr<Connection> open(const std::shared_ptr<storage::Database>& db) {
  auto c = Connection::open(db);
  if (!c.ok()) ADD_FAILURE() << c.error().message();
  return std::move(c).value();
}

// A test over one connection to a fresh in-memory database.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = memory_database();
    conn_ = open(db_);
  }
  // Runs one statement; a failure fails the test and gives an empty result.
  ExecutionResult run(const std::string& sql, std::vector<sql::Value> params = {}) {
    auto r = conn_->execute(sql, params);
    if (!r.ok()) ADD_FAILURE() << sql << ": " << r.error().message();
    return r.ok() ? std::move(r).value() : ExecutionResult::empty();
  }

  std::shared_ptr<storage::Database> db_;
  std::unique_ptr<Connection> conn_;
};

inline bool has_table(Connection& c, const std::string& name) {
  const auto names = c.table_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace viduvurar::connection::testing
