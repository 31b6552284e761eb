// The real store under the agent tests: a new encrypted database (Argon2
// profile "iot") with the memory store open on it and region "r" made with
// the mock embedder (dimension 256, cosine).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/graph/memory_graph_store.hpp"
#include "memory/engine.hpp"
#include "memory/mock_models.hpp"
#include "storage/db/database_support.hpp"

namespace viduvurar::agent::testing {

struct MemoryFixture {
  testing_support::TempDir dir;
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<memory::MemoryEngine> engine;

  MemoryFixture() {
    db = storage::db_testing::create_db(dir / "agent.db", "pw", true);
    auto opened = memory::MemoryEngine::open(db);
    EXPECT_TRUE(opened.ok()) << (opened.ok() ? "" : opened.error().message());
    engine = std::move(opened).value();
    add_region("r");
  }

  void add_region(const std::string& name) {
    auto made =
        engine->create_region(name, std::make_shared<memory::MockEmbedder>(256, memory::Metric::Cosine));
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message());
  }

  std::shared_ptr<MemoryGraphStore> store(const std::string& region = "r") {
    return std::make_shared<MemoryGraphStore>(engine, region);
  }
};

}  // namespace viduvurar::agent::testing
