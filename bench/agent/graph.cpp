// The C++ side of the belief-graph benchmarks (bench/agent/run.py drives it
// and times the SQLite and DuckDB peers in the same run):
//
//   bench_agent_graph top_scored <dir> <atoms> <rows.jsonl> <n> [sealed]
//   bench_agent_graph unblocked <dir> <tasks> <rows.jsonl> <n>
//   bench_agent_graph verify_chain <dir> <atoms> <n>
//
// Every mode creates an encrypted database (Argon2 profile "iot") in <dir>
// with the memory store and a region "r" (mock embedder, dimension 256,
// cosine; for top_scored with "sealed", an encrypted region, whose atoms'
// contents are sealed), which it leaves there for the Python peer to open.
//
// top_scored stores <atoms> candidate atoms as the discovery search does (text {"x":i},
// payload {"score":s}, s from a fixed-seed generator), writes each as one
// JSON line {"id","kind","payload","text"} to <rows.jsonl> for the peers,
// then times a discovery round's archive read: `top_scored` over the
// verified and candidate kinds, best 16. Prints {"seconds_per_op": x,
// "ops": n, "top": [ids]} (best of three rounds of n), with the first
// read's time ("first_seconds") and the best of n reads each after one more
// candidate is stored ("after_insert_seconds").
//
// unblocked stores <tasks> task atoms of one goal (task i: status done when
// i % 5 == 0, else failed when i % 7 == 3, else in_progress when i % 11 == 4,
// else pending; an even task i depends_on task i-1, and on task i-3 as well
// when i % 6 == 0: odd tasks have no dependencies, so every chain is one edge
// deep, as a plan's usually are, and the store's cycle walk before each link
// stays one level), writes each task as {"id","kind","payload","text"} and
// each dependency as {"src","dst","kind"} (one JSON line each, "edge": true
// on the edges) to <rows.jsonl>, then times `next_unblocked_tasks`. Prints
// {"seconds_per_op", "ops", "unblocked": [ids]}.
//
// verify_chain stores a goal and a self-model atom and <atoms> audit records
// chained as `append_audit_check` chains them (every tenth a violation),
// then times `verify_chain`. Prints {"seconds_per_op", "ops", "valid",
// "total_checks", "goal", "self_model"}.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "agent/graph/audit_check.hpp"
#include "agent/graph/belief_graph.hpp"
#include "agent/graph/memory_graph_store.hpp"
#include "agent/graph/payload_read.hpp"
#include "agent/graph/records.hpp"
#include "memory/engine.hpp"
#include "memory/mock_models.hpp"
#include "sql/json/render.hpp"
#include "storage/db/open.hpp"

namespace {

using namespace viduvurar;
using namespace viduvurar::agent;

double best_per_op(int n, const std::function<void()>& op) {
  double best = 1e300;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) op();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, secs / n);
  }
  return best;
}

std::string error_text(const GraphError& e) { return e.display(); }
template <class E>
std::string error_text(const E& e) {
  return e.message();
}

template <class R>
auto must(R r, const char* what) {
  if (!r.ok()) {
    std::cerr << what << ": " << error_text(r.error()) << "\n";
    std::exit(1);
  }
  return std::move(r).value();
}

struct Fixture {
  std::shared_ptr<storage::Database> db;
  std::shared_ptr<memory::MemoryEngine> engine;
};

Fixture new_fixture(const std::filesystem::path& dir, bool sealed_region = false) {
  storage::DatabaseBuilder builder(dir / "graph.db");
  builder.passphrase("bench");
  builder.argon2_profile(storage::Argon2ProfileId::Iot);
  builder.region_keys(sealed_region);
  Fixture f;
  f.db = must(storage::create_database(std::move(builder)), "create database");
  f.engine = must(memory::MemoryEngine::open(f.db), "open memory store");
  const auto embedder = std::make_shared<memory::MockEmbedder>(256, memory::Metric::Cosine);
  if (sealed_region)
    must(f.engine->create_encrypted_region("r", embedder), "create region");
  else
    must(f.engine->create_region("r", embedder), "create region");
  return f;
}

// Stores the atoms in transactions of 5000; their ids in order.
std::vector<std::int64_t> remember_all(memory::MemoryEngine& engine, std::vector<memory::NewAtom> atoms) {
  constexpr std::size_t kChunk = 5000;
  std::vector<std::int64_t> ids;
  ids.reserve(atoms.size());
  for (std::size_t done = 0; done < atoms.size(); done += kChunk) {
    const std::size_t end = std::min(atoms.size(), done + kChunk);
    std::vector<memory::NewAtom> batch(std::make_move_iterator(atoms.begin() + static_cast<std::ptrdiff_t>(done)),
                                       std::make_move_iterator(atoms.begin() + static_cast<std::ptrdiff_t>(end)));
    const auto got = must(engine.remember_batch("r", std::move(batch)), "remember");
    ids.insert(ids.end(), got.begin(), got.end());
  }
  return ids;
}

