// The C++ peer of the Python memory API benchmark (bench/memory/python_api.py):
// the same engine calls that `Memory.remember_batch` makes, on the same file,
// with the same atoms, timed the same way.
//
//   bench_memory_python_peer PATH PASSPHRASE REGION DIM BATCH REPS FIRST
//   bench_memory_python_peer recall PATH PASSPHRASE REGION DIM QUERIES REPS
//
// Opens the file (written by the Python side), opens the memory engine and
// attaches REGION to MockEmbedder(DIM). The first form then REPS times
// stores BATCH atoms carrying their vectors (the vector of atom i: component
// j is ((i * 31 + j * 17) % 97) / 97 + 0.01), numbered from FIRST, and
// prints the median seconds of one remember_batch. The second recalls the
// region's ten best atoms for the vectors of atoms 0, 7, 14, ... (QUERIES
// of them; one untimed recall first, which builds the index), REPS rounds,
// and prints the median seconds of one recall over the rounds' means.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "memory/engine.hpp"
#include "memory/mock_models.hpp"
#include "storage/db/builder.hpp"
#include "storage/db/open.hpp"

using namespace viduvurar;

namespace {

std::vector<float> vector_of(std::uint64_t i, std::uint64_t dim) {
  std::vector<float> v(dim);
  for (std::uint64_t j = 0; j < dim; ++j) v[j] = static_cast<float>((i * 31 + j * 17) % 97) / 97.0f + 0.01f;
  return v;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

// The engine of PATH with REGION attached, or a message.
struct Opened {
  std::shared_ptr<memory::MemoryEngine> engine;
  std::string error;
};

Opened open_region(const std::string& path, const std::string& passphrase, const std::string& region,
                   std::uint64_t dim) {
  storage::DatabaseBuilder b(path);
  b.passphrase(passphrase);
  b.argon2_profile(storage::Argon2ProfileId::Iot);
  auto db = storage::open_database(std::move(b));
  if (!db.ok()) return {nullptr, db.error().message()};
  auto engine = memory::MemoryEngine::open(std::move(db).value());
  if (!engine.ok()) return {nullptr, engine.error().message()};
  auto attached = (*engine)->attach_existing_region(region, std::make_shared<memory::MockEmbedder>(dim), nullptr, false);
  if (!attached.ok()) return {nullptr, attached.error().message()};
  return {std::move(engine).value(), {}};
}

int recall_mode(int argc, char** argv) {
  if (argc != 8) return fail("usage: bench_memory_python_peer recall PATH PASSPHRASE REGION DIM QUERIES REPS");
  const std::string region = argv[4];
  const std::uint64_t dim = std::strtoull(argv[5], nullptr, 10), queries = std::strtoull(argv[6], nullptr, 10),
                      reps = std::strtoull(argv[7], nullptr, 10);
  Opened opened = open_region(argv[2], argv[3], region, dim);
  if (!opened.engine) return fail(opened.error);
  const auto recall = [&](std::uint64_t q) -> std::string {
    memory::RecallQuery query(10);
    query.embedding = vector_of(7 * q, dim);
    auto hits = opened.engine->recall(region, std::move(query));
    return hits.ok() ? std::string() : hits.error().message();
  };
  if (std::string e = recall(0); !e.empty()) return fail(e);
  std::vector<double> seconds;
  for (std::uint64_t r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::uint64_t q = 0; q < queries; ++q)
      if (std::string e = recall(q); !e.empty()) return fail(e);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                      static_cast<double>(queries));
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.6f\n", seconds[seconds.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "recall") return recall_mode(argc, argv);
  if (argc != 8) return fail("usage: bench_memory_python_peer PATH PASSPHRASE REGION DIM BATCH REPS FIRST");
  const std::string path = argv[1], passphrase = argv[2], region = argv[3];
  const std::uint64_t dim = std::strtoull(argv[4], nullptr, 10), batch = std::strtoull(argv[5], nullptr, 10),
                      reps = std::strtoull(argv[6], nullptr, 10), first = std::strtoull(argv[7], nullptr, 10);
  Opened opened = open_region(path, passphrase, region, dim);
  if (!opened.engine) return fail(opened.error);
  auto& engine = opened.engine;
  std::vector<double> seconds;
  for (std::uint64_t r = 0; r < reps; ++r) {
    std::vector<memory::NewAtom> atoms;
    atoms.reserve(batch);
    for (std::uint64_t k = 0; k < batch; ++k) {
      const std::uint64_t i = first + r * batch + k;
      memory::NewAtom a = memory::NewAtom::make("fact", fmt::format("atom {} of the benchmark", i));
      a.embedding = vector_of(i, dim);
      atoms.push_back(std::move(a));
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto ids = engine->remember_batch(region, std::move(atoms));
    const auto t1 = std::chrono::steady_clock::now();
    if (!ids.ok()) return fail(ids.error().message());
    seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%.6f\n", seconds[seconds.size() / 2]);
  return 0;
}
