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

inline bool has_table(Connection& c, const std::string& name) {
  const auto names = c.table_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace viduvurar::connection::testing
