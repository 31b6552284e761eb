// The audit chain under SIGKILL: a child (tests/tools/agent_audit_child.cpp)
// appends audit checks to a real memory store until it is killed at a random
// moment (inside the atom's transaction, between the atom and its edges,
// while opening); at each next open the chain verifies, every audit atom is
// counted by the replay and every acknowledged append is there.
// AGENT_CRASH_KILLS sets the number of kills (default 50).
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>

#include "../memory/crash_support.hpp"
#include "agent/graph/belief_graph.hpp"
#include "agent/graph/memory_graph_store.hpp"
#include "memory/engine.hpp"
#include "memory/mock_models.hpp"
#include "storage/support/temp_dir.hpp"

namespace viduvurar::agent {
namespace {

using memory::testing::CrashChild;

int kills_wanted() {
  const char* env = std::getenv("AGENT_CRASH_KILLS");
  return env && *env ? std::atoi(env) : 50;
}

TEST(AuditCrash, TheChainStaysValidUnderKills) {
  testing_support::TempDir dir;
  const auto path = dir / "audit.vdb";
  const auto log = dir / "child.log";
  ASSERT_NO_FATAL_FAILURE(memory::testing::create_crash_database(path, false));
  std::mt19937_64 rng(std::random_device{}());
  std::set<std::uint64_t> acknowledged;
  const int kills = kills_wanted();
  for (int kill = 0; kill < kills; ++kill) {
    {
      CrashChild child(path, "audit", std::to_string(kill), log);
      // One kill in four lands at a random moment from the start, while
      // the child opens or early in its work; the others wait for its first
      // acknowledged append, so a slow open on a loaded machine cannot
      // leave the run without a single acknowledged check.
      if (kill % 4 != 0) {
        ASSERT_TRUE(child.run_until_first_report())
            << "no append acknowledged in 120 s: " << testing_support::read_file(log);
      }
      child.run_for(static_cast<int>(rng() % 300));
      const int status = child.kill_and_reap();
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
          << "the child ended by itself: " << testing_support::read_file(log);
      for (const std::string& line : child.lines()) {
        std::istringstream in(line);
        std::string word;
        std::uint64_t id = 0;
        in >> word >> id;
        ASSERT_EQ(word, "audit") << line;
        acknowledged.insert(id);
      }
    }
    auto db = storage::open_database(memory::testing::crash_builder(path));
    ASSERT_TRUE(db.ok()) << db.error().message();
    auto engine = memory::MemoryEngine::open(*db);
    ASSERT_TRUE(engine.ok()) << engine.error().message();
    auto mock = std::make_shared<memory::MockEmbedder>(256, memory::Metric::Cosine);
    if (!(*engine)->attach_existing_region("r", mock, nullptr, false).ok()) {
      EXPECT_TRUE(acknowledged.empty()) << "region r is missing after kill " << kill;
      continue;
    }
    auto store = std::make_shared<MemoryGraphStore>(*engine, "r");
    BeliefGraph graph(store);
    const auto report = graph.verify_chain();
    ASSERT_TRUE(report.ok()) << report.error().display();
    EXPECT_TRUE(report->valid) << "after kill " << kill << ": " << report->breaches.front().second;
    const auto atoms = store->fetch_by_kind(kKindAudit, nullptr, kAuditLimit).value();
    EXPECT_EQ(report->total_checks, atoms.size());
    std::set<std::uint64_t> stored;
    for (const GraphAtom& a : atoms) stored.insert(a.id);
    for (std::uint64_t id : acknowledged) EXPECT_TRUE(stored.contains(id)) << "acknowledged audit " << id << " lost";
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(acknowledged.size(), 0u);
}

}  // namespace
}  // namespace viduvurar::agent
