// The child process of the agent's audit-chain crash test
// (tests/agent/test_audit_crash.cpp): it opens a file database, the memory
// store and region "r" (mock embedder, 256, cosine), makes sure the region
// holds a goal and a self-model, then appends audit checks about the goal
// until its parent kills it, reporting every acknowledged append as one
// line "audit {id}" on the report descriptor.
//
// argv: program, database path, workload ("audit"), report descriptor, seed.
// Any failure is printed to standard error and ends the child with status 4.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "agent/graph/belief_graph.hpp"
#include "agent/graph/memory_graph_store.hpp"
#include "memory/engine.hpp"
#include "memory/mock_models.hpp"
#include "storage/db/open.hpp"

namespace {

using namespace viduvurar;
using namespace viduvurar::agent;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "agent audit child: %s\n", what.c_str());
  std::fflush(stderr);
  ::_exit(4);
}

void report(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("report write failed");
}

template <class T>
T take(Result<T, GraphError> r, const char* what) {
  if (!r.ok()) fail(fmt::format("{}: {}", what, r.error().display()));
  return std::move(r).value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::string(argv[2]) != "audit") fail("usage: agent_audit_child db audit fd seed");
  const int fd = std::atoi(argv[3]);
  storage::DatabaseBuilder b(argv[1]);
  b.passphrase("crash test");
  b.argon2_profile(storage::Argon2ProfileId::Iot);
  b.sync_mode(storage::SyncMode::Full);
  auto db = storage::open_database(std::move(b));
  if (!db.ok()) fail("open: " + db.error().message());
  auto engine = memory::MemoryEngine::open(*db);
  if (!engine.ok()) fail("memory: " + engine.error().message());
  auto region = (*engine)->create_region("r", std::make_shared<memory::MockEmbedder>(256, memory::Metric::Cosine));
  if (!region.ok()) fail("region: " + region.error().message());
  BeliefGraph graph(std::make_shared<MemoryGraphStore>(*engine, "r"));

  std::uint64_t goal = 0;
  if (auto last = take(graph.store().fetch_last(kKindGoal), "goal lookup"))
    goal = last->id;
  else
    goal = take(graph.add_goal(Goal{"keep the chain", {}, {}, {}}), "add goal");
  std::uint64_t self = 0;
  if (auto head = take(graph.current_self_model_id(), "self-model lookup")) {
    self = *head;
  } else {
    SelfModel m;
    m.goal_ref = goal;
    self = take(graph.set_self_model(m), "set self-model");
  }
  for (std::uint64_t k = 0;; ++k) {
    auto check = CoInstantiationCheck::make(fmt::format("act_{}_{}", argv[4], k), goal, self, true, k % 3 != 0,
                                            0, 5);
    const std::uint64_t id = take(graph.append_audit_check(std::move(check), goal), "append");
    report(fd, fmt::format("audit {}", id));
  }
}