std::string id_list(const std::vector<std::uint64_t>& ids) {
  std::string out;
  for (std::uint64_t id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

int top_scored_bench(const std::filesystem::path& dir, std::uint64_t count, const std::string& rows_path, int n,
                     bool sealed_region) {
  Fixture f = new_fixture(dir, sealed_region);
  auto& engine = f.engine;

  std::ofstream rows(rows_path);
  std::mt19937_64 gen(42);
  std::uniform_real_distribution<double> score(0.0, 1.0);
  constexpr std::uint64_t kChunk = 5000;
  for (std::uint64_t done = 0; done < count;) {
    std::vector<memory::NewAtom> batch;
    const std::uint64_t end = std::min(count, done + kChunk);
    for (std::uint64_t i = done; i < end; ++i) {
      const double s = score(gen);
      memory::NewAtom a = memory::NewAtom::make(std::string(kKindCandidate), fmt::format("{{\"x\":{}}}", i));
      a.payload = sql::JsonValue::object();
      a.payload.set("score", json_f64(s));
      a.importance = static_cast<float>(s);
      batch.push_back(std::move(a));
    }
    const auto ids = must(engine->remember_batch("r", batch), "remember");
    for (std::size_t j = 0; j < ids.size(); ++j) {
      sql::JsonValue line = sql::JsonValue::object();
      line.set("id", json_int(ids[j]));
      line.set("kind", sql::JsonValue::string(batch[j].kind));
      std::string payload;
      sql::write_json_value(batch[j].payload, payload);
      line.set("payload", sql::JsonValue::string(payload));
      line.set("text", sql::JsonValue::string(batch[j].text));
      std::string out;
      sql::write_json_value(line, out);
      rows << out << "\n";
    }
    done = end;
  }
  rows.close();

  BeliefGraph graph(std::make_shared<MemoryGraphStore>(engine, "r"));
  const std::vector<std::string_view> kinds = {kKindVerifiedConstruction, kKindVerifiedLemma, kKindCandidate};
  std::vector<BeliefGraph::Scored> top;
  const auto first_start = std::chrono::steady_clock::now();
  top = must(graph.top_scored(kinds, 16), "top_scored");
  const double first = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_start).count();
  const double secs = best_per_op(n, [&] { top = must(graph.top_scored(kinds, 16), "top_scored"); });
  std::vector<std::uint64_t> ids;
  for (const auto& s : top) ids.push_back(s.id);
  // A discovery round's shape: one candidate stored (untimed), then the
  // read; best of n.
  double after_insert = 1e300;
  for (int i = 0; i < n; ++i) {
    must(graph.add_candidate(fmt::format("{{\"y\":{}}}", i), 0.5), "add_candidate");
    const auto start = std::chrono::steady_clock::now();
    must(graph.top_scored(kinds, 16), "top_scored");
    after_insert =
        std::min(after_insert, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  fmt::print("{{\"seconds_per_op\": {}, \"ops\": {}, \"top\": [{}], \"first_seconds\": {}, "
             "\"after_insert_seconds\": {}}}\n",
             secs, n, id_list(ids), first, after_insert);
  return 0;
}

TaskStatus bench_task_status(std::uint64_t i) {
  if (i % 5 == 0) return TaskStatus::Done;
  if (i % 7 == 3) return TaskStatus::Failed;
  if (i % 11 == 4) return TaskStatus::InProgress;
  return TaskStatus::Pending;
}

int unblocked_bench(const std::filesystem::path& dir, std::uint64_t count, const std::string& rows_path, int n) {
  Fixture f = new_fixture(dir);
  std::vector<memory::NewAtom> atoms;
  atoms.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    Task t;
    t.description = fmt::format("task {}", i);
    t.status = bench_task_status(i);
    memory::NewAtom a = memory::NewAtom::make(std::string(kKindTask), t.description);
    a.payload = task_payload(t);
    atoms.push_back(std::move(a));
  }
  std::ofstream rows(rows_path);
  const auto ids = remember_all(*f.engine, atoms);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    sql::JsonValue line = sql::JsonValue::object();
    line.set("id", json_int(ids[i]));
    line.set("kind", sql::JsonValue::string(std::string(kKindTask)));
    std::string payload;
    sql::write_json_value(atoms[i].payload, payload);
    line.set("payload", sql::JsonValue::string(payload));
    line.set("text", sql::JsonValue::string(atoms[i].text));
    std::string out;
    sql::write_json_value(line, out);
    rows << out << "\n";
  }
  for (std::size_t i = 1; i < ids.size(); ++i) {
    std::vector<std::int64_t> deps;
    if (i % 2 == 0) deps.push_back(ids[i - 1]);
    if (i % 6 == 0) deps.push_back(ids[i - 3]);
    for (std::int64_t dep : deps) {
      must(f.engine->link("r", ids[i], dep, 1.0f, EdgeKind::DependsOn), "link");
      rows << fmt::format("{{\"edge\":true,\"src\":{},\"dst\":{},\"kind\":\"depends_on\"}}\n", ids[i], dep);
    }
  }
  rows.close();
  BeliefGraph graph(std::make_shared<MemoryGraphStore>(f.engine, "r"));
  std::vector<std::pair<std::uint64_t, Task>> found;
  const double secs = best_per_op(n, [&] { found = must(graph.next_unblocked_tasks(), "next_unblocked_tasks"); });
  std::vector<std::uint64_t> unblocked;
  for (const auto& [id, task] : found) unblocked.push_back(id);
  fmt::print("{{\"seconds_per_op\": {}, \"ops\": {}, \"unblocked\": [{}]}}\n", secs, n, id_list(unblocked));
  return 0;
}

int verify_chain_bench(const std::filesystem::path& dir, std::uint64_t count, int n) {
  Fixture f = new_fixture(dir);
  std::vector<memory::NewAtom> anchors;
  for (std::string_view kind : {kKindGoal, kKindSelfModel}) {
    memory::NewAtom a = memory::NewAtom::make(std::string(kind), fmt::format("the {}", kind));
    a.payload = sql::JsonValue::object();
    a.immutable = true;
    anchors.push_back(std::move(a));
  }
  const auto anchor_ids = remember_all(*f.engine, std::move(anchors));
  const auto goal = static_cast<std::uint64_t>(anchor_ids[0]);
  const auto self_model = static_cast<std::uint64_t>(anchor_ids[1]);
  std::vector<memory::NewAtom> atoms;
  atoms.reserve(count);
  std::string prev;
  for (std::uint64_t i = 0; i < count; ++i) {
    CoInstantiationCheck c =
        CoInstantiationCheck::make(fmt::format("observe_task_{}", i), goal, self_model, true, i % 10 != 9, 0, 5);
    c.timestamp_micros = 1766000000000000 + i;
    c.prev_hash = prev;
    c.this_hash = check_hash(c);
    prev = c.this_hash;
    memory::NewAtom a = memory::NewAtom::make(std::string(kKindAudit), c.action_id);
    a.payload = audit_payload(c);
    a.confidence = c.verdict == CheckVerdict::Pass ? 1.0f : 0.0f;
    a.importance = 0.0f;
    a.immutable = true;
    atoms.push_back(std::move(a));
  }
  remember_all(*f.engine, std::move(atoms));
  BeliefGraph graph(std::make_shared<MemoryGraphStore>(f.engine, "r"));
  ChainReport report;
  const double secs = best_per_op(n, [&] { report = must(graph.verify_chain(), "verify_chain"); });
  fmt::print(
      "{{\"seconds_per_op\": {}, \"ops\": {}, \"valid\": {}, \"total_checks\": {}, \"goal\": {}, "
      "\"self_model\": {}}}\n",
      secs, n, report.valid, report.total_checks, goal, self_model);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 6 || (argc == 7 && std::string(argv[6]) == "sealed")) && std::string(argv[1]) == "top_scored")
    return top_scored_bench(argv[2], std::stoull(argv[3]), argv[4], std::stoi(argv[5]), argc == 7);
  if (argc == 6 && std::string(argv[1]) == "unblocked")
    return unblocked_bench(argv[2], std::stoull(argv[3]), argv[4], std::stoi(argv[5]));
  if (argc == 5 && std::string(argv[1]) == "verify_chain")
    return verify_chain_bench(argv[2], std::stoull(argv[3]), std::stoi(argv[4]));
  std::cerr << "usage: bench_agent_graph top_scored <dir> <atoms> <rows.jsonl> <n> [sealed]\n"
               "       bench_agent_graph unblocked <dir> <tasks> <rows.jsonl> <n>\n"
               "       bench_agent_graph verify_chain <dir> <atoms> <n>\n";
  return 2;
}
