// The C++ side of the belief-graph benchmarks (bench/agent/run.py drives it
// and times the SQLite and DuckDB peers in the same run):
//
//   bench_agent_graph top_scored <dir> <atoms> <rows.jsonl> <n>
//
// Creates an encrypted database (Argon2 profile "iot") in <dir> with the
// memory store and a region "r" (mock embedder, dimension 256, cosine),
// stores <atoms> candidate atoms as the discovery search does (text {"x":i},
// payload {"score":s}, s from a fixed-seed generator), writes each as one
// JSON line {"id","kind","payload","text"} to <rows.jsonl> for the peers,
// then times a discovery round's archive read: `top_scored` over the
// verified and candidate kinds, best 16. Prints {"seconds_per_op": x,
// "ops": n, "top": [ids]} (best of three rounds of n).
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

int top_scored_bench(const std::filesystem::path& dir, std::uint64_t count, const std::string& rows_path, int n) {
  storage::DatabaseBuilder builder(dir / "graph.db");
  builder.passphrase("bench");
  builder.argon2_profile(storage::Argon2ProfileId::Iot);
  auto db = must(storage::create_database(std::move(builder)), "create database");
  auto engine = must(memory::MemoryEngine::open(db), "open memory store");
  must(engine->create_region("r", std::make_shared<memory::MockEmbedder>(256, memory::Metric::Cosine)),
       "create region");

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
  const double secs = best_per_op(n, [&] { top = must(graph.top_scored(kinds, 16), "top_scored"); });
  std::string ids;
  for (const auto& s : top) {
    if (!ids.empty()) ids += ',';
    ids += std::to_string(s.id);
  }
  fmt::print("{{\"seconds_per_op\": {}, \"ops\": {}, \"top\": [{}]}}\n", secs, n, ids);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "top_scored")
    return top_scored_bench(argv[2], std::stoull(argv[3]), argv[4], std::stoi(argv[5]));
  std::cerr << "usage: bench_agent_graph top_scored <dir> <atoms> <rows.jsonl> <n>\n";
  return 2;
}
